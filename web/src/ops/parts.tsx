// What the operations pages share: a status word that reads the same
// without its colour, and a row of a check or a run.
import type { ComponentChildren } from "preact";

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
