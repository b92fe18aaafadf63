// Shows a file where the browser can draw its type, through the content
// route's inline and stream modes, with the folder's other viewable files a
// step away. A PDF opens in a tab of its own: the content answer may not be
// framed.
import { ChevronLeft, ChevronRight } from "lucide-preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { thumbnailUrl } from "../media/api";
import { can, contentUrl, type Node } from "./api";

type Kind = "image" | "pdf" | "text" | "audio" | "video";

// Text beyond this is left to the download.
const textPreviewBytes = 1024 * 1024;

// Sound and pictures go by what this browser says it can play; an Ogg file
// may be sound or film, and is offered as sound.
function playable(element: "audio" | "video", mime: string): boolean {
  const type = mime === "application/ogg" ? `${element}/ogg` : mime;
  return document.createElement(element).canPlayType(type) !== "";
}

const kinds: [(mime: string) => boolean, Kind][] = [
  [(m) => m.startsWith("image/"), "image"],
  [(m) => m === "application/pdf", "pdf"],
  [(m) => m.startsWith("text/") || m === "application/json", "text"],
  [(m) => (m.startsWith("audio/") || m === "application/ogg") && playable("audio", m), "audio"],
  [(m) => m.startsWith("video/") && playable("video", m), "video"],
];

// How the page can show a file, or null when it cannot (or may not).
export function viewKind(item: Node): Kind | null {
  if (item.kind !== "file") return null;
  const mime = (item.mime ?? "").toLowerCase();
  const kind = kinds.find(([matches]) => matches(mime))?.[1];
  if (!kind) return null;
  return can(item, kind === "audio" || kind === "video" ? "play" : "preview") ? kind : null;
}

interface Props {
  items: Node[];
  start: number;
  onClose: () => void;
}

export function Viewer({ items, start, onClose }: Props) {
  const [index, setIndex] = useState(start);
  const ref = useRef<HTMLDialogElement>(null);
  const item = items[index];
  const kind = viewKind(item);
  const step = (by: number) => setIndex((i) => (i + by + items.length) % items.length);

  // The browser's Back closes the viewer instead of leaving the folder.
  useEffect(() => {
    ref.current?.showModal();
    history.pushState({ viewer: true }, "");
    const back = () => onClose();
    addEventListener("popstate", back);
    return () => removeEventListener("popstate", back);
  }, []);
  function close() {
    if (history.state?.viewer) history.back();
    else onClose();
  }

  return (
    <dialog
      ref={ref}
      class="dialog viewer"
      aria-label={item.name}
      onCancel={(e) => {
        e.preventDefault();
        close();
      }}
      onKeyDown={(e) => {
        if (items.length > 1 && e.key === "ArrowRight") step(1);
        if (items.length > 1 && e.key === "ArrowLeft") step(-1);
      }}
    >
      <header class="viewer-bar">
        <h2>{item.name}</h2>
        {items.length > 1 && (
          <span class="actions">
            <button type="button" class="quiet icon" aria-label="Previous file" onClick={() => step(-1)}>
              <ChevronLeft aria-hidden="true" />
            </button>
            <button type="button" class="quiet icon" aria-label="Next file" onClick={() => step(1)}>
              <ChevronRight aria-hidden="true" />
            </button>
          </span>
        )}
      </header>
      <div class="viewer-stage">{kind && <Preview key={item.id} item={item} kind={kind} />}</div>
      <footer class="actions">
        {can(item, "download") && (
          <a class="button quiet" href={contentUrl(item.id)} download={item.name}>
            Download
          </a>
        )}
        <button type="button" class="quiet" onClick={close}>
          Close
        </button>
      </footer>
    </dialog>
  );
}

function Preview({ item, kind }: { item: Node; kind: Kind }) {
  switch (kind) {
    case "image":
      return <img src={thumbnailUrl(item.id, 1280)} alt={item.name} onError={(e) => (e.currentTarget.src = contentUrl(item.id, "inline"))} />;
    case "pdf":
      return (
        <p>
          <a class="button" href={contentUrl(item.id, "inline")} target="_blank" rel="noopener">
            Open {item.name} in a new tab
          </a>
        </p>
      );
    case "text":
      return <TextPreview item={item} />;
    case "audio":
      return <audio src={contentUrl(item.id, "stream")} controls aria-label={item.name} />;
    case "video":
      return <video src={contentUrl(item.id, "stream")} controls playsInline aria-label={item.name} />;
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
      <pre class="text-preview" tabIndex={0}>
        {text}
      </pre>
      {item.size > textPreviewBytes && <small>Only the beginning is shown; download the file for all of it.</small>}
    </>
  );
}
