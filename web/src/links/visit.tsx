// The page a link's visitor opens at "/s/" and the URL token: the landing,
// the password or sign-in step, then the shared file, a folder to browse,
// or, for an upload-only link, the upload form alone.
import { useEffect, useRef, useState } from "preact/hooks";
import { can, formatBytes, type Node } from "../files/api";
import { send } from "../files/upload";
import { viewKind } from "../files/viewer";
import { hasThumbnail } from "../media/api";
import { useThumbnailRetry } from "../media/thumb";
import { Card, Field, Form, Status, useRequest } from "../ui";
import { appLink, visitApi, type LinkInfo } from "./api";

type Api = ReturnType<typeof visitApi>;

export function VisitPage({ token, signedIn }: { token: string; signedIn: boolean }) {
  const api = visitApi(token);
  const [info, setInfo] = useState<LinkInfo | null>(null);
  const [unavailable, setUnavailable] = useState("");
  async function load() {
    const answer = await api.info();
    if (answer.ok) setInfo(answer.body);
    else setUnavailable(answer.message);
  }
  useEffect(() => {
    load();
  }, [token]);

  if (unavailable) {
    return (
      <Card title="Link not available">
        <p>{unavailable}</p>
      </Card>
    );
  }
  if (!info) return null;
  if (!info.unlocked) return <Unlock api={api} info={info} signedIn={signedIn} onUnlocked={load} />;
  return (
    <>
      <p class="aside">
        Shared by {info.shared_by}
        {info.expires_at ? ` · until ${new Date(info.expires_at).toLocaleString()}` : ""}
      </p>
      {info.upload_only ? (
        <UploadCard api={api} title={`Send files to ${info.name}`} />
      ) : info.kind === "folder" ? (
        <FolderView api={api} rootId={info.node_id} />
      ) : (
        <FileView api={api} id={info.node_id} name={info.name} />
      )}
      {info.handoff_code && (
        <p class="aside">
          <a href={appLink(location.host, info.handoff_code)}>Open in the app</a>
        </p>
      )}
    </>
  );
}

function Unlock({ api, info, signedIn, onUnlocked }: { api: Api; info: LinkInfo; signedIn: boolean; onUnlocked: () => void }) {
  const [password, setPassword] = useState("");
  const { busy, error, run } = useRequest();
  async function unlock() {
    if ((await run(() => api.unlock(password))).ok) onUnlocked();
  }
  if (info.needs_sign_in && !signedIn) {
    const back = encodeURIComponent(location.pathname);
    return (
      <Card title={info.name}>
        <p>
          {info.shared_by} shared this with people who sign in to {info.product_name}.
        </p>
        <a class="button" href={`/?next=${back}`}>
          Sign in to open this link
        </a>
      </Card>
    );
  }
  return (
    <Card title={info.name}>
      <p>{info.shared_by} shared this with you.</p>
      <Form onSubmit={unlock}>
        {info.needs_password && (
          <Field label="Password" type="password" autocomplete="current-password" required value={password} onValue={setPassword} />
        )}
        <button type="submit" disabled={busy}>
          Open
        </button>
      </Form>
      <Status text={error} error />
    </Card>
  );
}

function FileView({ api, id, name }: { api: Api; id: string; name: string }) {
  const [node, setNode] = useState<Node | null>(null);
  useEffect(() => {
    api.node(id).then((answer) => answer.ok && setNode(answer.body.node));
  }, [id]);
  return (
    <Card title={name} wide>
      {node && <Preview api={api} item={node} />}
      {node && <small>{formatBytes(node.size)}</small>}
      {(!node || can(node, "download")) && <DownloadLink api={api} item={node ?? undefined} id={id} name={name} />}
    </Card>
  );
}

// A photo is shown from its 1280 px thumbnail, the original only when
// there is none; the original itself is behind "Download".
function Preview({ api, item }: { api: Api; item: Node }) {
  const kind = viewKind(item);
  let stage = null;
  if (kind === "image") {
    const thumbnail = api.thumbnail(item.id, 1280);
    stage = (
      <img
        src={thumbnail}
        alt={item.name}
        onError={(e) => {
          if (e.currentTarget.src.endsWith(thumbnail)) e.currentTarget.src = api.content(item.id, "inline");
        }}
      />
    );
  }
  if (kind === "video") stage = <video src={api.content(item.id, "stream")} controls aria-label={`Play ${item.name}`} />;
  if (kind === "audio") stage = <audio src={api.content(item.id, "stream")} controls aria-label={`Play ${item.name}`} />;
  return stage && <div class="viewer-stage">{stage}</div>;
}

function DownloadLink({ api, item, id, name, short }: { api: Api; item?: Node; id: string; name: string; short?: boolean }) {
  const folder = item?.kind === "folder";
  return (
    <a class="button quiet" href={api.content(id)} download={folder ? `${name}.zip` : name} aria-label={`Download ${name}`}>
      {short ? "Download" : `Download ${name}`}
    </a>
  );
}

// The list's icon: the link's thumbnail of a picture or film, nothing when
// there is none. One that fails is asked for once more, as a signed-in
// list does.
function LinkThumb({ api, item }: { api: Api; item: Node }) {
  const { hidden, suffix, failed } = useThumbnailRetry();
  if (hidden || !hasThumbnail(item) || !can(item, "preview")) return null;
  return (
    <img
      class="item-thumb"
      src={api.thumbnail(item.id, 320) + suffix}
      alt=""
      width={40}
      height={40}
      loading="lazy"
      onError={failed}
    />
  );
}

