// Sends one file into a folder. Small files go up in one request; larger
// ones in chunks through an upload session, so that a dropped connection
// costs only the chunk in flight: after one, the session says which chunks
// arrived and the rest follow.
import { answerOf, unreachable, type Answer } from "../api";
import type { Node } from "./api";

export const resumableFrom = 8 * 1024 * 1024;
const chunkSize = 8 * 1024 * 1024;
// Waits between attempts after a dropped connection; then the upload fails.
const retryDelaysMs = [1000, 2000, 4000, 8000, 15000, 30000];

export interface Progress {
  sent: number;
  retrying: boolean;
}

interface Session {
  id: string;
  chunk_count: number;
  received_chunks: number[];
  received_bytes: number;
  state: string;
  node_id?: string;
}

export class Upload {
  private request: XMLHttpRequest | null = null;
  private sessionId = "";
  private cancelled = false;

  // With `replace`, a file of the same name takes the new content and keeps
  // what it held as a version.
  constructor(
    readonly file: File,
    readonly parentId: string,
    private readonly replace: boolean,
    private readonly onProgress: (progress: Progress) => void,
    readonly name = file.name,
  ) {}

  run(): Promise<Answer<Node>> {
    return this.file.size < resumableFrom ? this.simple() : this.resumable();
  }

  // Stops the transfer; a session already opened is removed on the server.
  cancel() {
    this.cancelled = true;
    this.request?.abort();
    if (this.sessionId) send("DELETE", `/api/v1/uploads/${this.sessionId}`).catch(() => undefined);
  }

  private simple(): Promise<Answer<Node>> {
    const query = new URLSearchParams({ parent: this.parentId, name: this.name });
    if (this.replace) query.set("replace", "1");
    return this.send<Node>("PUT", `/api/v1/uploads/simple?${query}`, this.file, (loaded) =>
      this.onProgress({ sent: loaded, retrying: false }),
    );
  }

  private async resumable(): Promise<Answer<Node>> {
    const created = await this.send<Session>("POST", "/api/v1/uploads", {
      parent_id: this.parentId,
      name: this.name,
      size: this.file.size,
      chunk_size: chunkSize,
      replace: this.replace,
    });
    if (!created.ok) return created;
    this.sessionId = created.body.id;
    let session = created.body;
    for (let failures = 0; ; ) {
      const next = missingChunk(session);
      const answer =
        next === undefined
          ? await this.complete()
          : await this.sendChunk(next, session.received_bytes);
      if (answer.ok && next === undefined) return answer as Answer<Node>;
      if (answer.ok) {
        session = answer.body as Session;
        failures = 0;
        continue;
      }
      if (answer.status !== 0 || this.cancelled || failures === retryDelaysMs.length) return answer as Answer<Node>;
      this.onProgress({ sent: session.received_bytes, retrying: true });
      await sleep(retryDelaysMs[failures++]);
      const status = await this.send<Session>("GET", `/api/v1/uploads/${this.sessionId}`);
      if (status.ok) session = status.body;
      // A completion whose answer was lost has still made the file.
      if (status.ok && session.state === "done" && session.node_id) return this.finished(session.node_id);
    }
  }

  private sendChunk(index: number, receivedBytes: number) {
    const start = index * chunkSize;
    const body = this.file.slice(start, Math.min(start + chunkSize, this.file.size));
    return this.send<Session>("PUT", `/api/v1/uploads/${this.sessionId}/chunks/${index}`, body, (loaded) =>
      this.onProgress({ sent: receivedBytes + loaded, retrying: false }),
    );
  }

  private complete() {
    return this.send<Node>("POST", `/api/v1/uploads/${this.sessionId}/complete`);
  }

  private async finished(nodeId: string): Promise<Answer<Node>> {
    const answer = await this.send<{ node: Node }>("GET", `/api/v1/nodes/${encodeURIComponent(nodeId)}`);
    return answer.ok ? { ...answer, body: answer.body.node } : answer;
  }

  private send<T>(method: string, url: string, body?: unknown, onSent?: (loaded: number) => void) {
    if (this.cancelled) return Promise.resolve<Answer<T>>({ ...unreachable, message: "Cancelled." });
    const request = new XMLHttpRequest();
    this.request = request;
    return send<T>(method, url, body, onSent, request);
  }
}

// The first chunk the session has not received, or undefined when it has
// them all.
export function missingChunk(session: Session): number | undefined {
  const received = new Set(session.received_chunks);
  for (let index = 0; index < session.chunk_count; index++) if (!received.has(index)) return index;
  return undefined;
}

// One request through XMLHttpRequest, the only browser interface that
// reports how much of a request body has gone out.
export function send<T>(
  method: string,
  url: string,
  body?: unknown,
  onSent?: (loaded: number) => void,
  request = new XMLHttpRequest(),
): Promise<Answer<T>> {
  return new Promise((resolve) => {
    request.open(method, url);
    request.responseType = "json";
    if (onSent) request.upload.onprogress = (event) => onSent(event.loaded);
    request.onload = () => resolve(answerOf<T>(request.status, request.response));
    request.onerror = request.onabort = request.ontimeout = () => resolve(unreachable);
    if (body instanceof Blob || body === undefined) {
      request.send(body ?? null);
    } else {
      request.setRequestHeader("Content-Type", "application/json");
      request.send(JSON.stringify(body));
    }
  });
}

function sleep(ms: number) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
