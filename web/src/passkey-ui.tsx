// "Sign in with a passkey" under the password form, and the account page's
// list of passkeys with registering and removing.
import { useEffect, useState } from "preact/hooks";
import { call } from "./api";
import { passkeysAvailable, registerPasskey, signInWithPasskey, type PasskeyInfo } from "./passkeys";
import { StepUpForm } from "./step-up";
import { Card, Field, Form, Status, useRequest } from "./ui";

export function PasskeySignIn({ onSignedIn }: { onSignedIn: () => void }) {
  const [available, setAvailable] = useState(false);
  const { busy, error, run } = useRequest();
  useEffect(() => {
    passkeysAvailable().then(setAvailable);
  }, []);

  async function signIn() {
    if ((await run(signInWithPasskey)).ok) onSignedIn();
  }

  if (!available) return null;
  return (
    <Card>
      <button type="button" class="passkey" disabled={busy} onClick={signIn}>
        {busy ? "Waiting for your passkey…" : "Sign in with a passkey"}
      </button>
      <Status text={error} error />
    </Card>
  );
}

export function PasskeySection() {
  const [available, setAvailable] = useState(false);
  const [passkeys, setPasskeys] = useState<PasskeyInfo[]>([]);
  const [name, setName] = useState("");
  const [removing, setRemoving] = useState<PasskeyInfo | null>(null);
  const [adding, setAdding] = useState(false);
  const { busy, error, run } = useRequest();

  async function reload() {
    const answer = await run(() => call<{ passkeys: PasskeyInfo[] }>("GET", "/api/v1/me/passkeys"));
    if (answer.ok) setPasskeys(answer.body.passkeys);
  }
  useEffect(() => {
    passkeysAvailable().then(setAvailable);
    reload();
  }, []);

  return (
    <Card title="Passkeys">
      <ul class="list" aria-label="Your passkeys">
        {passkeys.map((p) => (
          <li key={p.id}>
            <span>
              <strong>{p.name}</strong>
              <br />
              <small>
                added {new Date(p.created_at).toLocaleString()}
                {p.last_used_at ? ` · last used ${new Date(p.last_used_at).toLocaleString()}` : " · not used yet"}
                {p.backed_up ? " · synced" : ""}
              </small>
            </span>
            <button type="button" class="quiet" onClick={() => setRemoving(p)}>
              Remove
            </button>
          </li>
        ))}
      </ul>
      {passkeys.length === 0 && <p>No passkeys yet.</p>}
      {removing ? (
        <StepUpForm
          action={`Remove ${removing.name}`}
          method="DELETE"
          path={`/api/v1/me/passkeys/${encodeURIComponent(removing.id)}`}
          onDone={() => {
            setRemoving(null);
            reload();
          }}
          onCancel={() => setRemoving(null)}
        />
      ) : adding ? (
        <StepUpForm<PasskeyInfo>
          action="Register the passkey"
          send={(password) => registerPasskey(name, password)}
          onDone={() => {
            setAdding(false);
            setName("");
            reload();
          }}
          onCancel={() => setAdding(false)}
        />
      ) : (
        available && (
          <Form onSubmit={() => setAdding(true)}>
            <Field label="Name of the new passkey" maxLength={60} value={name} onValue={setName} />
            <button type="submit" disabled={busy}>
              Add a passkey
            </button>
          </Form>
        )
      )}
      <Status text={error} error />
    </Card>
  );
}
