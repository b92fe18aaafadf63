// The signed-in user's own account: password, second factors, sessions.
// Each section stands alone, so that more can be added to the list.
import { useEffect, useState } from "preact/hooks";
import { call, type Me } from "./api";
import { PasskeySection } from "./passkey-ui";
import { Link } from "./router";
import { SecondFactorSection } from "./second-factor";
import { Card, Field, Form, Status, useRequest } from "./ui";

export function AccountPage({ me, onChanged }: { me: Me; onChanged: () => void }) {
  if (me.user.must_change_password) {
    return (
      <PasswordSection
        intro="Choose a new password before you go on: the one you signed in with was temporary."
        onChanged={onChanged}
      />
    );
  }
  return (
    <>
      <PasswordSection onChanged={onChanged} />
      <SecondFactorSection />
      <PasskeySection />
      <SessionsSection />
      <Card title="Phone and TV apps">
        <Link href="/account/connect">Connect apps</Link>
      </Card>
    </>
  );
}

function PasswordSection({ intro, onChanged }: { intro?: string; onChanged: () => void }) {
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [done, setDone] = useState(false);
  const { busy, error, run } = useRequest();

  async function change() {
    const answer = await run(() =>
      call("POST", "/api/v1/me/password", { current_password: current, new_password: next }),
    );
    setCurrent("");
    if (!answer.ok) return;
    setNext("");
    setDone(true);
    onChanged();
  }

  return (
    <Card title="Password">
      <Form onSubmit={change}>
        {intro && <p>{intro}</p>}
        <Field
          label="Current password"
          type="password"
          autocomplete="current-password"
          required
          value={current}
          onValue={setCurrent}
        />
        <Field
          label="New password"
          type="password"
          autocomplete="new-password"
          required
          value={next}
          onValue={setNext}
        />
        <button type="submit" disabled={busy}>
          Change password
        </button>
        <Status text={error || (done ? "Password changed. Your other sessions were signed out." : "")} error={!!error} />
      </Form>
    </Card>
  );
}

interface SessionInfo {
  id: string;
  client_profile: string;
  ip?: string;
  user_agent?: string;
  last_seen_at: string;
  current: boolean;
}

function SessionsSection() {
  const [sessions, setSessions] = useState<SessionInfo[]>([]);
  const { error, run } = useRequest();

  async function reload() {
    const answer = await run(() => call<{ sessions: SessionInfo[] }>("GET", "/api/v1/me/sessions"));
    if (answer.ok) setSessions(answer.body.sessions);
  }
  useEffect(() => {
    reload();
  }, []);

  async function revoke(id: string) {
    if ((await run(() => call("DELETE", `/api/v1/me/sessions/${encodeURIComponent(id)}`))).ok) reload();
  }

  return (
    <Card title="Where you are signed in">
      <ul class="list">
        {sessions.map((s) => (
          <li key={s.id}>
            <span>
              <strong>{s.user_agent || s.client_profile}</strong>
              <br />
              <small>
                {s.client_profile}
                {s.ip ? ` · ${s.ip}` : ""} · last seen {new Date(s.last_seen_at).toLocaleString()}
              </small>
            </span>
            {s.current ? (
              <small>This device</small>
            ) : (
              <button type="button" class="quiet" onClick={() => revoke(s.id)}>
                Sign out
              </button>
            )}
          </li>
        ))}
      </ul>
      <Status text={error} error />
    </Card>
  );
}
