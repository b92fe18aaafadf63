// For administrators: encryption at rest (switched by the owner), the
// malware scanner's state with a scan on demand, and the quarantine.
import { useEffect, useState } from "preact/hooks";
import { formatBytes as bytes } from "./files/api";
import { call, type User } from "./api";
import { when } from "./safety";
import { Card, Status, useRequest } from "./ui";

interface EncryptionStats {
  enabled: boolean;
  encrypted: number;
  encrypted_bytes: number;
  plain: number;
  plain_bytes: number;
}

interface ScanSummary {
  pending: number;
  clean: number;
  infected: number;
  skipped: number;
  errors: number;
  unscanned: number;
  quarantined: number;
  last_scan_at?: string;
}

interface Scanning {
  configured: boolean;
  address: string;
  reachable?: boolean;
  version?: string;
  error?: string;
  files?: ScanSummary;
  last_run: string;
}

interface Security {
  encryption?: EncryptionStats;
  scanning: Scanning;
}

interface ScanItem {
  node_id: string;
  name: string;
  owner_id: string;
  owner_name?: string;
  size: number;
  scan_status: string;
  scan_detail?: string;
  quarantined_at?: string;
}

export function SecurityPage({ user }: { user: User }) {
  const [security, setSecurity] = useState<Security | null>(null);
  const [items, setItems] = useState<ScanItem[]>([]);
  const { error, run } = useRequest();

  async function reload() {
    const page = await run(() => call<Security>("GET", "/api/v1/admin/security"));
    if (page.ok) setSecurity(page.body);
    const list = await call<{ items: ScanItem[] }>("GET", "/api/v1/admin/security/quarantine");
    if (list.ok) setItems(list.body.items);
  }
  useEffect(() => {
    reload();
  }, []);

  return (
    <>
      {security && <EncryptionSection stats={security.encryption} owner={user.is_owner} onChanged={reload} />}
      {security && <ScannerSection scanning={security.scanning} onScanned={reload} />}
      <QuarantineSection items={items} onChanged={reload} />
      <Status text={error} error />
    </>
  );
}

function EncryptionSection(props: { stats?: EncryptionStats; owner: boolean; onChanged: () => void }) {
  const { stats, owner } = props;
  const [note, setNote] = useState("");
  const { busy, error, run } = useRequest();

  async function change(enabled: boolean) {
    setNote("");
    const answer = await run(() =>
      call<{ encryption: EncryptionStats; note?: string }>("PUT", "/api/v1/admin/security/encryption", { enabled }),
    );
    if (!answer.ok) return;
    setNote(answer.body.note ?? "");
    props.onChanged();
  }

  return (
    <Card title="Encryption at rest">
      {stats ? (
        <>
          <p id="encryption-state">{stats.enabled ? "New files are encrypted." : "New files are stored unencrypted."}</p>
          <p>
            <small>
              Encrypted: {stats.encrypted} files, {bytes(stats.encrypted_bytes)} · Unencrypted: {stats.plain} files,{" "}
              {bytes(stats.plain_bytes)}
            </small>
          </p>
          {owner ? (
            <button type="button" disabled={busy} onClick={() => change(!stats.enabled)}>
              {stats.enabled ? "Stop encrypting new files" : "Encrypt files"}
            </button>
          ) : (
            <p>
              <small>Only the owner can change this.</small>
            </p>
          )}
        </>
      ) : (
        <p>The encryption statistics cannot be read.</p>
      )}
      <Status text={error || note} error={!!error} />
    </Card>
  );
}

function ScannerSection({ scanning, onScanned }: { scanning: Scanning; onScanned: () => void }) {
  const [notice, setNotice] = useState("");
  const { busy, error, run } = useRequest();

  async function scanNow() {
    setNotice("");
    const answer = await run(() => call<{ queued: number; summary: string }>("POST", "/api/v1/admin/security/scan/run"));
    if (!answer.ok) return;
    setNotice(`${answer.body.queued} files queued. ${answer.body.summary}`);
    onScanned();
  }

  const files = scanning.files;
  return (
    <Card title="Malware scanner">
      <p id="scanner-state">{scannerState(scanning)}</p>
      {files && (
        <p>
          <small>
            Clean {files.clean} · pending {files.pending} · never scanned {files.unscanned} · infected {files.infected} ·
            quarantined {files.quarantined} · skipped {files.skipped} · errors {files.errors}
          </small>
        </p>
      )}
      <p>
        <small>Last run: {scanning.last_run ? when(scanning.last_run) : "never"}</small>
      </p>
      {scanning.configured && (
        <button type="button" disabled={busy} onClick={scanNow}>
          {busy ? "Scanning…" : "Scan now"}
        </button>
      )}
      <Status text={error || notice} error={!!error} />
    </Card>
  );
}

function scannerState(s: Scanning): string {
  if (!s.configured) return "No scanner is configured (security.clamav in the configuration file).";
  if (s.reachable) return `Scanner at ${s.address} answers: ${s.version}`;
  return `Scanner at ${s.address} does not answer: ${s.error ?? ""}`;
}

function QuarantineSection({ items, onChanged }: { items: ScanItem[]; onChanged: () => void }) {
  const { busy, error, run } = useRequest();

  async function release(id: string) {
    const path = `/api/v1/admin/security/quarantine/${encodeURIComponent(id)}/release`;
    if ((await run(() => call("POST", path))).ok) onChanged();
  }

  async function remove(item: ScanItem) {
    if (!confirm(`Delete "${item.name}" for good? This cannot be undone.`)) return;
    const path = `/api/v1/admin/security/quarantine/${encodeURIComponent(item.node_id)}`;
    if ((await run(() => call("DELETE", path))).ok) onChanged();
  }

  return (
    <Card title="Quarantine">
      {items.length === 0 && <p>No file is quarantined.</p>}
      <ul class="list" id="quarantine">
        {items.map((item) => (
          <li key={item.node_id}>
            <span>
              <strong>{item.name}</strong>
              <br />
              <small>
                {item.owner_name ?? item.owner_id} · {bytes(item.size)}
                {item.scan_detail ? ` · ${item.scan_detail}` : ""}
                {item.quarantined_at ? ` · ${when(item.quarantined_at)}` : ""}
              </small>
            </span>
            <span class="actions">
              <button type="button" class="quiet" disabled={busy} onClick={() => release(item.node_id)}>
                Release
              </button>
              <button type="button" class="quiet" disabled={busy} onClick={() => remove(item)}>
                Delete
              </button>
            </span>
          </li>
        ))}
      </ul>
      <Status text={error} error />
    </Card>
  );
}
