// For administrators: the running version, a check for a signed update,
// staging it, and how a staged update is installed.
import { useEffect, useState } from "preact/hooks";
import { call } from "../api";
import { when } from "../safety";
import { Card, Status, useRequest } from "../ui";
import type { StagedUpdate, UpdateStatus, UpdatesView } from "./api";

export function UpdatesPage() {
  const [view, setView] = useState<UpdatesView | null>(null);
  const [next, setNext] = useState("");
  const { busy, error, run } = useRequest();

  async function reload() {
    const answer = await call<UpdatesView>("GET", "/api/v1/admin/updates");
    if (answer.ok) setView(answer.body);
    return answer;
  }
  useEffect(() => {
    run(reload);
  }, []);

  async function check() {
    const answer = await run(() => call<UpdateStatus>("POST", "/api/v1/admin/updates/check"));
    if (answer.ok) reload();
  }

  async function stage() {
    const answer = await run(() => call<{ pending: StagedUpdate; next: string }>("POST", "/api/v1/admin/updates/download"));
    if (!answer.ok) return;
    setNext(answer.body.next);
    reload();
  }

  async function discard() {
    setNext("");
    if ((await run(() => call("DELETE", "/api/v1/admin/updates/pending"))).ok) reload();
  }

  if (!view) return <Status text={error} error />;
  const last = view.last_check;
  const pending = view.pending && !view.pending.applied ? view.pending : undefined;
  return (
    <Card title="Updates">
      <p>
        Running version <strong>{view.current}</strong> for {view.platform}.
      </p>
      {view.reason && <p>{view.reason}</p>}
      {view.rollback_requested && <p class="notice">A return to the previous version was asked for: {view.rollback_requested}</p>}
      {last && <LastCheck status={last} />}
      {pending && (
        <div class="notice">
          <p>
            Version <strong>{pending.version}</strong> is verified and staged ({when(pending.staged_at)}).
          </p>
          <p>
            <WithCommands
              text={
                next ||
                "To install it, run `tallowmere update apply` on the server as an administrator, then restart the service."
              }
            />
          </p>
        </div>
      )}
      {view.enabled && (
        <div class="toolbar">
          <button type="button" disabled={busy} onClick={check}>
            Check for updates
          </button>
          {last?.eligible && !pending && (
            <button type="button" disabled={busy} onClick={stage}>
              Download and stage {last.available}
            </button>
          )}
          {pending && (
            <button type="button" class="quiet" disabled={busy} onClick={discard}>
              Discard the staged update
            </button>
          )}
        </div>
      )}
      <Status text={busy ? "Working…" : error} error={!busy} />
    </Card>
  );
}

function LastCheck({ status }: { status: UpdateStatus }) {
  const outcome = status.eligible
    ? `Version ${status.available} is available${status.published ? ` (published ${status.published})` : ""}.`
    : status.reason
      ? `No update to install: ${status.reason}`
      : "No update to install.";
  return (
    <>
      <p>
        {outcome}
        <br />
        <small>Last checked {when(status.checked_at)}</small>
      </p>
      {status.notes && <p class="release-notes">{status.notes}</p>}
    </>
  );
}

// The server writes commands between backticks.
function WithCommands({ text }: { text: string }) {
  return <>{text.split("`").map((part, i) => (i % 2 === 1 ? <code key={i}>{part}</code> : part))}</>;
}
