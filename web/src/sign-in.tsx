// Password sign-in, then the second factor when the account has one.
import { useState } from "preact/hooks";
import { call, type LoginAnswer } from "./api";
import { PasskeySignIn } from "./passkey-ui";
import { Card, Field, Form, Status, useRequest } from "./ui";

export function SignIn({ notice, onSignedIn }: { notice?: string; onSignedIn: () => void }) {
  const [login, setLogin] = useState("");
  const [password, setPassword] = useState("");
  const [challenge, setChallenge] = useState("");
  const { busy, error, run } = useRequest();

  async function signIn() {
    const answer = await run(() =>
      call<LoginAnswer>("POST", "/api/v1/auth/login", { login: login.trim(), password }),
    );
    if (!answer.ok) return;
    setPassword("");
    if (answer.body.status === "mfa_required") setChallenge(answer.body.mfa_token);
    else onSignedIn();
  }

  if (challenge) return <SecondFactor challenge={challenge} onDone={onSignedIn} onRestart={() => setChallenge("")} />;
  return (
    <>
      <Card>
        <Form onSubmit={signIn}>
          <Field
            label="User name or e-mail"
            name="login"
            autocomplete="username"
            autocapitalize="none"
            spellcheck={false}
            required
            value={login}
            onValue={setLogin}
          />
          <Field
            label="Password"
            name="password"
            type="password"
            autocomplete="current-password"
            required
            value={password}
            onValue={setPassword}
          />
          <button type="submit" disabled={busy}>
            {busy ? "Signing in…" : "Sign in"}
          </button>
          <Status text={error || notice || ""} error={!!error} />
        </Form>
      </Card>
      <PasskeySignIn onSignedIn={onSignedIn} />
    </>
  );
}

function SecondFactor(props: { challenge: string; onDone: () => void; onRestart: () => void }) {
  const [code, setCode] = useState("");
  const [locked, setLocked] = useState(false);
  const { busy, error, run } = useRequest();

  async function complete() {
    const answer = await run(() =>
      call("POST", "/api/v1/auth/mfa", { mfa_token: props.challenge, code: code.trim() }),
    );
    if (answer.ok) props.onDone();
    else if (answer.code === "mfa_locked") setLocked(true);
    setCode("");
  }

  return (
    <Card>
      <Form onSubmit={complete}>
        <p>Enter the six-digit code from your authenticator app, or one of your recovery codes.</p>
        <Field
          label="Code"
          name="code"
          autocomplete="one-time-code"
          autocapitalize="none"
          spellcheck={false}
          required
          disabled={locked}
          value={code}
          onValue={setCode}
        />
        {locked ? (
          <button type="button" onClick={props.onRestart}>
            Start again
          </button>
        ) : (
          <button type="submit" disabled={busy}>
            {busy ? "Checking…" : "Continue"}
          </button>
        )}
        <Status text={error} error />
      </Form>
    </Card>
  );
}
