// A folder's items as rows in the order the server sorted them, each with
// the actions the caller's capabilities allow. Rows are drawn only near
// the view; reaching the end of what is loaded asks for the next page.
import { useEffect, useRef } from "preact/hooks";
import { Link } from "../router";
import { can, contentUrl, formatBytes, type Node } from "./api";
import { viewKind } from "./viewer";
import { useVirtualRows } from "./virtual";

export type Action = "open" | "rename" | "move" | "copy" | "share" | "trash";

interface Props {
  items: Node[];
  more: boolean;
  onNeedMore: () => void;
  onAction: (action: Action, item: Node) => void;
}

export function FolderRows({ items, more, onNeedMore, onAction }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const rows = useVirtualRows(items.length, box, 56);
  const drawn = rows.getVirtualItems();
  const lastDrawn = drawn.length ? drawn[drawn.length - 1].index : -1;
  useEffect(() => {
    if (more && lastDrawn >= items.length - 10) onNeedMore();
  }, [more, lastDrawn, items.length]);

  return (
    <div class="rows" ref={box}>
      <ul class="list" aria-label="Folder contents" style={{ height: `${rows.getTotalSize()}px` }}>
        {drawn.map((row) => {
          const item = items[row.index];
          return (
            <li
              key={item.id}
              data-index={row.index}
              ref={rows.measureElement}
              style={{ transform: `translateY(${row.start}px)` }}
            >
              <Row item={item} onAction={onAction} />
            </li>
          );
        })}
      </ul>
      {more && <p class="message">Loading more…</p>}
    </div>
  );
}

// The menu's choices after Open and Download, each shown with the
// capability it needs.
const choices: { action: Action; label: string; needs: string }[] = [
  { action: "rename", label: "Rename", needs: "edit" },
  { action: "move", label: "Move", needs: "edit" },
  { action: "copy", label: "Copy", needs: "download" },
  { action: "share", label: "Share", needs: "share" },
  { action: "trash", label: "Move to trash", needs: "delete" },
];

function Row({ item, onAction }: { item: Node; onAction: Props["onAction"] }) {
  const openable = viewKind(item) !== null;
  const act = (action: Action) => () => onAction(action, item);
  return (
    <>
      <span class="item">
        <span>
          {item.kind === "folder" ? (
            <Link href={`/files/${item.id}`}>{item.name}</Link>
          ) : openable ? (
            <button type="button" class="link" onClick={act("open")}>
              {item.name}
            </button>
          ) : (
            <span>{item.name}</span>
          )}
          <br />
          <small>
            {item.kind === "file" ? `${formatBytes(item.size)} · ` : "Folder · "}
            {new Date(item.updated_at).toLocaleString()}
          </small>
        </span>
      </span>
      <details class="menu">
        <summary>Actions</summary>
        {/* Any choice, the download link too, folds the menu again. */}
        <div class="menu-items" onClick={(e) => e.currentTarget.closest("details")?.removeAttribute("open")}>
          {openable && (
            <button type="button" class="quiet" onClick={act("open")}>
              Open
            </button>
          )}
          {can(item, "download") && (
            <a class="button quiet" href={contentUrl(item.id)} download={item.kind === "folder" ? `${item.name}.zip` : item.name}>
              Download
            </a>
          )}
          {item.kind === "file" && can(item, "download") && (
            <Link class="button quiet" href={`/versions/${item.id}`}>
              Versions
            </Link>
          )}
          {item.kind === "folder" && can(item, "manage") && (
            <Link class="button quiet" href={`/restore/${item.id}`}>
              Restore to a point in time
            </Link>
          )}
          {choices
            .filter((choice) => can(item, choice.needs))
            .map((choice) => (
              <button key={choice.action} type="button" class="quiet" onClick={act(choice.action)}>
                {choice.label}
              </button>
            ))}
        </div>
      </details>
    </>
  );
}
