// The uploads of this tab, sent one after another. They belong to the tab,
// not to a page: the panel stays while the user moves between folders, and
// closing or reloading the tab with uploads running asks first.
import { useEffect, useState } from "preact/hooks";
import type { Node } from "./api";
import { formatBytes } from "./api";
import { Upload, type Progress } from "./upload";

type Outcome = "waiting" | "sending" | "done" | "failed" | "cancelled";

interface Entry {
  key: number;
  upload: Upload;
  progress: Progress;
  outcome: Outcome;
  message: string;
  code: string;
}

// One file to send: into which folder, under which name, and whether it
// replaces a file of that name.
export interface Wanted {
  file: File;
  parentId: string;
  replace: boolean;
  name?: string;
}

let entries: Entry[] = [];
let nextKey = 0;
let queue = Promise.resolve();
const watchers = new Set<() => void>();
const uploadedInto = new Set<(node: Node) => void>();

function publish() {
  watchers.forEach((notify) => notify());
}

function update(key: number, change: Partial<Entry>) {
  entries = entries.map((e) => (e.key === key ? { ...e, ...change } : e));
  publish();
}

const running = (e: Entry) => e.outcome === "waiting" || e.outcome === "sending";

export const uploads = {
  add(wanted: Wanted[]) {
    for (const { file, parentId, replace, name } of wanted) {
      const key = ++nextKey;
      const upload = new Upload(file, parentId, replace, (progress) => update(key, { progress }), name);
      entries = [...entries, { key, upload, progress: { sent: 0, retrying: false }, outcome: "waiting", message: "", code: "" }];
      queue = queue.then(() => send(key, upload));
    }
    publish();
  },
  cancel(entry: Entry) {
    entry.upload.cancel();
    update(entry.key, { outcome: "cancelled", message: "" });
  },
  clearFinished() {
    entries = entries.filter(running);
    publish();
  },
  // Called with each file that arrives, while the page that asks is drawn.
  onUploaded(notify: (node: Node) => void) {
    uploadedInto.add(notify);
    return () => uploadedInto.delete(notify);
  },
};

async function send(key: number, upload: Upload) {
  if (entries.find((e) => e.key === key)?.outcome !== "waiting") return;
  update(key, { outcome: "sending" });
  const answer = await upload.run();
  if (entries.find((e) => e.key === key)?.outcome !== "sending") return;
  if (answer.ok) {
    update(key, { outcome: "done", progress: { sent: upload.file.size, retrying: false } });
    uploadedInto.forEach((notify) => notify(answer.body));
  } else {
    update(key, { outcome: "failed", message: answer.message, code: answer.code });
  }
}

addEventListener("beforeunload", (event) => {
  if (entries.some(running)) event.preventDefault();
});

// Whether an upload of this tab was refused because no volume has room.
export function useNoVolumeRefusal(): boolean {
  return useEntries().some((e) => e.code === "no_volume");
}

function useEntries(): Entry[] {
  const [, redraw] = useState(0);
  useEffect(() => {
    const notify = () => redraw((n) => n + 1);
    watchers.add(notify);
    return () => void watchers.delete(notify);
  }, []);
  return entries;
}

// A compact panel: the totals, the files still on their way or refused, and
// the finished ones only when asked for.
export function UploadPanel() {
  const all = useEntries();
  const [showAll, setShowAll] = useState(false);
  if (all.length === 0) return null;
  const done = all.filter((e) => e.outcome === "done");
  const total = all.reduce((sum, e) => sum + e.upload.file.size, 0);
  const sent = all.reduce((sum, e) => sum + (e.outcome === "done" ? e.upload.file.size : e.progress.sent), 0);
  const shown = showAll ? all : all.filter((e) => e.outcome !== "done");
  return (
    <aside class="uploads" aria-label="Uploads">
      <p class="uploads-total" role="status">
        <strong>
          {done.length} of {all.length} uploaded
        </strong>{" "}
        · {formatBytes(sent)} of {formatBytes(total)}
      </p>
      <progress max={total || 1} value={total ? sent : done.length} aria-label="All uploads" />
      {shown.length > 0 && (
        <ul class="list" aria-label="Upload list">
          {shown.map((entry) => (
            <UploadRow key={entry.key} entry={entry} />
          ))}
        </ul>
      )}
      <div class="actions">
        {done.length > 0 && (
          <button type="button" class="quiet small" onClick={() => setShowAll(!showAll)}>
            {showAll ? "Hide finished" : `Show finished (${done.length})`}
          </button>
        )}
        {all.some((e) => !running(e)) && (
          <button type="button" class="quiet small" onClick={uploads.clearFinished}>
            Clear finished
          </button>
        )}
      </div>
    </aside>
  );
}

function UploadRow({ entry }: { entry: Entry }) {
  const { file } = entry.upload;
  return (
    <li>
      <span class="upload">
        <span class="upload-name">{entry.upload.name}</span>
        <progress
          max={file.size || 1}
          value={file.size ? entry.progress.sent : entry.outcome === "done" ? 1 : 0}
          aria-label={`Upload of ${entry.upload.name}`}
        />
        <small class={entry.outcome === "failed" ? "error" : ""}>{describe(entry)}</small>
      </span>
      {running(entry) && (
        <button type="button" class="quiet small" onClick={() => uploads.cancel(entry)}>
          Cancel
        </button>
      )}
    </li>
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
