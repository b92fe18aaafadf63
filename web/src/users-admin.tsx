// For administrators: every account with what its files take, and a new
// account made directly with a first password.
import { useEffect, useState } from "preact/hooks";
import { call, type User } from "./api";
import { formatBytes } from "./files/api";
import { Card, Field, Form, Status, useRequest } from "./ui";

interface Listed extends User {
  status: string;
  usage: { bytes: number; files: number; limit_bytes: number };
}

export function UsersPage() {
  const [users, setUsers] = useState<Listed[]>([]);
  const { error, run } = useRequest();
  async function reload() {
    const answer = await run(() => call<{ users: Listed[] }>("GET", "/api/v1/admin/users"));
    if (answer.ok) setUsers(answer.body.users);
  }
  useEffect(() => {
    reload();
  }, []);
  return (
    <>
      <Card title="Users" wide>
        <ul class="list" id="users" aria-label="Users">
          {users.map((u) => (
            <li key={u.id}>
              <span>
                <strong>{u.display_name || u.username}</strong> ({u.username})
                <br />
                <small>
                  {u.is_owner ? "owner" : u.roles.join(", ")} · {u.status}
                </small>
              </span>
              <small>
                {formatBytes(u.usage.bytes)}
                {u.usage.limit_bytes > 0 ? ` of ${formatBytes(u.usage.limit_bytes)}` : ""} · {u.usage.files}{" "}
                {u.usage.files === 1 ? "file" : "files"}
              </small>
            </li>
          ))}
        </ul>
        <Status text={error} error />
      </Card>
      <NewUser onMade={reload} />
    </>
  );
}

function NewUser({ onMade }: { onMade: () => void }) {
  const [username, setUsername] = useState("");
  const [displayName, setDisplayName] = useState("");
  const [password, setPassword] = useState("");
  const [done, setDone] = useState("");
  const { busy, error, run } = useRequest();
  async function make() {
    setDone("");
    const body = { username: username.trim(), display_name: displayName.trim(), password };
    const answer = await run(() => call<{ user: User }>("POST", "/api/v1/admin/users", body));
    if (!answer.ok) return;
    setDone(`The account ${body.username} is ready.`);
    setUsername("");
    setDisplayName("");
    setPassword("");
    onMade();
  }
  return (
    <Card title="New user">
      <Form onSubmit={make}>
        <Field label="User name" value={username} onValue={setUsername} autocapitalize="none" required />
        <Field label="Display name" value={displayName} onValue={setDisplayName} />
        <Field label="First password" type="password" autocomplete="new-password" value={password} onValue={setPassword} required />
        <small>At least 12 characters, not a common one.</small>
        <button type="submit" disabled={busy}>
          Create the account
        </button>
      </Form>
      <Status text={error || done} error={!!error} />
    </Card>
  );
}
