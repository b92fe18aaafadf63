// Draws an office document's PDF preview with pdf.js, one canvas a page:
// the document route's answer may not be framed or embedded.
import { useEffect, useRef, useState } from "preact/hooks";
import { contentUrl, filesApi, type Node } from "../files/api";
import { documentUrl } from "./api";
// Only the worker's address: a dynamic import of it would add a chunk that
// holds nothing but this text.
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";

const pagesDrawn = 20;

export function DocumentPage({ id }: { id: string }) {
  const [item, setItem] = useState<Node | null>(null);
  const [error, setError] = useState("");
  const [pages, setPages] = useState(0);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    filesApi.get(id).then((a) => a.ok && setItem(a.body.node));
    let cancelled = false;
    (async () => {
      const response = await fetch(documentUrl(id), { credentials: "same-origin" });
      if (!response.ok) {
        const problem = await response.json().catch(() => ({}));
        throw new Error(problem.detail ?? "This document could not be previewed.");
      }
      const data = new Uint8Array(await response.arrayBuffer());
      const pdfjs = await import("pdfjs-dist");
      pdfjs.GlobalWorkerOptions.workerSrc = workerUrl;
      const pdf = await pdfjs.getDocument({ data, isEvalSupported: false }).promise;
      const count = Math.min(pdf.numPages, pagesDrawn);
      setPages(pdf.numPages);
      for (let n = 1; n <= count && !cancelled; n++) {
        const page = await pdf.getPage(n);
        const viewport = page.getViewport({ scale: 1.5 });
        const canvas = document.createElement("canvas");
        canvas.width = viewport.width;
        canvas.height = viewport.height;
        canvas.setAttribute("role", "img");
        canvas.setAttribute("aria-label", `Page ${n}`);
        box.current?.append(canvas);
        await page.render({ canvasContext: canvas.getContext("2d")!, viewport }).promise;
      }
    })().catch((e: Error) => setError(e.message));
    return () => {
      cancelled = true;
    };
  }, [id]);

  return (
    <section class="card wide document-preview">
      <h1>{item?.name ?? "Document"}</h1>
      {error && <p role="alert">{error}</p>}
      {pages > pagesDrawn && <p class="aside-note">The first {pagesDrawn} of {pages} pages are shown.</p>}
      <div ref={box} class="pages" />
      {item && (
        <a class="button quiet" href={contentUrl(id)} download={item.name}>
          Download
        </a>
      )}
    </section>
  );
}
