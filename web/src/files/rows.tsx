// A folder's items as rows in the order the server sorted them, under
// column headers that sort. Rows are drawn only near the view; reaching the
// end of what is loaded asks for the next page. Each row can be selected,
// and its actions (those the caller's capabilities allow) float in a menu
// from its button or a right-click. Arrow keys move between rows, Enter
// opens, Delete trashes and F2 renames.
import { ChevronDown, ChevronUp, Ellipsis } from "lucide-preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { Link } from "../router";
import { can, contentUrl, formatBytes, type Node, type SortKey } from "./api";
import { isDocument, isMedia } from "../media/api";
import { ItemPicture } from "../media/thumb";
import { FloatingMenu, type MenuPlace } from "./menu";
import { viewKind } from "./viewer";
import { useVirtualRows } from "./virtual";

export type Action = "open" | "rename" | "move" | "copy" | "share" | "link" | "trash" | "version";

export interface Sorting {
  sort: SortKey;
  desc: boolean;
}

export interface Selection {
  ids: Set<string>;
  toggle: (index: number, range: boolean) => void;
  all: (on: boolean) => void;
}

interface Props {
  items: Node[];
  more: boolean;
  sorting: Sorting;
  selection: Selection;
  onSort: (sorting: Sorting) => void;
  onNeedMore: () => void;
  onAction: (action: Action, item: Node) => void;
}

const rowHeight = 52;

export function FolderRows({ items, more, sorting, selection, onSort, onNeedMore, onAction }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const rows = useVirtualRows(items.length, box, rowHeight);
  const [menu, setMenu] = useState<{ item: Node; at: MenuPlace } | null>(null);
  const drawn = rows.getVirtualItems();
  const lastDrawn = drawn.length ? drawn[drawn.length - 1].index : -1;
  useEffect(() => {
    if (more && lastDrawn >= items.length - 10) onNeedMore();
  }, [more, lastDrawn, items.length]);

  // The focus moves to a row's name; a row out of view is drawn first.
  function focusRow(index: number) {
    if (index < 0 || index >= items.length) return;
    rows.scrollToIndex(index);
    requestAnimationFrame(() =>
      box.current?.querySelector<HTMLElement>(`li[data-index="${index}"] .name`)?.focus(),
    );
  }

  function keys(event: KeyboardEvent) {
    const row = (event.target as HTMLElement).closest<HTMLElement>("li[data-index]");
    if (!row || (event.target as HTMLElement).closest(".floating-menu")) return;
    const index = Number(row.dataset.index);
    const item = items[index];
    const moves: Record<string, number> = { ArrowDown: 1, ArrowUp: -1 };
    if (event.key in moves) focusRow(index + moves[event.key]);
    else if (event.key === "Delete" && can(item, "delete")) onAction("trash", item);
    else if (event.key === "F2" && can(item, "edit")) onAction("rename", item);
    else return;
    event.preventDefault();
  }

  const allSelected = items.length > 0 && items.every((item) => selection.ids.has(item.id));
  return (
    <div class="table" onKeyDown={keys}>
      <div class="row head">
        <input
          type="checkbox"
          aria-label="Select all"
          checked={allSelected}
          onChange={(e) => selection.all(e.currentTarget.checked)}
        />
        <SortButton label="Name" value="name" sorting={sorting} onSort={onSort} />
        <SortButton label="Size" value="size" sorting={sorting} onSort={onSort} />
        <SortButton label="Modified" value="updated" sorting={sorting} onSort={onSort} />
        <span class="visually-hidden">Actions</span>
      </div>
      <div class="rows" ref={box}>
        <ul class="list" aria-label="Folder contents" style={{ height: `${rows.getTotalSize()}px` }}>
          {drawn.map((drawnRow) => {
            const item = items[drawnRow.index];
            return (
              <li
                key={item.id}
                data-index={drawnRow.index}
                ref={rows.measureElement}
                class={selection.ids.has(item.id) ? "row selected" : "row"}
                style={{ transform: `translateY(${drawnRow.start}px)` }}
                onContextMenu={(event) => {
                  event.preventDefault();
                  setMenu({ item, at: { x: event.clientX, y: event.clientY } });
                }}
              >
                <Row
                  item={item}
                  selected={selection.ids.has(item.id)}
                  onSelect={(range) => selection.toggle(drawnRow.index, range)}
                  onAction={onAction}
                  onMenu={(at) => setMenu({ item, at })}
                />
              </li>
            );
          })}
        </ul>
        {more && <p class="message">Loading more…</p>}
      </div>
      {menu && (
        <FloatingMenu at={menu.at} label={`Actions for ${menu.item.name}`} onClose={() => setMenu(null)}>
          <MenuChoices item={menu.item} onAction={onAction} />
        </FloatingMenu>
      )}
    </div>
  );
}

