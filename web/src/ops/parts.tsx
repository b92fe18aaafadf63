// What the operations pages share: a status word that reads the same
// without its colour, a row of a check or a run, and a list of runs.
import type { ComponentChildren } from "preact";
import { Card } from "../ui";

const words: Record<string, string> = {
  ok: "OK",
  skip: "Not checked",
  warn: "Warning",
  fail: "Failed",
  success: "Succeeded",
  failure: "Failed",
  "": "Running",
};

const tones: Record<string, string> = { ok: "good", success: "good", warn: "warn", fail: "bad", failure: "bad" };

export function StatusWord({ status }: { status: string }) {
  return <span class={`status-word ${tones[status] ?? "plain"}`}>{words[status] ?? status}</span>;
}

export function Outcome({ title, status, children }: { title: string; status: string; children: ComponentChildren }) {
  return (
    <span>
      <strong>{title}</strong> <StatusWord status={status} />
      <br />
      {children}
    </span>
  );
}

export interface RunRow {
  key: string;
  title: string;
  status: string;
  detail: ComponentChildren;
}

export function RunHistory(props: { title: string; label: string; empty: string; rows: RunRow[] }) {
  return (
    <Card title={props.title} wide>
      {props.rows.length === 0 && <p>{props.empty}</p>}
      <ul class="list" aria-label={props.label}>
        {props.rows.map((r) => (
          <li key={r.key}>
            <Outcome title={r.title} status={r.status}>
              <small>{r.detail}</small>
            </Outcome>
          </li>
        ))}
      </ul>
    </Card>
  );
}
