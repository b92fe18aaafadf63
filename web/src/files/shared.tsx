// What others have shared with the caller, and what the caller shares.
import { useEffect, useState } from "preact/hooks";
import { Link } from "../router";
import { Card, Status, useRequest } from "../ui";
import { can, contentUrl, filesApi, formatBytes, type Node, type Share } from "./api";
import { accessLabel, SharesList } from "./dialogs";
import { Viewer, viewKind } from "./viewer";

export function SharedPage() {
  return (
    <>
      <SharedWithMe />
      <SharedByMe />
    </>
  );
}

function SharedWithMe() {
  const [items, setItems] = useState<Node[] | null>(null);
  const [open, setOpen] = useState<number | null>(null);
  const { error, run } = useRequest();
  const viewable = (items ?? []).filter((item) => viewKind(item));
  useEffect(() => {
    run(() => filesApi.sharedWithMe()).then((answer) => answer.ok && setItems(answer.body.items));
  }, []);
  return (
    <Card title="Shared with me" wide>
      {items?.length === 0 && <p>Nobody has shared anything with you yet.</p>}
      <ul class="list" aria-label="Shared with me">
        {(items ?? []).map((item) => (
          <li key={item.id}>
            <span>
              {item.kind === "folder" ? (
                <Link href={`/files/${item.id}`}>{item.name}</Link>
              ) : viewKind(item) ? (
                <button type="button" class="link" onClick={() => setOpen(viewable.indexOf(item))}>
                  {item.name}
                </button>
              ) : (
                <span>{item.name}</span>
              )}
              <br />
              <small>
                {item.kind === "file" ? formatBytes(item.size) : "Folder"}
                {item.capabilities ? ` · ${accessLabel(item.capabilities)}` : ""}
              </small>
            </span>
            {can(item, "download") && (
              <a class="button quiet" href={contentUrl(item.id)} download={item.kind === "folder" ? `${item.name}.zip` : item.name}>
                Download
              </a>
            )}
          </li>
        ))}
      </ul>
      <Status text={error} error />
      {open !== null && <Viewer items={viewable} start={open} onClose={() => setOpen(null)} />}
    </Card>
  );
}

function SharedByMe() {
  const [shares, setShares] = useState<Share[] | null>(null);
  const { busy, error, run } = useRequest();
  async function reload() {
    const answer = await run(() => filesApi.sharedByMe());
    if (answer.ok) setShares(answer.body.shares);
  }
  useEffect(() => {
    reload();
  }, []);
  async function unshare(id: string) {
    if ((await run(() => filesApi.unshare(id))).ok) reload();
  }
  return (
    <Card title="Shared by me" wide>
      {shares?.length === 0 && <p>You have not shared anything.</p>}
      <SharesList shares={shares ?? []} onRemove={unshare} busy={busy} withItem />
      <Status text={error} error />
    </Card>
  );
}
