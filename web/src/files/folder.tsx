// One folder: where it sits, what it holds, and everything done with it,
// offered only as far as the caller's capabilities on it allow.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Me } from "../api";
import { Link } from "../router";
import { Status, useRequest } from "../ui";
import { allChildren, can, contentUrl, filesApi, type Node, type Place } from "./api";
import { ClashDialog, folderName, PlaceDialog, RenameDialog, ShareDialog, type ClashChoice } from "./dialogs";
import { ShareLinkDialog } from "../links/manage";
import { FolderRows, type Action, type Sorting } from "./rows";
import { NoVolumeNotice } from "./storage-notice";
import { uploads, type Wanted } from "./uploads";
import { UsageLine } from "./usage";
import { Viewer, viewKind } from "./viewer";
import { ContinueWatching } from "../media/continue";

type Dialog = { action: Action; items: Node[] } | { action: "clash"; names: string[]; files: File[]; taken: Set<string> };

// The sort lives in the address, so that it survives a reload and Back.
function sortingOfAddress(): Sorting {
  const query = new URLSearchParams(location.search);
  const sort = query.get("sort");
  return { sort: sort === "size" || sort === "updated" ? sort : "name", desc: query.get("order") === "desc" };
}

function addressOf(id: string, { sort, desc }: Sorting): string {
  const query = sort === "name" && !desc ? "" : `?sort=${sort}&order=${desc ? "desc" : "asc"}`;
  return `/files${id ? `/${id}` : ""}${query}`;
}

