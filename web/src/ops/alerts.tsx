// For administrators: who receives the health alerts, and a test alert.
import { useEffect, useState } from "preact/hooks";
import { call } from "../api";
import { Link } from "../router";
import { Card, Field, Form, Status, useRequest } from "../ui";
import type { AlertsView } from "./api";

export function AlertsPage() {
  const [view, setView] = useState<AlertsView | null>(null);
  const [recipient, setRecipient] = useState("");
  const [done, setDone] = useState("");
  const { busy, error, run } = useRequest();

  function show(next: AlertsView) {
    setView(next);
    setRecipient(next.recipient);
  }
  useEffect(() => {
    run(() => call<AlertsView>("GET", "/api/v1/admin/alerts")).then((answer) => answer.ok && show(answer.body));
  }, []);

  async function save() {
    setDone("");
    const answer = await run(() => call<AlertsView>("PUT", "/api/v1/admin/alerts", { recipient: recipient.trim() }));
    if (!answer.ok) return;
    show(answer.body);
    setDone("Saved.");
  }

  async function test() {
    setDone("");
    const answer = await run(() => call<{ status: string; to: string }>("POST", "/api/v1/admin/alerts/test"));
    if (answer.ok) setDone(`A test alert was sent to ${answer.body.to}.`);
  }

  return (
    <Card title="Health alerts">
      {view && (
        <p>
          {view.enabled
            ? "Failing health checks are mailed once an hour."
            : "Alerts are off until a mail server and a recipient are set."}
          {!view.mail_configured && (
            <>
              {" "}
              They need a mail server: set one up under <Link href="/admin/mail">E-mail</Link>.
            </>
          )}
        </p>
      )}
      <Form onSubmit={save}>
        <Field
          label="Send alerts to (empty: the owner's address)"
          type="email"
          value={recipient}
          onValue={setRecipient}
        />
        <button type="submit" disabled={busy}>
          Save recipient
        </button>
        <button type="button" class="quiet" disabled={busy} onClick={test}>
          Send a test alert
        </button>
      </Form>
      <Status text={error || done} error={error !== ""} />
    </Card>
  );
}
