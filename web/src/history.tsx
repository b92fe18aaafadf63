// A file's earlier versions, a folder put back to how it was at a point in
// time (the plan is shown before anything changes), and the files the user
// keeps more than once.
import { useEffect, useState } from "preact/hooks";
import { formatBytes as bytes } from "./files/api";
import { call } from "./api";
import { Link } from "./router";
import { when } from "./safety";
import { Card, Form, Status, useRequest } from "./ui";

interface NodeSummary {
  id: string;
  name: string;
  kind: string;
  size: number;
  parent_id?: string;
  updated_at: string;
}

interface Version {
  id: string;
  version: number;
  size: number;
  name: string;
  valid_from: string;
  valid_until: string;
  reason: string;
}

interface RestoreAction {
  node_id: string;
  name: string;
  path: string;
  action: string;
  detail?: string;
}

interface RestorePlan {
  folder_id: string;
  at: string;
  actions: RestoreAction[];
  applied: boolean;
  notes: string[];
}

interface DuplicateGroup {
  sha256: string;
  size: number;
  files: NodeSummary[];
}

const nodePath = (id: string) => `/api/v1/nodes/${encodeURIComponent(id)}`;

function useNodeName(id: string): string {
  const [name, setName] = useState("");
  useEffect(() => {
    call<{ node: NodeSummary }>("GET", nodePath(id)).then((answer) => {
      if (answer.ok) setName(answer.body.node.name);
    });
  }, [id]);
  return name;
}

export function VersionsPage({ id }: { id: string }) {
  const name = useNodeName(id);
  const [versions, setVersions] = useState<Version[]>([]);
  const [policy, setPolicy] = useState<{ keep: number; days: number } | null>(null);
  const [notice, setNotice] = useState("");
  const { busy, error, run } = useRequest();

  async function reload() {
    const answer = await run(() =>
      call<{ versions: Version[]; policy: { keep: number; days: number } }>("GET", `${nodePath(id)}/versions`),
    );
    if (!answer.ok) return;
    setVersions(answer.body.versions);
    setPolicy(answer.body.policy);
  }
  useEffect(() => {
    reload();
  }, [id]);

  async function restore(v: Version) {
    setNotice("");
    const answer = await run(() => call("POST", `${nodePath(id)}/versions/${encodeURIComponent(v.id)}/restore`));
    if (!answer.ok) return;
    setNotice(`Version ${v.version} is the current content again.`);
    reload();
  }

  return (
    <Card title={name ? `Versions of ${name}` : "Versions"}>
      {policy && (
        <p>
          <small>
            The last {policy.keep} versions are kept, each for {policy.days} days.
          </small>
        </p>
      )}
      {versions.length === 0 && !error && <p>No earlier version is kept.</p>}
      <ul class="list" id="versions">
        {versions.map((v) => (
          <li key={v.id}>
            <span>
              <strong>Version {v.version}</strong> · {bytes(v.size)}
              <br />
              <small>
                {v.name} · {when(v.valid_from)} until {when(v.valid_until)}
                {v.reason === "restore" ? " · replaced by a restore" : ""}
              </small>
            </span>
            <span class="actions">
              <a href={`${nodePath(id)}/versions/${encodeURIComponent(v.id)}/content`} download={v.name}>
                Download
              </a>
              <button type="button" class="quiet" disabled={busy} onClick={() => restore(v)}>
                Restore
              </button>
            </span>
          </li>
        ))}
      </ul>
      <Status text={error || notice} error={!!error} />
    </Card>
  );
}

const actionNames: Record<string, string> = {
  trash: "Move to the trash",
  untrash: "Bring back from the trash",
  restore_version: "Put back the earlier content",
  keep: "Leave as it is",
};

export function RestoreFolderPage({ id }: { id: string }) {
  const name = useNodeName(id);
  const [at, setAt] = useState("");
  const [plan, setPlan] = useState<RestorePlan | null>(null);
  const { busy, error, run } = useRequest();

  // The browser's local time, sent as UTC.
  async function ask(apply: boolean) {
    const moment = new Date(at);
    const body = { at: Number.isNaN(moment.getTime()) ? at : moment.toISOString(), apply };
    const answer = await run(() => call<RestorePlan>("POST", `${nodePath(id)}/restore-to`, body));
    setPlan(answer.ok ? answer.body : null);
  }

  return (
    <Card title={name ? `Restore ${name} to a point in time` : "Restore to a point in time"}>
      <Form onSubmit={() => ask(false)}>
        <label for="restore-at">Point in time</label>
        <input
          id="restore-at"
          type="datetime-local"
          step="1"
          required
          value={at}
          onInput={(e) => {
            setAt(e.currentTarget.value);
            setPlan(null);
          }}
        />
        <button type="submit" disabled={busy}>
          Show what would change
        </button>
      </Form>
      {plan && <PlanView plan={plan} />}
      {plan && !plan.applied && plan.actions.some((a) => a.action !== "keep") && (
        <button type="button" disabled={busy} onClick={() => ask(true)}>
          Apply this plan
        </button>
      )}
      <Status text={error} error />
    </Card>
  );
}

function PlanView({ plan }: { plan: RestorePlan }) {
  return (
    <div id="restore-plan">
      <p>
        {plan.applied
          ? `The folder is restored to ${when(plan.at)}.`
          : plan.actions.length === 0
            ? "Nothing changed since then."
            : `To restore the folder to ${when(plan.at)}:`}
      </p>
      <ul class="list">
        {plan.actions.map((a) => (
          <li key={a.node_id}>
            <span>
              <strong>{a.path || a.name}</strong>
              <br />
              <small>
                {actionNames[a.action] ?? a.action}
                {a.detail ? ` · ${localTimes(a.detail)}` : ""}
              </small>
            </span>
          </li>
        ))}
      </ul>
      {plan.notes.map((note) => (
        <p key={note}>
          <small>{note}</small>
        </p>
      ))}
    </div>
  );
}

// A server text with times in it, each read in the reader's own way.
function localTimes(text: string): string {
  return text.replace(/\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z/g, when);
}

export function DuplicatesPage() {
  const [groups, setGroups] = useState<DuplicateGroup[] | null>(null);
  const { error, run } = useRequest();
  useEffect(() => {
    run(() => call<{ groups: DuplicateGroup[] }>("GET", "/api/v1/me/duplicates")).then((answer) => {
      if (answer.ok) setGroups(answer.body.groups);
    });
  }, []);

  const wasted = (groups ?? []).reduce((sum, g) => sum + g.size * (g.files.length - 1), 0);
  return (
    <Card title="Duplicates">
      {groups && (
        <p>{groups.length === 0 ? "No file is kept twice." : `Removing the extra copies would free ${bytes(wasted)}.`}</p>
      )}
      <ul class="list" id="duplicates">
        {(groups ?? []).map((g) => (
          <li key={g.sha256}>
            <span>
              <strong>
                {g.files.length} copies of {bytes(g.size)}
              </strong>
              <br />
              <small>
                {g.files.map((f) => (
                  <span key={f.id} class="copy">
                    <Link href={`/files/${f.parent_id ?? ""}`}>{f.name}</Link> ({when(f.updated_at)})
                  </span>
                ))}
              </small>
            </span>
          </li>
        ))}
      </ul>
      <Status text={error} error />
    </Card>
  );
}