// Asks for the next page when the end of the list comes into view, and
// offers the same as a button.
function MoreItems({ onMore, busy }: { onMore: () => void; busy: boolean }) {
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!button.current || typeof IntersectionObserver === "undefined") return;
    const watcher = new IntersectionObserver((seen) => seen.some((s) => s.isIntersecting) && onMore(), { rootMargin: "600px" });
    watcher.observe(button.current);
    return () => watcher.disconnect();
  }, [onMore]);
  return (
    <button ref={button} type="button" class="quiet" disabled={busy} onClick={onMore}>
      {busy ? "Loading more…" : "Show more"}
    </button>
  );
}

// Browses below the shared folder only: the path starts there. The folder
// comes a page at a time as the visitor scrolls.
function FolderView({ api, rootId }: { api: Api; rootId: string }) {
  const [at, setAt] = useState(rootId);
  const [place, setPlace] = useState<{ node: Node; path: Node[] } | null>(null);
  const [items, setItems] = useState<Node[]>([]);
  const [cursor, setCursor] = useState("");
  const [loadingMore, setLoadingMore] = useState(false);
  const asking = useRef(false);
  // The cursor to ask with, set the moment a page arrives: the list's
  // watcher may call a loadMore of the render before, whose cursor is that
  // of the page just added, and would add it twice.
  const nextCursor = useRef("");
  const [playing, setPlaying] = useState<Node | null>(null);
  const listing = useRef(0);
  const { error, run } = useRequest();
  async function load() {
    const generation = ++listing.current;
    const node = await run(() => api.node(at));
    if (!node.ok || generation !== listing.current) return;
    setPlace(node.body);
    const children = await run(() => api.children(at));
    if (!children.ok || generation !== listing.current) return;
    nextCursor.current = children.body.next_cursor;
    setItems(children.body.items);
    setCursor(children.body.next_cursor);
  }
  async function loadMore() {
    const from = nextCursor.current;
    if (!from || asking.current) return;
    const generation = listing.current;
    asking.current = true;
    setLoadingMore(true);
    const page = await run(() => api.children(at, from));
    asking.current = false;
    setLoadingMore(false);
    if (!page.ok || generation !== listing.current) return;
    nextCursor.current = page.body.next_cursor;
    setItems((all) => [...all, ...page.body.items]);
    setCursor(page.body.next_cursor);
  }
  useEffect(() => {
    setPlaying(null);
    setItems([]);
    nextCursor.current = "";
    setCursor("");
    load();
  }, [at]);
  if (!place) return <Status text={error} error />;
  return (
    <>
      <Card title={place.node.name} wide>
        <nav class="crumbs" aria-label="Folder path">
          {place.path.map((p) => (
            <button key={p.id} type="button" class="link" onClick={() => setAt(p.id)}>
              {p.name}
            </button>
          ))}
        </nav>
        {playing && <Preview api={api} item={playing} />}
        {playing && can(playing, "download") && <DownloadLink api={api} item={playing} id={playing.id} name={playing.name} />}
        <ul class="list" aria-label="Shared items">
          {items.map((item) => (
            <li key={item.id} class="item">
              <LinkThumb api={api} item={item} />
              <span class="item-text">
                {item.kind === "folder" ? (
                  <button type="button" class="link" onClick={() => setAt(item.id)}>
                    {item.name}
                  </button>
                ) : viewKind(item) ? (
                  <button type="button" class="link" onClick={() => setPlaying(item)}>
                    {item.name}
                  </button>
                ) : (
                  <span>{item.name}</span>
                )}
                <small>{item.kind === "file" ? formatBytes(item.size) : "Folder"}</small>
              </span>
              {can(item, "download") && <DownloadLink api={api} item={item} id={item.id} name={item.name} short />}
            </li>
          ))}
        </ul>
        {cursor && <MoreItems onMore={loadMore} busy={loadingMore} />}
        {items.length === 0 && !cursor && <p class="empty">This folder is empty.</p>}
        <Status text={error} error />
      </Card>
      {can(place.node, "upload") && <UploadCard api={api} title="Add files" parent={at === rootId ? undefined : at} onSent={load} />}
    </>
  );
}

interface Sent {
  name: string;
  size: number;
  sent: number;
  error: string;
  done: boolean;
}

// One raw PUT per file, with its progress.
function UploadCard({ api, title, parent, onSent }: { api: Api; title: string; parent?: string; onSent?: () => void }) {
  const [sent, setSent] = useState<Sent[]>([]);
  async function upload(files: FileList | null) {
    for (const file of Array.from(files ?? [])) {
      const row: Sent = { name: file.name, size: file.size, sent: 0, error: "", done: false };
      setSent((rows) => [...rows, row]);
      const update = (change: Partial<Sent>) => {
        Object.assign(row, change);
        setSent((rows) => [...rows]);
      };
      const body = new Blob([file], { type: "application/octet-stream" });
      const answer = await send<{ name: string; size: number }>("PUT", api.upload(file.name, parent), body, (loaded) =>
        update({ sent: loaded }),
      );
      update(answer.ok ? { done: true, sent: file.size, name: answer.body.name } : { error: answer.message });
    }
    onSent?.();
  }
  return (
    <Card title={title}>
      <label for="link-upload">Choose files</label>
      <input id="link-upload" type="file" multiple onChange={(e) => upload(e.currentTarget.files)} />
      <ul class="uploads" aria-label="Sent files">
        {sent.map((row, i) => (
          <li key={i} class="upload">
            <span class="upload-name">{row.name}</span>{" "}
            {row.error ? (
              <span class="message error">{row.error}</span>
            ) : row.done ? (
              <span>Sent ({formatBytes(row.size)})</span>
            ) : (
              <progress max={row.size || 1} value={row.sent} aria-label={`Sending ${row.name}`} />
            )}
          </li>
        ))}
      </ul>
    </Card>
  );
}
