// The uploads of this page, one progress bar each, sent one after another.
import { useRef, useState } from "preact/hooks";
import type { Node } from "./api";
import { formatBytes } from "./api";
import { Upload, type Progress } from "./upload";

interface Entry {
  key: number;
  upload: Upload;
  progress: Progress;
  outcome: "waiting" | "sending" | "done" | "failed" | "cancelled";
  message: string;
}

let nextKey = 0;

export function useUploads(onUploaded: (node: Node) => void) {
  const [entries, setEntries] = useState<Entry[]>([]);
  const queue = useRef(Promise.resolve());
  const cancelled = useRef(new Set<number>()).current;

  function update(key: number, change: Partial<Entry>) {
    setEntries((all) => all.map((e) => (e.key === key ? { ...e, ...change } : e)));
  }

  function add(files: File[], parentId: string) {
    for (const file of files) {
      const key = ++nextKey;
      const upload = new Upload(file, parentId, (progress) => update(key, { progress }));
      setEntries((all) => [...all, { key, upload, progress: { sent: 0, retrying: false }, outcome: "waiting", message: "" }]);
      queue.current = queue.current.then(async () => {
        if (cancelled.has(key)) return;
        update(key, { outcome: "sending" });
        const answer = await upload.run();
        if (cancelled.has(key)) return;
        if (answer.ok) {
          update(key, { outcome: "done", progress: { sent: file.size, retrying: false } });
          onUploaded(answer.body);
        } else {
          update(key, { outcome: "failed", message: answer.message });
        }
      });
    }
  }

  function cancel(entry: Entry) {
    cancelled.add(entry.key);
    entry.upload.cancel();
    update(entry.key, { outcome: "cancelled", message: "" });
  }

  function clearFinished() {
    setEntries((all) => all.filter((e) => e.outcome === "waiting" || e.outcome === "sending"));
  }

  return { entries, add, cancel, clearFinished };
}

export function UploadList({ uploads }: { uploads: ReturnType<typeof useUploads> }) {
  const { entries } = uploads;
  if (entries.length === 0) return null;
  const finished = entries.some((e) => e.outcome !== "waiting" && e.outcome !== "sending");
  return (
    <div class="uploads">
      <ul class="list" aria-label="Uploads">
        {entries.map((entry) => (
          <li key={entry.key}>
            <span class="upload">
              <strong>{entry.upload.file.name}</strong>
              <progress
                max={entry.upload.file.size || 1}
                value={entry.upload.file.size ? entry.progress.sent : entry.outcome === "done" ? 1 : 0}
                aria-label={`Upload of ${entry.upload.file.name}`}
              />
              <small class={entry.outcome === "failed" ? "error" : ""}>{describe(entry)}</small>
            </span>
            {(entry.outcome === "waiting" || entry.outcome === "sending") && (
              <button type="button" class="quiet" onClick={() => uploads.cancel(entry)}>
                Cancel
              </button>
            )}
          </li>
        ))}
      </ul>
      {finished && (
        <button type="button" class="quiet" onClick={uploads.clearFinished}>
          Clear finished uploads
        </button>
      )}
    </div>
  );
}

function describe(entry: Entry): string {
  const size = entry.upload.file.size;
  switch (entry.outcome) {
    case "waiting":
      return "Waiting";
    case "sending":
      return entry.progress.retrying
        ? "Connection lost; trying again…"
        : `${formatBytes(entry.progress.sent)} of ${formatBytes(size)}`;
    case "done":
      return "Uploaded";
    case "cancelled":
      return "Cancelled";
    case "failed":
      return entry.message;
  }
}
