// The owner's side of share links: the "Share link" dialog of a file or
// folder, the lists of links with copy, edit, revoke and access history,
// "My links", and the administrator's "All links".
import { useEffect, useState } from "preact/hooks";
import type { Node } from "../files/api";
import { Dialog } from "../files/dialog";
import { Card, Field, Form, Status, useRequest } from "../ui";
import { capabilityChoices, linksApi, type Access, type LinkFields, type ShareLink } from "./api";

// A datetime-local value as RFC 3339 in UTC, or "" for none.
function expiryOf(local: string): string {
  return local ? new Date(local).toISOString() : "";
}

function whole(text: string): number {
  const n = Number.parseInt(text, 10);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

export function ShareLinkDialog({ item, onClose }: { item: Node; onClose: () => void }) {
  const [links, setLinks] = useState<ShareLink[]>([]);
  const [made, setMade] = useState<ShareLink | null>(null);
  const { error, run } = useRequest();
  async function reload() {
    const answer = await run(() => linksApi.forNode(item.id));
    if (answer.ok) setLinks(answer.body.links);
  }
  useEffect(() => {
    reload();
  }, []);
  return (
    <Dialog title={`Share link for ${item.name}`} onClose={onClose}>
      <NewLinkForm
        item={item}
        onMade={(link) => {
          setMade(link);
          reload();
        }}
      />
      {made?.url && <CopyURL url={made.url} label="New link" />}
      <h3>Links to this {item.kind}</h3>
      <LinkList links={links} onChanged={reload} />
      <Status text={error} error />
    </Dialog>
  );
}

function NewLinkForm({ item, onMade }: { item: Node; onMade: (link: ShareLink) => void }) {
  const [chosen, setChosen] = useState<Set<string>>(new Set(["view", "preview", "play", "download"]));
  const [uploadOnly, setUploadOnly] = useState(false);
  const [password, setPassword] = useState("");
  const [expires, setExpires] = useState("");
  const [maxUses, setMaxUses] = useState("");
  const [maxDownloads, setMaxDownloads] = useState("");
  const [signIn, setSignIn] = useState(false);
  const [recipient, setRecipient] = useState("");
  const [label, setLabel] = useState("");
  const { busy, error, run } = useRequest();
  const folder = item.kind === "folder";

  async function create() {
    const fields: LinkFields = {
      capabilities: capabilitiesOf(chosen, uploadOnly),
      label: label.trim(),
      password,
      require_login: signIn || recipient.trim() !== "",
      recipient_email: recipient.trim(),
      expires_at: expiryOf(expires),
      max_uses: whole(maxUses),
      max_downloads: whole(maxDownloads),
      notify: false,
    };
    const answer = await run(() => linksApi.create(item.id, fields));
    if (!answer.ok) return;
    setPassword("");
    onMade(answer.body);
  }

  return (
    <Form onSubmit={create}>
      <CapabilityChoice folder={folder} chosen={chosen} onChosen={setChosen} uploadOnly={uploadOnly} onUploadOnly={setUploadOnly} />
      <Field label="Password (optional)" type="password" autocomplete="new-password" value={password} onValue={setPassword} />
      <label for="link-expires">Expires (optional)</label>
      <input id="link-expires" type="datetime-local" value={expires} onInput={(e) => setExpires(e.currentTarget.value)} />
      <Field label="Most uses (optional)" inputMode="numeric" value={maxUses} onValue={setMaxUses} />
      <Field label="Most downloads (optional)" inputMode="numeric" value={maxDownloads} onValue={setMaxDownloads} />
      <label class="check">
        <input type="checkbox" checked={signIn} onChange={(e) => setSignIn(e.currentTarget.checked)} /> Visitors must sign in
      </label>
      <Field label="Only for this person (e-mail, optional)" type="email" value={recipient} onValue={setRecipient} />
      <Field label="Label (optional)" value={label} onValue={setLabel} />
      <button type="submit" disabled={busy}>
        Create link
      </button>
      <Status text={error} error />
    </Form>
  );
}

function capabilitiesOf(chosen: Set<string>, uploadOnly: boolean): string {
  return uploadOnly ? "upload" : capabilityChoices.map((c) => c.name).filter((n) => chosen.has(n)).join(",");
}

// What a link's visitors may do: an upload-only folder link, or a set of
// capabilities.
function CapabilityChoice({ folder, chosen, onChosen, uploadOnly, onUploadOnly }: {
  folder: boolean;
  chosen: Set<string>;
  onChosen: (next: Set<string>) => void;
  uploadOnly: boolean;
  onUploadOnly: (on: boolean) => void;
}) {
  function toggle(name: string) {
    const next = new Set(chosen);
    if (next.has(name)) next.delete(name);
    else next.add(name);
    onChosen(next);
  }
  return (
    <>
      {folder && (
        <label class="check">
          <input type="checkbox" checked={uploadOnly} onChange={(e) => onUploadOnly(e.currentTarget.checked)} /> Upload only
          (visitors can add files but see nothing)
        </label>
      )}
      {!uploadOnly && (
        <fieldset>
          <legend>Visitors may</legend>
          {capabilityChoices
            .filter((c) => folder || c.name !== "upload")
            .map((c) => (
              <label key={c.name} class="check">
                <input type="checkbox" checked={chosen.has(c.name)} onChange={() => toggle(c.name)} /> {c.label}
              </label>
            ))}
        </fieldset>
      )}
    </>
  );
}

function CopyURL({ url, label }: { url: string; label: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <div class="copy">
      <input readOnly aria-label={label} value={url} onFocus={(e) => e.currentTarget.select()} />
      <button
        type="button"
        class="quiet"
        onClick={() => navigator.clipboard?.writeText(url).then(() => setCopied(true), () => setCopied(false))}
      >
        {copied ? "Copied" : "Copy link"}
      </button>
    </div>
  );
}

function limits(link: ShareLink): string {
  const parts = [`${link.use_count}${link.max_uses ? ` of ${link.max_uses}` : ""} uses`];
  parts.push(`${link.download_count}${link.max_downloads ? ` of ${link.max_downloads}` : ""} downloads`);
  if (link.expires_at) parts.push(`expires ${new Date(link.expires_at).toLocaleString()}`);
  if (link.has_password) parts.push("password");
  if (link.recipient_email) parts.push(`for ${link.recipient_email}`);
  else if (link.require_login) parts.push("sign-in");
  return parts.join(" · ");
}

// Links with their state and limits; `admin` adds the creator and the
// failed attempts.
export function LinkList({ links, onChanged, admin }: { links: ShareLink[]; onChanged: () => void; admin?: boolean }) {
  if (links.length === 0) return <p class="empty">No links.</p>;
  return (
    <ul class="list stacked" aria-label="Share links">
      {links.map((link) => (
        <LinkRow key={link.id} link={link} onChanged={onChanged} admin={admin} />
      ))}
    </ul>
  );
}

function LinkRow({ link, onChanged, admin }: { link: ShareLink; onChanged: () => void; admin?: boolean }) {
  const [editing, setEditing] = useState(false);
  const [history, setHistory] = useState<Access[] | null>(null);
  const { busy, error, run } = useRequest();
  async function revoke() {
    if ((await run(() => linksApi.revoke(link.id))).ok) onChanged();
  }
  async function toggleHistory() {
    if (history) return setHistory(null);
    const answer = await run(() => linksApi.history(link.id));
    if (answer.ok) setHistory(answer.body.access);
  }
  return (
    <li class="item" aria-label={link.label || link.node_name}>
      <span class="item-text">
        <strong>{link.label || link.node_name}</strong> <span class={link.state === "active" ? "badge ok" : "badge"}>{link.state}</span>
        <br />
        <small>
          {link.node_name} · {link.capabilities} · {limits(link)}
          {admin && ` · by ${link.created_by_name} · ${link.failed_attempts ?? 0} failed attempts`}
        </small>
        {link.url && link.state === "active" && <CopyURL url={link.url} label={`Link to ${link.node_name}`} />}
        {editing && (
          <EditLinkForm
            link={link}
            onDone={() => {
              setEditing(false);
              onChanged();
            }}
          />
        )}
        {history && <AccessList rows={history} />}
        <Status text={error} error />
      </span>
      <span class="actions">
        {link.state !== "revoked" && (
          <button type="button" class="quiet" onClick={() => setEditing(!editing)}>
            Edit
          </button>
        )}
        <button type="button" class="quiet" onClick={toggleHistory}>
          {history ? "Hide history" : "Access history"}
        </button>
        {link.state !== "revoked" && (
          <button type="button" class="quiet" disabled={busy} onClick={revoke}>
            Revoke
          </button>
        )}
      </span>
    </li>
  );
}

// Only what is filled in is sent; empty fields keep what the link has.
function EditLinkForm({ link, onDone }: { link: ShareLink; onDone: () => void }) {
  const [label, setLabel] = useState(link.label ?? "");
  const [password, setPassword] = useState("");
  const [removePassword, setRemovePassword] = useState(false);
  const [expires, setExpires] = useState("");
  const [noExpiry, setNoExpiry] = useState(false);
  const [maxUses, setMaxUses] = useState(String(link.max_uses || ""));
  const [maxDownloads, setMaxDownloads] = useState(String(link.max_downloads || ""));
  const [chosen, setChosen] = useState(new Set(link.capabilities.split(",")));
  const [uploadOnly, setUploadOnly] = useState(link.upload_only);
  const [signIn, setSignIn] = useState(link.require_login);
  const [notify, setNotify] = useState(link.notify);
  const { busy, error, run } = useRequest();
  async function save() {
    const change: Parameters<typeof linksApi.update>[1] = {
      label: label.trim(),
      max_uses: whole(maxUses),
      max_downloads: whole(maxDownloads),
      require_login: signIn,
      notify,
    };
    const capabilities = capabilitiesOf(chosen, uploadOnly);
    if (capabilities !== link.capabilities) change.capabilities = capabilities;
    if (removePassword) change.password = "";
    else if (password) change.password = password;
    if (noExpiry) change.expires_at = "";
    else if (expires) change.expires_at = expiryOf(expires);
    if ((await run(() => linksApi.update(link.id, change))).ok) onDone();
  }
  return (
    <Form onSubmit={save}>
      <Field label="Label" value={label} onValue={setLabel} />
      <Field label="New password" type="password" autocomplete="new-password" value={password} onValue={setPassword} />
      {link.has_password && (
        <label class="check">
          <input type="checkbox" checked={removePassword} onChange={(e) => setRemovePassword(e.currentTarget.checked)} /> Remove
          the password
        </label>
      )}
      <label for={`expires-${link.id}`}>New expiry</label>
      <input id={`expires-${link.id}`} type="datetime-local" value={expires} onInput={(e) => setExpires(e.currentTarget.value)} />
      {link.expires_at && (
        <label class="check">
          <input type="checkbox" checked={noExpiry} onChange={(e) => setNoExpiry(e.currentTarget.checked)} /> Never expires
        </label>
      )}
      <Field label="Most uses" inputMode="numeric" value={maxUses} onValue={setMaxUses} />
      <Field label="Most downloads" inputMode="numeric" value={maxDownloads} onValue={setMaxDownloads} />
      <CapabilityChoice
        folder={link.node_kind === "folder"}
        chosen={chosen}
        onChosen={setChosen}
        uploadOnly={uploadOnly}
        onUploadOnly={setUploadOnly}
      />
      <label class="check">
        <input type="checkbox" checked={signIn} disabled={!!link.recipient_email} onChange={(e) => setSignIn(e.currentTarget.checked)} />{" "}
        Visitors must sign in
      </label>
      <label class="check">
        <input type="checkbox" checked={notify} onChange={(e) => setNotify(e.currentTarget.checked)} /> Tell me when it is used
      </label>
      <button type="submit" disabled={busy}>
        Save
      </button>
      <Status text={error} error />
    </Form>
  );
}

const actionWords: Record<string, string> = {
  open: "Opened",
  unlock: "Unlocked",
  unlock_failed: "Wrong password",
  list: "Browsed",
  download: "Downloaded",
  preview: "Previewed",
  stream: "Played",
  upload: "Uploaded",
  denied: "Refused",
};

function AccessList({ rows }: { rows: Access[] }) {
  if (rows.length === 0) return <p class="empty">Nobody has used this link yet.</p>;
  return (
    <table class="rows" aria-label="Access history">
      <thead>
        <tr>
          <th>When</th>
          <th>What</th>
          <th>From</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((row, i) => (
          <tr key={i}>
            <td>{new Date(row.time).toLocaleString()}</td>
            <td>
              {actionWords[row.action] ?? row.action}
              {row.detail ? ` (${row.detail})` : ""}
            </td>
            <td>{row.ip ?? ""}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function MyLinksPage() {
  const [links, setLinks] = useState<ShareLink[] | null>(null);
  const { error, run } = useRequest();
  async function reload() {
    const answer = await run(() => linksApi.mine());
    if (answer.ok) setLinks(answer.body.links);
  }
  useEffect(() => {
    reload();
  }, []);
  return (
    <Card title="My links" wide>
      {links && <LinkList links={links} onChanged={reload} />}
      <Status text={error} error />
    </Card>
  );
}

const states = [
  { value: "", label: "All" },
  { value: "active", label: "Active" },
  { value: "expired", label: "Expired" },
  { value: "revoked", label: "Revoked" },
  { value: "exhausted", label: "Used up" },
];

export function AllLinksPage() {
  const [state, setState] = useState("");
  const [links, setLinks] = useState<ShareLink[] | null>(null);
  const { error, run } = useRequest();
  async function reload() {
    const answer = await run(() => linksApi.all(state));
    if (answer.ok) setLinks(answer.body.links);
  }
  useEffect(() => {
    reload();
  }, [state]);
  return (
    <Card title="All links" wide>
      <label for="link-state">Show</label>
      <select id="link-state" value={state} onChange={(e) => setState(e.currentTarget.value)}>
        {states.map((s) => (
          <option key={s.value} value={s.value}>
            {s.label}
          </option>
        ))}
      </select>
      {links && <LinkList links={links} onChanged={reload} admin />}
      <Status text={error} error />
    </Card>
  );
}
