// For administrators: invitations and, for the owner, open registration.
import { useEffect, useState } from "preact/hooks";
import { call, type User } from "./api";
import { Link } from "./router";
import { Card, Field, Form, Status, useRequest } from "./ui";

interface Invitation {
  id: string;
  email?: string;
  role: string;
  note?: string;
  expires_at: string;
  status: string;
}

interface Created {
  invitation: Invitation;
  link: string;
  emailed: boolean;
}

export function AdminPage({ user }: { user: User }) {
  return (
    <>
      <nav class="subnav" aria-label="Administration">
        <Link href="/admin/users">Users</Link>
        <Link href="/admin/health">Health</Link>
        <Link href="/admin/backups">Backups</Link>
        <Link href="/admin/mail">E-mail</Link>
        <Link href="/admin/jobs">Jobs</Link>
        <Link href="/admin/updates">Updates</Link>
        <Link href="/admin/alerts">Alerts</Link>
        <Link href="/admin/incidents">Incidents</Link>
        <Link href="/admin/access-grants">Access grants</Link>
        <Link href="/admin/security">Security</Link>
        <Link href="/admin/network">Network</Link>
        <Link href="/admin/storage">Storage and quotas</Link>
        <Link href="/admin/links">All links</Link>
      </nav>
      <InvitationsSection owner={user.is_owner} />
      <RegistrationSection owner={user.is_owner} />
      {user.is_owner && <ReopenSetupSection />}
    </>
  );
}

function InvitationsSection({ owner }: { owner: boolean }) {
  const [email, setEmail] = useState("");
  const [role, setRole] = useState("user");
  const [note, setNote] = useState("");
  const [created, setCreated] = useState<Created | null>(null);
  const [invitations, setInvitations] = useState<Invitation[]>([]);
  const { busy, error, run } = useRequest();

  async function reload() {
    const answer = await run(() => call<{ invitations: Invitation[] }>("GET", "/api/v1/admin/invitations"));
    if (answer.ok) setInvitations(answer.body.invitations);
  }
  useEffect(() => {
    reload();
  }, []);

  async function invite() {
    const answer = await run(() => call<Created>("POST", "/api/v1/admin/invitations", { email: email.trim(), role, note }));
    if (!answer.ok) return;
    setCreated(answer.body);
    setEmail("");
    setNote("");
    reload();
  }

  async function revoke(id: string) {
    if ((await run(() => call("DELETE", `/api/v1/admin/invitations/${encodeURIComponent(id)}`))).ok) reload();
  }

  return (
    <Card title="Invitations">
      <Form onSubmit={invite}>
        <Field label="E-mail (optional)" type="email" value={email} onValue={setEmail} />
        <label for="invite-role">Role</label>
        <select id="invite-role" value={role} onChange={(e) => setRole(e.currentTarget.value)}>
          <option value="user">User</option>
          <option value="guest">Guest</option>
          {owner && <option value="admin">Administrator</option>}
        </select>
        <Field label="Note (optional)" maxLength={200} value={note} onValue={setNote} />
        <button type="submit" disabled={busy}>
          Invite
        </button>
      </Form>
      {created && (
        <div class="notice">
          <p>
            {created.emailed ? "The invitation was mailed. " : ""}Pass this link on; it is shown only now and works
            once, for 7 days:
          </p>
          <div class="inline-form">
            <input id="invite-link" readOnly value={created.link} aria-label="Invitation link" onFocus={(e) => e.currentTarget.select()} />
            <CopyButton text={created.link} />
          </div>
        </div>
      )}
      <ul class="list">
        {invitations.map((i) => (
          <li key={i.id}>
            <span>
              <strong>{i.email || "Link without an address"}</strong>
              <br />
              <small>
                {i.role} · {i.status}
                {i.note ? ` · ${i.note}` : ""}
              </small>
            </span>
            {i.status === "pending" && (
              <button type="button" class="quiet" onClick={() => revoke(i.id)}>
                Revoke
              </button>
            )}
          </li>
        ))}
      </ul>
      <Status text={error} error />
    </Card>
  );
}

function CopyButton({ text }: { text: string }) {
  const [copied, setCopied] = useState("");
  async function copy() {
    const done = await navigator.clipboard.writeText(text).then(
      () => true,
      () => false,
    );
    setCopied(done ? "Copied." : "Copying was refused; select the link and copy it.");
  }
  return (
    <>
      <button type="button" class="quiet" onClick={copy}>
        Copy
      </button>
      <Status text={copied} />
    </>
  );
}

function RegistrationSection({ owner }: { owner: boolean }) {
  const [open, setOpen] = useState<boolean | null>(null);
  const { busy, error, run } = useRequest();
  useEffect(() => {
    run(() => call<{ open: boolean }>("GET", "/api/v1/admin/registration")).then((answer) => {
      if (answer.ok) setOpen(answer.body.open);
    });
  }, []);

  async function change(next: boolean) {
    const answer = await run(() => call<{ open: boolean }>("PUT", "/api/v1/admin/registration", { open: next }));
    if (answer.ok) setOpen(answer.body.open);
  }

  if (open === null) return null;
  return (
    <Card title="Open registration">
      <p>{open ? "Anyone who can reach this server may create an account." : "Only invited people can get an account."}</p>
      {owner ? (
        <button type="button" disabled={busy} onClick={() => change(!open)}>
          {open ? "Close registration" : "Open registration"}
        </button>
      ) : (
        <p>
          <small>Only the owner can change this.</small>
        </p>
      )}
      <Status text={error} error />
    </Card>
  );
}

// Reopening marks every step as not done again; the earlier answers, the
// owner, the storage and the backup destination stay.
function ReopenSetupSection() {
  const [reopened, setReopened] = useState(false);
  const { busy, error, run } = useRequest();

  async function reopen() {
    if ((await run(() => call("POST", "/api/v1/setup/reopen"))).ok) setReopened(true);
  }

  return (
    <Card title="Setup wizard">
      {reopened ? (
        <p>
          The setup wizard is open again. <Link href="/setup">Go through the setup</Link>
        </p>
      ) : (
        <>
          <p>Go through the first-run steps again, with the earlier answers filled in.</p>
          <button type="button" disabled={busy} onClick={reopen}>
            Reopen setup
          </button>
        </>
      )}
      <Status text={error} error />
    </Card>
  );
}
