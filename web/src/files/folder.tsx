// One folder: where it sits, what it holds, and everything done with it.
import { useEffect, useRef, useState } from "preact/hooks";
import { Link } from "../router";
import { Status, useRequest } from "../ui";
import { can, filesApi, type Node, type Place, type SortKey } from "./api";
import { folderName, PlaceDialog, RenameDialog, ShareDialog } from "./dialogs";
import { FolderRows, type Action } from "./rows";
import { UploadList, useUploads } from "./uploads";
import { UsageLine } from "./usage";
import { Viewer } from "./viewer";

// An empty id is the caller's root.
export function FolderPage({ id }: { id: string }) {
  const [place, setPlace] = useState<Place | null>(null);
  const [items, setItems] = useState<Node[]>([]);
  const [cursor, setCursor] = useState("");
  const [sort, setSort] = useState<SortKey>("name");
  const [desc, setDesc] = useState(false);
  const [dialog, setDialog] = useState<{ action: Action; item: Node } | null>(null);
  const [changes, setChanges] = useState(0);
  const { busy, error, run } = useRequest();
  // Pages of a folder the user has already left are dropped.
  const listing = useRef(0);
  const loadingMore = useRef(false);

  const uploads = useUploads(() => changed());
  function changed() {
    setChanges((n) => n + 1);
  }

  useEffect(() => {
    setPlace(null);
    setItems([]);
    setCursor("");
    run(() => filesApi.place(id)).then((answer) => answer.ok && setPlace(answer.body));
  }, [id]);

  useEffect(() => {
    if (!place) return;
    const generation = ++listing.current;
    run(() => filesApi.children(place.node.id, sort, desc)).then((page) => {
      if (generation !== listing.current || !page.ok) return;
      setItems(page.body.items);
      setCursor(page.body.next_cursor);
    });
  }, [place, sort, desc, changes]);

  async function loadMore() {
    if (!place || !cursor || loadingMore.current) return;
    loadingMore.current = true;
    const generation = listing.current;
    const page = await run(() => filesApi.children(place.node.id, sort, desc, cursor));
    loadingMore.current = false;
    if (generation !== listing.current || !page.ok) return;
    setItems((all) => [...all, ...page.body.items]);
    setCursor(page.body.next_cursor);
  }

  async function act(action: Action, item: Node) {
    if (action !== "trash") return setDialog({ action, item });
    if ((await run(() => filesApi.trash(item.id))).ok) changed();
  }

  if (!place) return <Status text={error} error />;
  const folder = place.node;
  return (
    <section
      class="card wide"
      onDragOver={(event) => {
        event.preventDefault();
        event.currentTarget.classList.add("dropping");
      }}
      onDragLeave={(event) => event.currentTarget.classList.remove("dropping")}
      onDrop={(event) => {
        event.preventDefault();
        event.currentTarget.classList.remove("dropping");
        uploads.add(droppedFiles(event.dataTransfer), folder.id);
      }}
    >
      <nav class="crumbs" aria-label="Folder path">
        {place.path.map((p, i) =>
          i === place.path.length - 1 ? (
            <h2 key={p.id}>{folderName(p)}</h2>
          ) : (
            <Link key={p.id} href={`/files/${p.id}`}>
              {folderName(p)}
            </Link>
          ),
        )}
      </nav>
      <UsageLine refresh={changes} />
      <Toolbar
        folder={folder}
        sort={sort}
        desc={desc}
        onSort={(key, descending) => {
          setSort(key);
          setDesc(descending);
        }}
        onFiles={(files) => uploads.add(files, folder.id)}
        onCreated={changed}
      />
      <UploadList uploads={uploads} />
      {items.length === 0 && !busy ? (
        <p class="empty">This folder is empty. Drop files here or use Upload files.</p>
      ) : (
        <FolderRows items={items} more={cursor !== ""} onNeedMore={loadMore} onAction={act} />
      )}
      <Status text={error} error />
      {dialog && <ItemDialog {...dialog} onClose={() => setDialog(null)} onChanged={changed} />}
    </section>
  );
}

function ItemDialog({ action, item, onClose, onChanged }: { action: Action; item: Node; onClose: () => void; onChanged: () => void }) {
  switch (action) {
    case "open":
      return <Viewer item={item} onClose={onClose} />;
    case "rename":
      return <RenameDialog item={item} onClose={onClose} onChanged={onChanged} />;
    case "move":
    case "copy":
      return <PlaceDialog item={item} action={action} onClose={onClose} onChanged={onChanged} />;
    case "share":
      return <ShareDialog item={item} onClose={onClose} />;
    case "trash":
      return null;
  }
}

interface ToolbarProps {
  folder: Node;
  sort: SortKey;
  desc: boolean;
  onSort: (sort: SortKey, desc: boolean) => void;
  onFiles: (files: File[]) => void;
  onCreated: () => void;
}

const sortings: { value: string; label: string }[] = [
  { value: "name:asc", label: "Name, A to Z" },
  { value: "name:desc", label: "Name, Z to A" },
  { value: "updated:desc", label: "Newest first" },
  { value: "updated:asc", label: "Oldest first" },
  { value: "size:desc", label: "Largest first" },
  { value: "size:asc", label: "Smallest first" },
];

function Toolbar({ folder, sort, desc, onSort, onFiles, onCreated }: ToolbarProps) {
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
        <select
          aria-label="Sort by"
          value={`${sort}:${desc ? "desc" : "asc"}`}
          onChange={(e) => {
            const [key, order] = e.currentTarget.value.split(":");
            onSort(key as SortKey, order === "desc");
          }}
        >
          {sortings.map((s) => (
            <option key={s.value} value={s.value}>
              {s.label}
            </option>
          ))}
        </select>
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
