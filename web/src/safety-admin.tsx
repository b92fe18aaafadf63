// For administrators: every user's incidents, and time-limited read access
// to a user's files, granted with a reason and the password and mailed to
// the user.
import { useEffect, useState } from "preact/hooks";
import { call, type User } from "./api";
import { navigate } from "./router";
import { grantState, IncidentSummary, when, type AccessGrant, type Incident } from "./safety";
import { Card, Field, Form, Status, useRequest } from "./ui";

export function AdminIncidentsPage() {
  const [openOnly, setOpenOnly] = useState(false);
  const [incidents, setIncidents] = useState<Incident[]>([]);
  const { error, run } = useRequest();

  useEffect(() => {
    const path = openOnly ? "/api/v1/admin/incidents?open=1" : "/api/v1/admin/incidents";
    run(() => call<{ incidents: Incident[] }>("GET", path)).then((answer) => {
      if (answer.ok) setIncidents(answer.body.incidents);
    });
  }, [openOnly]);

  return (
    <Card title="Incidents">
      <label class="check">
        <input type="checkbox" checked={openOnly} onChange={(e) => setOpenOnly(e.currentTarget.checked)} />
        Paused sessions not yet confirmed or blocked
      </label>
      {incidents.length === 0 && !error && <p>No incidents.</p>}
      <ul class="list" id="admin-incidents">
        {incidents.map((incident) => (
          <li key={incident.id}>
            <IncidentSummary incident={incident} showUser />
          </li>
        ))}
      </ul>
      <Status text={error} error />
    </Card>
  );
}

export function AccessGrantsPage() {
  const [users, setUsers] = useState<User[]>([]);
  const [grants, setGrants] = useState<AccessGrant[]>([]);
  const [userId, setUserId] = useState("");
  const [nodeId, setNodeId] = useState("");
  const [reason, setReason] = useState("");
  const [password, setPassword] = useState("");
  const [notice, setNotice] = useState("");
  const { busy, error, run } = useRequest();

  async function reload() {
    const answer = await run(() => call<{ grants: AccessGrant[] }>("GET", "/api/v1/admin/access-grants"));
    if (answer.ok) setGrants(answer.body.grants);
  }
  useEffect(() => {
    call<{ users: User[] }>("GET", "/api/v1/admin/users").then((answer) => {
      if (answer.ok) setUsers(answer.body.users);
    });
    reload();
  }, []);

  async function grant() {
    setNotice("");
    const answer = await run(() =>
      call<AccessGrant>("POST", "/api/v1/admin/access-grants", {
        user_id: userId,
        node_id: nodeId.trim(),
        reason,
        password,
      }),
    );
    setPassword("");
    if (!answer.ok) return;
    setReason("");
    setNodeId("");
    setNotice(`Read access granted until ${when(answer.body.expires_at)}. The user is told by mail when mail is set up.`);
    reload();
  }

  // The grant opens the user's files read-only in the ordinary folder pages.
  async function browse(g: AccessGrant) {
    if (g.node_id) return navigate(`/files/${g.node_id}`);
    const root = await run(() => call<{ root_id: string }>("GET", `/api/v1/admin/users/${encodeURIComponent(g.user_id)}/root`));
    if (root.ok) navigate(`/files/${root.body.root_id}`);
  }

  async function revoke(id: string) {
    setNotice("");
    if ((await run(() => call("DELETE", `/api/v1/admin/access-grants/${encodeURIComponent(id)}`))).ok) reload();
  }

  return (
    <Card title="Access grants">
      <p>Read access to a user's files for one hour. The user sees it in their activity.</p>
      <Form onSubmit={grant}>
        <label for="grant-user">User</label>
        <select id="grant-user" required value={userId} onChange={(e) => setUserId(e.currentTarget.value)}>
          <option value="">Choose a user</option>
          {users.map((u) => (
            <option key={u.id} value={u.id}>
              {u.display_name || u.username}
            </option>
          ))}
        </select>
        <Field label="Folder id (optional; empty for all files)" value={nodeId} onValue={setNodeId} />
        <Field label="Reason" required maxLength={500} value={reason} onValue={setReason} />
        <Field
          label="Your password"
          type="password"
          autocomplete="current-password"
          required
          value={password}
          onValue={setPassword}
        />
        <button type="submit" disabled={busy}>
          Grant access
        </button>
      </Form>
      <ul class="list" id="access-grants">
        {grants.map((g) => (
          <li key={g.id}>
            <span>
              <strong>
                {g.admin_name ?? g.admin_id} → {g.user_name ?? g.user_id}
              </strong>
              : {g.reason}
              <br />
              <small>
                {when(g.created_at)} · {g.node_id ? `folder ${g.node_id}` : "all files"} · {grantState(g)} · used{" "}
                {g.uses} times
              </small>
            </span>
            {!g.revoked && new Date(g.expires_at) > new Date() && (
              <span class="actions">
                <button type="button" class="quiet" onClick={() => browse(g)}>
                  Browse files
                </button>
                <button type="button" class="quiet" onClick={() => revoke(g.id)}>
                  Revoke
                </button>
              </span>
            )}
          </li>
        ))}
      </ul>
      <Status text={error || notice} error={!!error} />
    </Card>
  );
}
