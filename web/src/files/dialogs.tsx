// The dialogs of the folder page: rename, move or copy to a chosen folder,
// sharing with a user or group, and what to do with uploads whose names are
// taken.
import { useEffect, useRef, useState } from "preact/hooks";
import { Link } from "../router";
import { Field, Form, Status, useRequest } from "../ui";
import { allChildren, filesApi, type Node, type Share } from "./api";
import { Dialog } from "./dialog";

interface Props {
  item: Node;
  onClose: () => void;
  onChanged: () => void;
}

export function RenameDialog({ item, onClose, onChanged }: Props) {
  const [name, setName] = useState(item.name);
  const { busy, error, run } = useRequest();
  // The name is chosen ready to type over, a file's extension left aside.
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const dot = item.kind === "file" ? item.name.lastIndexOf(".") : -1;
    field.current?.setSelectionRange(0, dot > 0 ? dot : item.name.length);
  }, []);
  async function save() {
    if ((await run(() => filesApi.rename(item.id, name))).ok) {
      onChanged();
      onClose();
    }
  }
  return (
    <Dialog title={`Rename ${item.name}`} onClose={onClose}>
      <Form onSubmit={save}>
        <label for="rename-to">New name</label>
        <input id="rename-to" ref={field} value={name} required onInput={(e) => setName(e.currentTarget.value)} />
        <button type="submit" disabled={busy}>
          Rename
        </button>
      </Form>
      <Status text={error} error />
    </Dialog>
  );
}

// Browses folders from the caller's root and moves or copies the items into
// the one shown, one after another; the first refusal stops the rest.
export function PlaceDialog({ items, action, onClose, onChanged }: Omit<Props, "item"> & { items: Node[]; action: "move" | "copy" }) {
  const [at, setAt] = useState<{ folder: Node; path: Node[]; subfolders: Node[] } | null>(null);
  const { busy, error, run } = useRequest();

  async function open(id = "") {
    const place = await run(() => filesApi.place(id));
    if (!place.ok) return;
    const subfolders = (await allChildren(place.body.node.id)).filter((n) => n.kind === "folder");
    setAt({ folder: place.body.node, path: place.body.path, subfolders });
  }
  useEffect(() => {
    open();
  }, []);

  async function place() {
    if (!at) return;
    const target = at.folder.id;
    for (const item of items) {
      const answer = await run(() => (action === "move" ? filesApi.move(item.id, target) : filesApi.copy(item.id, target)));
      if (!answer.ok) return onChanged();
    }
    onChanged();
    onClose();
  }

  const verb = action === "move" ? "Move" : "Copy";
  const what = items.length === 1 ? items[0].name : `${items.length} items`;
  return (
    <Dialog title={`${verb} ${what}`} onClose={onClose}>
      {at && (
        <>
          <nav class="crumbs" aria-label="Chosen folder">
            {at.path.map((p) => (
              <button key={p.id} type="button" class="link" onClick={() => open(p.id)}>
                {folderName(p)}
              </button>
            ))}
          </nav>
          <ul class="list picker" aria-label="Folders">
            {at.subfolders
              .filter((f) => !items.some((item) => item.id === f.id))
              .map((f) => (
                <li key={f.id}>
                  <button type="button" class="link" onClick={() => open(f.id)}>
                    {f.name}
                  </button>
                </li>
              ))}
          </ul>
          <button type="button" disabled={busy} onClick={place}>
            {verb} into {folderName(at.folder)}
          </button>
        </>
      )}
      <Status text={error} error />
    </Dialog>
  );
}

export function folderName(folder: Node): string {
  return folder.is_root ? "My files" : folder.name;
}

// Capability sets offered when sharing; each grants the ones it implies.
// Full control (manage) is the owner's alone and is never offered.
export const accessLevels = [
  { capabilities: "download", label: "View and download" },
  { capabilities: "download,share", label: "View, download and share" },
  { capabilities: "download,upload", label: "View, download and add files" },
  { capabilities: "edit", label: "Edit" },
  { capabilities: "edit,delete", label: "Edit and delete" },
  { capabilities: "edit,delete,share", label: "Edit, delete and share" },
];

