// For administrators: where backups go, a backup now, and the history of
// runs.
import { useEffect, useState } from "preact/hooks";
import { call } from "../api";
import { formatBytes as bytes } from "../files/api";
import { when } from "../safety";
import { Card, Field, Form, Status, useRequest } from "../ui";
import type { BackupDestination, BackupRun } from "./api";
import { BackupProgressView, lastRunText, useBackupRun } from "./backup-run";
import { RunHistory } from "./parts";

export function BackupsPage() {
  const [destination, setDestination] = useState<BackupDestination | null>(null);
  const [runs, setRuns] = useState<BackupRun[]>([]);
  const { error, run } = useRequest();

  async function reload() {
    const answer = await run(() => call<BackupDestination>("GET", "/api/v1/admin/backup"));
    if (answer.ok) setDestination(answer.body);
    const history = await call<{ runs: BackupRun[] }>("GET", "/api/v1/admin/backups");
    if (history.ok) setRuns(history.body.runs);
  }
  useEffect(() => {
    reload();
  }, []);

  return (
    <>
      {destination && <DestinationSection destination={destination} onChanged={reload} />}
      <Status text={error} error />
      <HistorySection runs={runs} />
    </>
  );
}

function DestinationSection({ destination, onChanged }: { destination: BackupDestination; onChanged: () => void }) {
  const [path, setPath] = useState("");
  const [warning, setWarning] = useState("");
  const [summary, setSummary] = useState("");
  const { busy, error, run } = useRequest();

  async function choose() {
    const answer = await run(() =>
      call<{ target: string; warning: string }>("PUT", "/api/v1/admin/backup", { path: path.trim() }),
    );
    if (!answer.ok) return;
    setPath("");
    setWarning(answer.body.warning);
    onChanged();
  }

  async function clear() {
    if ((await run(() => call("DELETE", "/api/v1/admin/backup"))).ok) {
      setWarning("");
      onChanged();
    }
  }

  const backup = useBackupRun(
    () => call<{ status: string; summary?: string }>("POST", "/api/v1/admin/backup/run"),
    () => call<BackupDestination>("GET", "/api/v1/admin/backup"),
    (last) => {
      setSummary(lastRunText(last));
      onChanged();
    },
  );
  async function backUpNow() {
    setSummary("");
    await backup.backUp();
  }
  // A run started elsewhere (the timetable, another page) is followed too.
  useEffect(() => {
    if (destination.running && !backup.running) backup.backUp();
  }, []);

  const { target, from_config: fixed } = destination;
  return (
    <Card title="Backup destination">
      <p>
        {target ? (
          <>
            Backups go to <code>{target}</code>
            {fixed ? " (set in the configuration file)" : ""}.
          </>
        ) : (
          "No backup destination is chosen yet."
        )}
        {destination.interval_hours > 0 && (
          <>
            <br />
            <small>A backup runs every {destination.interval_hours} hour(s).</small>
          </>
        )}
      </p>
      {warning && <p class="notice">{warning}</p>}
      <div class="toolbar">
        <button type="button" disabled={busy || backup.running || !target} onClick={backUpNow}>
          Back up now
        </button>
        {target && !fixed && (
          <button type="button" class="quiet" disabled={busy} onClick={clear}>
            Remove destination
          </button>
        )}
      </div>
      {backup.progress && <BackupProgressView progress={backup.progress} />}
      <Status text={backup.error || (busy ? "Working…" : summary)} error={!!backup.error} />
      {!fixed && (
        <Form onSubmit={choose}>
          <h3>{target ? "Choose another destination" : "Choose a destination"}</h3>
          {destination.candidates.length > 0 && (
            <ul class="list" aria-label="Drives">
              {destination.candidates.map((c) => (
                <li key={c.mount_point}>
                  <span>
                    <code>{c.mount_point}</code>
                    <br />
                    <small>
                      {bytes(c.free_bytes)} free of {bytes(c.capacity_bytes)}
                      {c.system ? " · the operating system's drive" : ""}
                    </small>
                  </span>
                  <button type="button" class="quiet" onClick={() => setPath(c.mount_point)}>
                    Use this drive
                  </button>
                </li>
              ))}
            </ul>
          )}
          <Field label="Folder for backups (absolute path)" required value={path} onValue={setPath} />
          <button type="submit" disabled={busy}>
            Use this folder
          </button>
        </Form>
      )}
      <Status text={error} error />
    </Card>
  );
}

function HistorySection({ runs }: { runs: BackupRun[] }) {
  const rows = runs.map((r) => ({
    key: `${r.started_at} ${r.target}`,
    title: when(r.started_at),
    status: r.result,
    // The recorded detail is the summary; a run still going on has none yet.
    detail: `${r.detail ?? `${r.blobs_copied} of ${r.blobs_total} blobs copied (${bytes(r.bytes_copied)})`} · ${r.target}` +
      (r.finished_at ? ` · finished ${when(r.finished_at)}` : ""),
  }));
  return <RunHistory title="Backup history" label="Backup runs" empty="No backup has run yet." rows={rows} />;
}
