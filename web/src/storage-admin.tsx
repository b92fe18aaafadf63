// For administrators: the storage volumes with a health check on every
// visit, adding a volume, and each user's quota.
import { useEffect, useState } from "preact/hooks";
import { formatBytes as bytes } from "./files/api";
import { call, type Answer, type User } from "./api";
import { when } from "./safety";
import { Card, Field, Form, Status, useRequest, wholeNumber } from "./ui";

export interface Volume {
  id: string;
  label: string;
  root_path: string;
  state: string;
  capacity_bytes: number;
  allocation_cap_bytes: number;
  used_bytes: number;
  free_bytes: number;
  health: string;
  health_detail?: string;
  last_check_at?: string;
  free_on_device_bytes: number;
}

export interface Candidate {
  mount_point: string;
  filesystem?: string;
  capacity_bytes: number;
  free_bytes: number;
  system: boolean;
}

interface Usage {
  bytes: number;
  files: number;
  limit_bytes: number;
}

type AdminUser = User & { status: string; usage?: Usage };

const gb = 1000 * 1000 * 1000;

function gbToBytes(text: string): number | string {
  const n = Number(text);
  return Number.isFinite(n) ? Math.round(n * gb) : text;
}

export function StoragePage() {
  return (
    <>
      <VolumesSection />
      <QuotasSection />
    </>
  );
}

function VolumesSection() {
  const [volumes, setVolumes] = useState<Volume[]>([]);
  const [candidates, setCandidates] = useState<Candidate[]>([]);
  const { error, run } = useRequest();

  async function reload() {
    const answer = await run(() => call<{ volumes: Volume[] }>("GET", "/api/v1/admin/storage/volumes"));
    if (answer.ok) setVolumes(answer.body.volumes);
  }
  useEffect(() => {
    reload();
    call<{ candidates: Candidate[] }>("GET", "/api/v1/admin/storage/candidates").then((answer) => {
      if (answer.ok) setCandidates(answer.body.candidates);
    });
  }, []);

  return (
    <Card title="Storage volumes">
      {volumes.length === 0 && !error && <p>No volume yet.</p>}
      <ul class="list" id="volumes">
        {volumes.map((v) => (
          <li key={v.id}>
            <span>
              <strong>{v.label || v.root_path}</strong> <small>{v.root_path}</small>
              <br />
              <small>
                {v.state} · health {v.health}
                {v.health_detail ? ` (${v.health_detail})` : ""} · {bytes(v.used_bytes)} used of{" "}
                {bytes(v.allocation_cap_bytes)} · {bytes(v.free_on_device_bytes)} free on the drive
                {v.last_check_at ? ` · checked ${when(v.last_check_at)}` : ""}
              </small>
            </span>
          </li>
        ))}
      </ul>
      <Status text={error} error />
      <AddVolumeForm candidates={candidates} onAdded={reload} />
    </Card>
  );
}

export interface VolumeInput {
  path: string;
  label: string;
  allocation_gib: number | string;
  allow_system_drive: boolean;
}

const addAsAdministrator = (input: VolumeInput) => call("POST", "/api/v1/admin/storage/volumes", input);

// `add` sends the volume; the setup wizard sends it through its own route.
export function AddVolumeForm(props: {
  candidates: Candidate[];
  onAdded: () => void;
  add?: (input: VolumeInput) => Promise<Answer<unknown>>;
}) {
  const { candidates, onAdded, add: send = addAsAdministrator } = props;
  const [path, setPath] = useState("");
  const [label, setLabel] = useState("");
  const [allocation, setAllocation] = useState("");
  const [systemDrive, setSystemDrive] = useState(false);
  const { busy, error, run } = useRequest();

  async function add() {
    const answer = await run(() =>
      send({
        path: path.trim(),
        label: label.trim(),
        allocation_gib: allocation.trim() === "" ? 0 : wholeNumber(allocation),
        allow_system_drive: systemDrive,
      }),
    );
    if (!answer.ok) return;
    setPath("");
    setLabel("");
    setAllocation("");
    onAdded();
  }

  return (
    <Form onSubmit={add}>
      <h3>Add a volume</h3>
      {candidates.length > 0 && (
        <p>
          <small>
            Drives:{" "}
            {candidates
              .map((c) => `${c.mount_point} (${bytes(c.free_bytes)} free${c.system ? ", system drive" : ""})`)
              .join(" · ")}
          </small>
        </p>
      )}
      <Field label="Folder (absolute path)" required value={path} onValue={setPath} />
      <Field label="Label (optional)" value={label} onValue={setLabel} />
      <Field
        label="Space to use in GiB (empty: the default)"
        inputMode="numeric"
        value={allocation}
        onValue={setAllocation}
      />
      <label class="check">
        <input type="checkbox" checked={systemDrive} onChange={(e) => setSystemDrive(e.currentTarget.checked)} />
        Allow the operating system's drive
      </label>
      <button type="submit" disabled={busy}>
        Add volume
      </button>
      <Status text={error} error />
    </Form>
  );
}

function QuotasSection() {
  const [users, setUsers] = useState<AdminUser[]>([]);
  const { error, run } = useRequest();

  async function reload() {
    const answer = await run(() => call<{ users: AdminUser[] }>("GET", "/api/v1/admin/users"));
    if (answer.ok) setUsers(answer.body.users);
  }
  useEffect(() => {
    reload();
  }, []);

  return (
    <Card title="Quotas">
      <ul class="list stacked" id="quotas">
        {users.map((u) => (
          <li key={u.id}>
            <QuotaRow user={u} />
          </li>
        ))}
      </ul>
      <Status text={error} error />
    </Card>
  );
}

function QuotaRow({ user }: { user: AdminUser }) {
  const [limit, setLimit] = useState("");
  const [answered, setAnswered] = useState<Usage | null>(null);
  const { busy, error, run } = useRequest();
  // The quota route answers the usage as it now stands.
  const usage = answered ?? user.usage;

  // An empty field returns the user to the server's default quota.
  async function save() {
    const text = limit.trim();
    const limitBytes = text === "" ? null : gbToBytes(text);
    const answer = await run(() =>
      call<Usage>("PUT", `/api/v1/admin/users/${encodeURIComponent(user.id)}/quota`, { limit_bytes: limitBytes }),
    );
    if (!answer.ok) return;
    setLimit("");
    setAnswered(answer.body);
  }

  return (
    <>
      <span>
        <strong>{user.display_name || user.username}</strong>
        <br />
        <small>
          {usage
            ? `${bytes(usage.bytes)} in ${usage.files} files · ${usage.limit_bytes ? `limit ${bytes(usage.limit_bytes)}` : "no limit"}`
            : ""}
        </small>
      </span>
      <Form onSubmit={save}>
        <Field label="New limit in GB (empty: the default)" inputMode="numeric" value={limit} onValue={setLimit} />
        <button type="submit" class="quiet" disabled={busy}>
          Set quota
        </button>
        <Status text={error} error />
      </Form>
    </>
  );
}
