// The status word the operations pages share: it reads the same without
// its colour.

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
