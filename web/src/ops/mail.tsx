// For administrators: the outgoing mail server that alerts and invitations
// use, and a test message through it.
import { useEffect, useState } from "preact/hooks";
import { call } from "../api";
import { Card, Field, Form, Status, useRequest, wholeNumber } from "../ui";
import type { MailSettings } from "./api";

interface MailView {
  mail: MailSettings;
  configured: boolean;
}

export function MailPage() {
  const [view, setView] = useState<MailView | null>(null);
  const { error, run } = useRequest();
  useEffect(() => {
    run(() => call<MailView>("GET", "/api/v1/admin/mail")).then((answer) => answer.ok && setView(answer.body));
  }, []);

  return (
    <>
      {view && <SettingsSection view={view} onSaved={setView} />}
      {view && <TestSection />}
      <Status text={error} error />
    </>
  );
}

function SettingsSection({ view, onSaved }: { view: MailView; onSaved: (view: MailView) => void }) {
  const stored = view.mail;
  const [host, setHost] = useState(stored.host);
  const [port, setPort] = useState(String(stored.port));
  const [username, setUsername] = useState(stored.username);
  const [password, setPassword] = useState("");
  const [from, setFrom] = useState(stored.from);
  const [insecure, setInsecure] = useState(stored.allow_insecure === true);
  const [saved, setSaved] = useState("");
  const { busy, error, run } = useRequest();

  async function save() {
    setSaved("");
    const answer = await run(() =>
      call<MailView>("PUT", "/api/v1/admin/mail", {
        host: host.trim(),
        port: wholeNumber(port.trim()),
        username,
        from: from.trim(),
        password,
        allow_insecure: insecure,
      }),
    );
    if (!answer.ok) return;
    setPassword("");
    setSaved("Saved.");
    onSaved(answer.body);
  }

  async function remove() {
    setSaved("");
    const answer = await run(() => call("DELETE", "/api/v1/admin/mail"));
    if (!answer.ok) return;
    setHost("");
    setPort("587");
    setUsername("");
    setPassword("");
    setFrom("");
    setInsecure(false);
    setSaved("The mail settings were removed.");
    onSaved({ mail: { host: "", port: 587, username: "", from: "", has_password: false }, configured: false });
  }

  return (
    <Card title="Outgoing e-mail">
      <p>
        {view.configured
          ? "Alerts and invitations are sent through this mail server."
          : "No mail server is set up; alerts and invitations cannot be mailed."}
      </p>
      <Form onSubmit={save}>
        <Field label="Mail server (host name)" value={host} onValue={setHost} autocapitalize="none" spellcheck={false} />
        <Field label="Port" inputMode="numeric" value={port} onValue={setPort} />
        <Field label="User name (optional)" value={username} onValue={setUsername} autocomplete="off" autocapitalize="none" />
        <Field
          label={stored.has_password ? "Password (empty: keep the stored one)" : "Password (optional)"}
          type="password"
          autocomplete="new-password"
          value={password}
          onValue={setPassword}
        />
        <Field label="Sender address" type="email" value={from} onValue={setFrom} />
        <label class="check">
          <input type="checkbox" checked={insecure} onChange={(e) => setInsecure(e.currentTarget.checked)} />
          Allow a connection without encryption
        </label>
        <button type="submit" disabled={busy}>
          Save mail settings
        </button>
        {view.configured && (
          <button type="button" class="quiet" disabled={busy} onClick={remove}>
            Remove mail settings
          </button>
        )}
        <Status text={error || saved} error={error !== ""} />
      </Form>
    </Card>
  );
}

function TestSection() {
  const [to, setTo] = useState("");
  const [sent, setSent] = useState("");
  const { busy, error, run } = useRequest();

  async function send() {
    setSent("");
    const answer = await run(() => call("POST", "/api/v1/admin/mail/test", { to: to.trim() }));
    if (answer.ok) setSent(`A test message was sent to ${to.trim()}.`);
  }

  return (
    <Card title="Test message">
      <Form onSubmit={send}>
        <Field label="Send a test message to" type="email" required value={to} onValue={setTo} />
        <button type="submit" disabled={busy}>
          {busy ? "Sending…" : "Send test message"}
        </button>
        <Status text={error || sent} error={error !== ""} />
      </Form>
    </Card>
  );
}
