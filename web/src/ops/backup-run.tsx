// "Back up now" for the Backups page and the wizard: the server answers once
// the run has started, and the run is followed until it ends.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Answer } from "../api";
import { formatBytes as bytes } from "../files/api";
import type { BackupDestination, BackupProgress } from "./api";

const pollEvery = 1000;

const phases: Record<BackupProgress["phase"], string> = {
  database: "Copying the database",
  copying: "Copying files",
  checking: "Checking earlier copies",
  finishing: "Finishing",
};

// Starts a run with `start` and reads `view` until no run goes on; `ended`
// gets the last view, with the finished run in it.
export function useBackupRun(
  start: () => Promise<Answer<{ status: string; summary?: string }>>,
  view: () => Promise<Answer<BackupDestination>>,
  ended: (last: BackupDestination) => void,
) {
  const [progress, setProgress] = useState<BackupProgress | null>(null);
  const [error, setError] = useState("");
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);

  async function follow() {
    const answer = await view();
    if (!answer.ok) {
      setProgress(null);
      setError(answer.message);
      return;
    }
    if (answer.body.running) {
      setProgress(answer.body.running);
      timer.current = window.setTimeout(follow, pollEvery);
      return;
    }
    setProgress(null);
    ended(answer.body);
  }

  async function backUp() {
    setError("");
    const started = await start();
    if (!started.ok) {
      setError(started.message);
      return;
    }
    // Started now, or already going on: either way it is followed.
    await follow();
  }
  return { progress, error, backUp, running: progress !== null };
}

export function BackupProgressView({ progress }: { progress: BackupProgress }) {
  const total = Math.max(progress.bytes_total, 1);
  return (
    <div class="backup-progress" role="status">
      <p>
        {phases[progress.phase] ?? progress.phase}: {progress.blobs_done} of {progress.blobs_total} files,{" "}
        {bytes(progress.bytes_done)} of {bytes(progress.bytes_total)}
      </p>
      <progress aria-label="Backup progress" max={total} value={Math.min(progress.bytes_done, total)} />
    </div>
  );
}

// The end of the latest run in the server's words.
export function lastRunText(view: BackupDestination): string {
  const last = view.last_run;
  if (!last) return "";
  return last.result === "success" ? `Backup done: ${last.detail}.` : `The backup failed: ${last.detail}`;
}