function SortButton({ label, value, sorting, onSort }: { label: string; value: SortKey; sorting: Sorting; onSort: Props["onSort"] }) {
  const active = sorting.sort === value;
  const Arrow = sorting.desc ? ChevronDown : ChevronUp;
  return (
    <button
      type="button"
      class={`sort ${value}`}
      aria-label={`Sort by ${label.toLowerCase()}${active ? (sorting.desc ? ", descending" : ", ascending") : ""}`}
      aria-pressed={active}
      onClick={() => onSort({ sort: value, desc: active ? !sorting.desc : value !== "name" })}
    >
      {label}
      {active && <Arrow size={16} aria-hidden="true" />}
    </button>
  );
}

interface RowProps {
  item: Node;
  selected: boolean;
  onSelect: (range: boolean) => void;
  onAction: Props["onAction"];
  onMenu: (at: MenuPlace) => void;
}

function Row({ item, selected, onSelect, onAction, onMenu }: RowProps) {
  const when = new Date(item.updated_at).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
  return (
    <>
      <input
        type="checkbox"
        aria-label={`Select ${item.name}`}
        checked={selected}
        onClick={(e) => onSelect(e.shiftKey)}
      />
      <span class="item">
        <ItemPicture item={item} />
        <span class="item-text">
          <ItemName item={item} onOpen={() => onAction("open", item)} />
          <small class="meta">
            {item.kind === "file" ? `${formatBytes(item.size)} · ` : "Folder · "}
            {when}
          </small>
        </span>
      </span>
      <span class="size">{item.kind === "file" ? formatBytes(item.size) : ""}</span>
      <span class="modified">{when}</span>
      <button
        type="button"
        class="quiet icon"
        aria-label={`Actions for ${item.name}`}
        aria-haspopup="menu"
        onClick={(e) => {
          const box = e.currentTarget.getBoundingClientRect();
          onMenu({ x: box.right - 200, y: box.bottom + 4 });
        }}
      >
        <Ellipsis aria-hidden="true" />
      </button>
    </>
  );
}

function ItemName({ item, onOpen }: { item: Node; onOpen: () => void }) {
  if (item.kind === "folder") {
    return (
      <Link class="name" href={`/files/${item.id}`}>
        {item.name}
      </Link>
    );
  }
  if (isMedia(item) && can(item, "play")) {
    return (
      <Link class="name" href={`/play/${item.id}`}>
        {item.name}
      </Link>
    );
  }
  if (isDocument(item) && can(item, "preview")) {
    return (
      <Link class="name" href={`/document/${item.id}`}>
        {item.name}
      </Link>
    );
  }
  if (viewKind(item)) {
    return (
      <button type="button" class="link name" onClick={onOpen}>
        {item.name}
      </button>
    );
  }
  return (
    <span class="name" tabIndex={0}>
      {item.name}
    </span>
  );
}

// The menu's choices after Open and Download, each shown with the
// capability it needs.
const choices: { action: Action; label: string; needs: string; kind?: "file" }[] = [
  { action: "version", label: "Upload a new version", needs: "edit", kind: "file" },
  { action: "rename", label: "Rename", needs: "edit" },
  { action: "move", label: "Move", needs: "edit" },
  { action: "copy", label: "Copy", needs: "download" },
  { action: "share", label: "Share", needs: "share" },
  { action: "link", label: "Share link", needs: "share" },
  { action: "trash", label: "Move to trash", needs: "delete" },
];

function MenuChoices({ item, onAction }: { item: Node; onAction: Props["onAction"] }) {
  return (
    <>
      {viewKind(item) && (
        <button type="button" role="menuitem" onClick={() => onAction("open", item)}>
          Open
        </button>
      )}
      {can(item, "download") && (
        <a role="menuitem" href={contentUrl(item.id)} download={item.kind === "folder" ? `${item.name}.zip` : item.name}>
          Download
        </a>
      )}
      {item.kind === "file" && can(item, "download") && (
        <Link role="menuitem" href={`/versions/${item.id}`}>
          Versions
        </Link>
      )}
      {item.kind === "folder" && can(item, "manage") && (
        <Link role="menuitem" href={`/restore/${item.id}`}>
          Restore to a point in time
        </Link>
      )}
      {choices
        .filter((choice) => can(item, choice.needs) && (!choice.kind || choice.kind === item.kind))
        .map((choice) => (
          <button key={choice.action} type="button" role="menuitem" onClick={() => onAction(choice.action, item)}>
            {choice.label}
          </button>
        ))}
    </>
  );
}
