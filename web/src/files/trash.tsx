// The caller's trash, newest first: restore, or delete for good after a
// second, explicit press; emptying it all asks once.
import { useEffect, useState } from "preact/hooks";
import { Card, Status, useRequest } from "../ui";
import { filesApi, formatBytes, type Node } from "./api";

export function TrashPage() {
  const [items, setItems] = useState<Node[] | null>(null);
  const [confirming, setConfirming] = useState("");
  const [done, setDone] = useState("");
  const { busy, error, run } = useRequest();

  async function reload() {
    const answer = await run(() => filesApi.trashList());
    if (answer.ok) setItems(answer.body.items);
  }
  useEffect(() => {
    reload();
  }, []);

  async function restore(item: Node) {
    setDone("");
    if ((await run(() => filesApi.restore(item.id))).ok) {
      setDone(`${item.name} is back in its folder.`);
      reload();
    }
  }

  // One item after another (there is no route for all at once); the first
  // refusal stops the rest and is shown.
  async function empty() {
    setDone("");
    setConfirming("");
    const count = items?.length ?? 0;
    for (const item of items ?? []) {
      if (!(await run(() => filesApi.deleteForGood(item.id))).ok) return reload();
    }
    setDone(`${count} ${count === 1 ? "item was" : "items were"} deleted for good.`);
    reload();
  }

  async function deleteForGood(item: Node) {
    setDone("");
    setConfirming("");
    if ((await run(() => filesApi.deleteForGood(item.id))).ok) reload();
  }

  return (
    <Card title="Trash" wide>
      {items?.length === 0 && <p>The trash is empty.</p>}
      {!!items?.length && (
        <div class="actions">
          {confirming === "all" ? (
            <>
              <button type="button" class="danger" disabled={busy} onClick={empty}>
                Delete all {items.length} for good
              </button>
              <button type="button" class="quiet" onClick={() => setConfirming("")}>
                Keep them
              </button>
            </>
          ) : (
            <button type="button" class="quiet" onClick={() => setConfirming("all")}>
              Empty trash
            </button>
          )}
        </div>
      )}
      <ul class="list" aria-label="Items in the trash">
        {(items ?? []).map((item) => (
          <li key={item.id}>
            <span>
              <strong>{item.name}</strong>
              <br />
              <small>
                {item.kind === "file" ? `${formatBytes(item.size)} · ` : "Folder · "}
                trashed {item.trashed_at ? new Date(item.trashed_at).toLocaleString() : ""}
              </small>
            </span>
            <span class="actions">
              <button type="button" class="quiet" disabled={busy} onClick={() => restore(item)}>
                Restore
              </button>
              {confirming === item.id ? (
                <button type="button" class="danger" disabled={busy} onClick={() => deleteForGood(item)}>
                  Delete {item.name} for good
                </button>
              ) : (
                <button type="button" class="quiet" onClick={() => setConfirming(item.id)}>
                  Delete for good
                </button>
              )}
            </span>
          </li>
        ))}
      </ul>
      <Status text={error || done} error={!!error} />
    </Card>
  );
}
