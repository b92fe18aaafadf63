import { useState } from "preact/hooks";
import type { TargetedSubmitEvent } from "preact";
import { signIn, type LoginResult } from "./api";

const outcomeText: Record<Exclude<LoginResult["kind"], "failed">, string> = {
  "signed-in": "You are signed in.",
  "second-factor": "This account asks for a second factor, which this page cannot take yet.",
};

export function SignIn() {
  const [login, setLogin] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<LoginResult | null>(null);

  async function submit(event: TargetedSubmitEvent<HTMLFormElement>) {
    event.preventDefault();
    setBusy(true);
    setResult(null);
    const outcome = await signIn(login.trim(), password);
    setBusy(false);
    setResult(outcome);
    if (outcome.kind === "signed-in") setPassword("");
  }

  const failed = result?.kind === "failed";
  return (
    <form class="sign-in" onSubmit={submit} aria-describedby={failed ? "sign-in-error" : undefined}>
      <label for="login">User name or e-mail</label>
      <input
        id="login"
        name="login"
        autocomplete="username"
        autocapitalize="none"
        spellcheck={false}
        required
        value={login}
        onInput={(e) => setLogin(e.currentTarget.value)}
      />
      <label for="password">Password</label>
      <input
        id="password"
        name="password"
        type="password"
        autocomplete="current-password"
        required
        value={password}
        onInput={(e) => setPassword(e.currentTarget.value)}
      />
      <button type="submit" disabled={busy}>
        {busy ? "Signing in…" : "Sign in"}
      </button>
      <p id="sign-in-error" class={failed ? "message error" : "message"} role="status" aria-live="polite">
        {result === null ? "" : result.kind === "failed" ? result.message : outcomeText[result.kind]}
      </p>
    </form>
  );
}
