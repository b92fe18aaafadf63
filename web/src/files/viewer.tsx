// Shows a file in the page where the browser can draw its type, through the
// content route's inline and stream modes.
import { useEffect, useState } from "preact/hooks";
import { can, contentUrl, type Node } from "./api";
import { Dialog } from "./dialog";

type Kind = "image" | "pdf" | "text" | "audio" | "video";

// Text beyond this is left to the download.
const textPreviewBytes = 1024 * 1024;

const kinds: [(mime: string) => boolean, Kind][] = [
  [(m) => m.startsWith("image/"), "image"],
  [(m) => m === "application/pdf", "pdf"],
  [(m) => m.startsWith("text/") || m === "application/json", "text"],
  [(m) => m.startsWith("audio/"), "audio"],
  [(m) => m.startsWith("video/"), "video"],
];

// How the page can show a file, or null when it cannot (or may not).
export function viewKind(item: Node): Kind | null {
  if (item.kind !== "file") return null;
  const mime = (item.mime ?? "").toLowerCase();
  const kind = kinds.find(([matches]) => matches(mime))?.[1];
  if (!kind) return null;
  return can(item, kind === "audio" || kind === "video" ? "play" : "preview") ? kind : null;
}

export function Viewer({ item, onClose }: { item: Node; onClose: () => void }) {
  const kind = viewKind(item);
  return (
    <Dialog title={item.name} onClose={onClose}>
      <div class="viewer">{kind && <Preview item={item} kind={kind} />}</div>
      {can(item, "download") && (
        <a href={contentUrl(item.id)} download={item.name}>
          Download
        </a>
      )}
    </Dialog>
  );
}

function Preview({ item, kind }: { item: Node; kind: Kind }) {
  switch (kind) {
    case "image":
      return <img src={contentUrl(item.id, "inline")} alt={item.name} />;
    case "pdf":
      return <iframe src={contentUrl(item.id, "inline")} title={item.name} />;
    case "text":
      return <TextPreview item={item} />;
    case "audio":
      return <audio src={contentUrl(item.id, "stream")} controls />;
    case "video":
      return <video src={contentUrl(item.id, "stream")} controls playsInline />;
  }
}

function TextPreview({ item }: { item: Node }) {
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    fetch(contentUrl(item.id, "inline"), { headers: { Range: `bytes=0-${textPreviewBytes - 1}` } })
      .then((r) => (r.ok ? r.text() : Promise.reject()))
      .then(setText, () => setText("The text could not be read."));
  }, [item.id]);
  if (text === null) return <p>Loading…</p>;
  return (
    <>
      <pre class="text-preview">{text}</pre>
      {item.size > textPreviewBytes && <small>Only the beginning is shown; download the file for all of it.</small>}
    </>
  );
}