// A share's level in words: the offered level whose capabilities, with what
// they imply, are the ones held.
export function accessLabel(capabilities: string): string {
  const held = new Set(capabilities.split(","));
  const named = accessLevels.find((level) => level.capabilities === capabilities);
  if (named) return named.label;
  if (held.has("manage")) return "Full control";
  const level = [...accessLevels].reverse().find((l) => l.capabilities.split(",").every((c) => held.has(c)));
  return level?.label ?? "View only";
}

export function ShareDialog({ item, onClose }: Omit<Props, "onChanged">) {
  const [toGroup, setToGroup] = useState(false);
  const [who, setWho] = useState("");
  const [capabilities, setCapabilities] = useState(accessLevels[0].capabilities);
  const [shares, setShares] = useState<Share[]>([]);
  const [done, setDone] = useState("");
  const { busy, error, run } = useRequest();

  async function reload() {
    const answer = await filesApi.sharedByMe();
    if (answer.ok) setShares(answer.body.shares.filter((s) => s.node_id === item.id));
  }
  useEffect(() => {
    reload();
  }, []);

  async function share() {
    setDone("");
    const to = toGroup ? { username: "", group_id: who.trim() } : { username: who.trim(), group_id: "" };
    const answer = await run(() => filesApi.share(item.id, to, capabilities));
    if (!answer.ok) return;
    setDone(`Shared with ${answer.body.subject_name || who.trim()}.`);
    setWho("");
    reload();
  }

  async function unshare(id: string) {
    if ((await run(() => filesApi.unshare(id))).ok) reload();
  }

  return (
    <Dialog title={`Share ${item.name}`} onClose={onClose}>
      <Form onSubmit={share}>
        <label for="share-to">Share with</label>
        <select id="share-to" value={toGroup ? "group" : "user"} onChange={(e) => setToGroup(e.currentTarget.value === "group")}>
          <option value="user">A person</option>
          <option value="group">A group</option>
        </select>
        <Field label={toGroup ? "Group id" : "User name or e-mail"} value={who} onValue={setWho} autocapitalize="none" required />
        <label for="share-access">Access</label>
        <select id="share-access" value={capabilities} onChange={(e) => setCapabilities(e.currentTarget.value)}>
          {accessLevels.map((level) => (
            <option key={level.capabilities} value={level.capabilities}>
              {level.label}
            </option>
          ))}
        </select>
        <button type="submit" disabled={busy}>
          Share
        </button>
      </Form>
      <Status text={error || done} error={!!error} />
      <SharesList shares={shares} onRemove={unshare} busy={busy} />
    </Dialog>
  );
}

export function SharesList({ shares, onRemove, busy, withItem }: { shares: Share[]; onRemove: (id: string) => void; busy: boolean; withItem?: boolean }) {
  if (shares.length === 0) return null;
  return (
    <ul class="list" aria-label="Shares">
      {shares.map((s) => (
        <li key={s.id}>
          <span>
            {withItem && (
              <>
                <strong>{s.node_kind === "folder" ? <Link href={`/files/${s.node_id}`}>{s.node_name}</Link> : s.node_name}</strong>
                <br />
              </>
            )}
            {s.subject_type === "group" ? "Group " : ""}
            {s.subject_name || s.subject_id}
            <br />
            <small>{accessLabel(s.capabilities)}</small>
          </span>
          <button type="button" class="quiet" disabled={busy} onClick={() => onRemove(s.id)}>
            Stop sharing
          </button>
        </li>
      ))}
    </ul>
  );
}

export type ClashChoice = "replace" | "keep" | "skip";

// Asked once for a batch of uploads some of whose names the folder holds.
export function ClashDialog({ names, onChoose }: { names: string[]; onChoose: (choice: ClashChoice) => void }) {
  const listed = names.length > 5 ? `${names.slice(0, 5).join(", ")} and ${names.length - 5} more` : names.join(", ");
  return (
    <Dialog title={names.length === 1 ? "A file of this name is here" : `${names.length} files of these names are here`} onClose={() => onChoose("skip")}>
      <p>{listed}</p>
      <div class="actions">
        <button type="button" onClick={() => onChoose("replace")}>
          Replace (keep the old content as a version)
        </button>
        <button type="button" class="quiet" onClick={() => onChoose("keep")}>
          Keep both
        </button>
        <button type="button" class="quiet" onClick={() => onChoose("skip")}>
          Skip
        </button>
      </div>
    </Dialog>
  );
}