// An empty id is the caller's root.
export function FolderPage({ id, me }: { id: string; me: Me }) {
  const [place, setPlace] = useState<Place | null>(null);
  const [items, setItems] = useState<Node[]>([]);
  const [cursor, setCursor] = useState("");
  const [sorting, setSorting] = useState(sortingOfAddress);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const anchor = useRef(-1);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [changes, setChanges] = useState(0);
  const [loaded, setLoaded] = useState(false);
  const { busy, error, run } = useRequest();
  // Pages of a folder the user has already left are dropped.
  const listing = useRef(0);
  const loadingMore = useRef(false);
  // Set the moment a page arrives, so that a loadMore of the render before
  // asks for the page after it, not for it again.
  const nextCursor = useRef("");
  const changed = () => setChanges((n) => n + 1);

  useEffect(() => uploads.onUploaded((node) => node.parent_id === place?.node.id && changed()), [place]);
  useEffect(() => {
    const back = () => setSorting(sortingOfAddress());
    addEventListener("popstate", back);
    return () => removeEventListener("popstate", back);
  }, []);

  useEffect(() => {
    setPlace(null);
    setItems([]);
    nextCursor.current = "";
    setCursor("");
    setSelected(new Set());
    run(() => filesApi.place(id)).then((answer) => answer.ok && setPlace(answer.body));
  }, [id]);

  useEffect(() => {
    if (!place) return;
    const generation = ++listing.current;
    setLoaded(false);
    run(() => filesApi.children(place.node.id, sorting.sort, sorting.desc)).then((page) => {
      if (generation !== listing.current || !page.ok) return;
      nextCursor.current = page.body.next_cursor;
      setItems(page.body.items);
      setCursor(page.body.next_cursor);
      setLoaded(true);
      setSelected((ids) => new Set(page.body.items.filter((item) => ids.has(item.id)).map((item) => item.id)));
    });
  }, [place, sorting, changes]);

  async function loadMore() {
    const from = nextCursor.current;
    if (!place || !from || loadingMore.current) return;
    loadingMore.current = true;
    const generation = listing.current;
    const page = await run(() => filesApi.children(place.node.id, sorting.sort, sorting.desc, from));
    loadingMore.current = false;
    if (generation !== listing.current || !page.ok) return;
    nextCursor.current = page.body.next_cursor;
    setItems((all) => [...all, ...page.body.items]);
    setCursor(page.body.next_cursor);
  }

  function sortBy(next: Sorting) {
    history.replaceState(null, "", addressOf(id, next));
    setSorting(next);
  }

  async function trash(targets: Node[]) {
    for (const item of targets) if (!(await run(() => filesApi.trash(item.id))).ok) break;
    changed();
  }

  function act(action: Action, item: Node) {
    if (action === "trash") return trash([item]);
    if (action === "version") return pickVersion(item);
    setDialog({ action, items: [item] });
  }

  // A new version is the chosen file's content under the item's own name.
  function pickVersion(item: Node) {
    const input = document.createElement("input");
    input.type = "file";
    input.onchange = () => {
      const file = input.files?.[0];
      if (file && item.parent_id) uploads.add([{ file, parentId: item.parent_id, replace: true, name: item.name }]);
    };
    input.click();
  }

  // Names the folder holds already are asked about once for the batch.
  async function upload(files: File[]) {
    if (!place || files.length === 0) return;
    const known = cursor ? await allChildren(place.node.id) : items;
    const taken = new Set(known.map((item) => item.name));
    const clashes = files.filter((f) => taken.has(f.name)).map((f) => f.name);
    if (clashes.length === 0) return send(files, "keep", taken);
    setDialog({ action: "clash", names: clashes, files, taken });
  }

  function send(files: File[], choice: ClashChoice, taken: Set<string>) {
    if (!place) return;
    const wanted: Wanted[] = files
      .filter((file) => choice !== "skip" || !taken.has(file.name))
      .map((file) => ({ file, parentId: place.node.id, replace: choice === "replace" }));
    uploads.add(wanted);
  }

  const selection = {
    ids: selected,
    toggle(index: number, range: boolean) {
      const from = range && anchor.current >= 0 ? Math.min(anchor.current, index) : index;
      const to = range && anchor.current >= 0 ? Math.max(anchor.current, index) : index;
      const next = new Set(selected);
      const on = !selected.has(items[index].id);
      for (let i = from; i <= to; i++) on ? next.add(items[i].id) : next.delete(items[i].id);
      anchor.current = index;
      setSelected(next);
    },
    all: (on: boolean) => setSelected(on ? new Set(items.map((item) => item.id)) : new Set()),
  };

  if (!place) return <Status text={error} error />;
  const folder = place.node;
  const own = folder.owner_id === me.user.id;
  const canAdd = can(folder, "upload");
  const chosen = items.filter((item) => selected.has(item.id));
  const viewable = items.filter((item) => viewKind(item));
  return (
    <section
      class="card wide"
      onDragOver={(event) => {
        if (!canAdd) return;
        event.preventDefault();
        event.currentTarget.classList.add("dropping");
      }}
      onDragLeave={(event) => event.currentTarget.classList.remove("dropping")}
      onDrop={(event) => {
        event.preventDefault();
        event.currentTarget.classList.remove("dropping");
        if (canAdd) upload(droppedFiles(event.dataTransfer));
      }}
    >
      <Crumbs place={place} own={own} />
      {own && <UsageLine refresh={changes} />}
      {own && folder.is_root && <NoVolumeNotice me={me} />}
      {own && folder.is_root && <ContinueWatching />}
      {canAdd ? (
        <Toolbar folder={folder} onFiles={upload} onCreated={changed} />
      ) : (
        <p class="aside-note">You can look at this folder but not add to it.</p>
      )}
      {chosen.length > 0 && (
        <SelectionBar
          chosen={chosen}
          onAction={(action) => (action === "trash" ? trash(chosen) : setDialog({ action, items: chosen }))}
          onClear={() => setSelected(new Set())}
        />
      )}
      {items.length === 0 && loaded ? (
        <p class="empty">{canAdd ? "This folder is empty. Drop files here or use Upload files." : "This folder is empty."}</p>
      ) : (
        items.length > 0 && (
          <FolderRows
            items={items}
            more={cursor !== ""}
            sorting={sorting}
            selection={selection}
            onSort={sortBy}
            onNeedMore={loadMore}
            onAction={act}
          />
        )
      )}
      <Status text={busy ? "" : error} error />
      {dialog && dialog.action === "clash" && (
        <ClashDialog
          names={dialog.names}
          onChoose={(choice) => {
            send(dialog.files, choice, dialog.taken);
            setDialog(null);
          }}
        />
      )}
      {dialog && dialog.action === "open" && (
        <Viewer items={viewable} start={Math.max(0, viewable.indexOf(dialog.items[0]))} onClose={() => setDialog(null)} />
      )}
      {dialog && isItemDialog(dialog.action) && "items" in dialog && (
        <ItemDialog action={dialog.action} items={dialog.items} onClose={() => setDialog(null)} onChanged={changed} />
      )}
    </section>
  );
}

