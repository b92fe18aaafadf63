// New accounts made by the visitor: through an invitation link
// ("/join/<token>"), or by open registration when the owner allows it.
import { useEffect, useState } from "preact/hooks";
import { call, type LoginAnswer } from "./api";
import { navigate } from "./router";
import { Card, Field, Form, Status, useRequest } from "./ui";

interface InvitationInfo {
  email: string;
  role: string;
  expires_at: string;
  note: string;
  product_name: string;
}

export function JoinPage({ token }: { token: string }) {
  const [info, setInfo] = useState<InvitationInfo | null>(null);
  const { error, run } = useRequest();
  useEffect(() => {
    run(() => call<InvitationInfo>("GET", `/api/v1/join/${encodeURIComponent(token)}`)).then((answer) => {
      if (answer.ok) setInfo(answer.body);
    });
  }, [token]);

  if (!info) return <Card>{<Status text={error || "Opening the invitation…"} error={!!error} />}</Card>;
  return (
    <Card title={`Join ${info.product_name}`}>
      <p>
        You are invited as {info.role === "admin" ? "an administrator" : `a ${info.role}`}
        {info.email ? ` with the address ${info.email}` : ""}. The invitation is valid until{" "}
        {new Date(info.expires_at).toLocaleString()}.
      </p>
      {info.note && <blockquote>{info.note}</blockquote>}
      <NewAccountForm path={`/api/v1/join/${encodeURIComponent(token)}`} withEmail={false} />
    </Card>
  );
}

export function RegisterPage() {
  const [open, setOpen] = useState<boolean | null>(null);
  useEffect(() => {
    call<{ open: boolean }>("GET", "/api/v1/system/registration").then((answer) => setOpen(answer.ok && answer.body.open));
  }, []);
  if (open === null) return null;
  return (
    <Card title="Create an account">
      {open ? (
        <NewAccountForm path="/api/v1/register" withEmail />
      ) : (
        <p>This server does not accept open registration. Ask the owner for an invitation.</p>
      )}
    </Card>
  );
}

function NewAccountForm({ path, withEmail }: { path: string; withEmail: boolean }) {
  const [username, setUsername] = useState("");
  const [displayName, setDisplayName] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const { busy, error, run } = useRequest();

  async function create() {
    const body = { username: username.trim(), display_name: displayName.trim(), email: email.trim(), password };
    const answer = await run(() => call("POST", path, body));
    if (!answer.ok) return;
    // The new account is signed in at once; a page load starts the client
    // afresh with it.
    const signedIn = await call<LoginAnswer>("POST", "/api/v1/auth/login", { login: body.username, password });
    if (signedIn.ok && signedIn.body.status === "ok") location.assign("/");
    else navigate("/?joined=1");
  }

  return (
    <Form onSubmit={create}>
      <Field label="User name" autocomplete="username" autocapitalize="none" required value={username} onValue={setUsername} />
      <Field label="Display name" autocomplete="name" maxLength={120} value={displayName} onValue={setDisplayName} />
      {withEmail && (
        <Field label="E-mail" type="email" autocomplete="email" maxLength={254} value={email} onValue={setEmail} />
      )}
      <Field
        label="Password"
        type="password"
        autocomplete="new-password"
        required
        value={password}
        onValue={setPassword}
      />
      <small>At least 12 characters, not a common one.</small>
      <button type="submit" disabled={busy}>
        Create account
      </button>
      <Status text={error} error />
    </Form>
  );
}