function Crumbs({ place, own }: { place: Place; own: boolean }) {
  // A folder someone shares starts its path at what was shared.
  const shared = !own && !place.path[0]?.is_root;
  return (
    <nav class="crumbs" aria-label="Folder path">
      {shared && <Link href="/shared">Shared with me</Link>}
      {place.path.map((p, i) => {
        const name = p.is_root && !own ? "Their files" : folderName(p);
        return i === place.path.length - 1 ? (
          <h2 key={p.id}>{name}</h2>
        ) : (
          <Link key={p.id} href={`/files/${p.id}`}>
            {name}
          </Link>
        );
      })}
    </nav>
  );
}

type ItemAction = "rename" | "move" | "copy" | "share" | "link";
const isItemDialog = (action: string): action is ItemAction => ["rename", "move", "copy", "share", "link"].includes(action);

interface ItemDialogProps {
  action: ItemAction;
  items: Node[];
  onClose: () => void;
  onChanged: () => void;
}

function ItemDialog({ action, items, onClose, onChanged }: ItemDialogProps) {
  switch (action) {
    case "rename":
      return <RenameDialog item={items[0]} onClose={onClose} onChanged={onChanged} />;
    case "move":
    case "copy":
      return <PlaceDialog items={items} action={action} onClose={onClose} onChanged={onChanged} />;
    case "share":
      return <ShareDialog item={items[0]} onClose={onClose} />;
    case "link":
      return <ShareLinkDialog item={items[0]} onClose={onClose} />;
  }
}

// What can be done with all the chosen items at once.
function SelectionBar({ chosen, onAction, onClear }: { chosen: Node[]; onAction: (action: "move" | "copy" | "trash") => void; onClear: () => void }) {
  const every = (capability: string) => chosen.every((item) => can(item, capability));
  return (
    <div class="toolbar selection" role="region" aria-label="Selected items">
      <strong>{chosen.length} selected</strong>
      {every("edit") && (
        <button type="button" class="quiet" onClick={() => onAction("move")}>
          Move
        </button>
      )}
      {every("download") && (
        <button type="button" class="quiet" onClick={() => onAction("copy")}>
          Copy
        </button>
      )}
      {every("download") && (
        <button type="button" class="quiet" onClick={() => downloadAll(chosen)}>
          Download
        </button>
      )}
      {every("delete") && (
        <button type="button" class="quiet" onClick={() => onAction("trash")}>
          Move to trash
        </button>
      )}
      <button type="button" class="quiet" onClick={onClear}>
        Clear selection
      </button>
    </div>
  );
}

// Each item as its own download; a folder comes as a zip.
function downloadAll(items: Node[]) {
  for (const item of items) {
    const link = document.createElement("a");
    link.href = contentUrl(item.id);
    link.download = item.kind === "folder" ? `${item.name}.zip` : item.name;
    link.click();
  }
}

interface ToolbarProps {
  folder: Node;
  onFiles: (files: File[]) => void;
  onCreated: () => void;
}

function Toolbar({ folder, onFiles, onCreated }: ToolbarProps) {
  const [name, setName] = useState("");
  const { busy, error, run } = useRequest();
  async function create() {
    if ((await run(() => filesApi.createFolder(folder.id, name.trim()))).ok) {
      setName("");
      onCreated();
    }
  }
  return (
    <>
      <div class="toolbar">
        <form
          class="inline-form"
          onSubmit={(event) => {
            event.preventDefault();
            create();
          }}
        >
          <input
            aria-label="New folder name"
            placeholder="New folder name"
            value={name}
            required
            onInput={(e) => setName(e.currentTarget.value)}
          />
          <button type="submit" disabled={busy}>
            Create folder
          </button>
        </form>
        <label class="button">
          Upload files
          <input
            type="file"
            multiple
            class="visually-hidden"
            onChange={(e) => {
              onFiles(Array.from(e.currentTarget.files ?? []));
              e.currentTarget.value = "";
            }}
          />
        </label>
        {can(folder, "manage") && <Link href={`/restore/${folder.id}`}>Restore to a point in time</Link>}
      </div>
      <Status text={error} error />
    </>
  );
}

// Dropped folders cannot be read as one file; only the files are taken.
function droppedFiles(data: DataTransfer | null): File[] {
  if (!data) return [];
  const entries = Array.from(data.items ?? []);
  if (entries.length === 0) return Array.from(data.files);
  return entries
    .filter((entry) => entry.kind === "file" && !entry.webkitGetAsEntry()?.isDirectory)
    .map((entry) => entry.getAsFile())
    .filter((file): file is File => file !== null);
}
