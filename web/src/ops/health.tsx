// For administrators: every health check with its plain-language detail and
// what to do about it. The page opens with a full run; the re-check skips
// the slow parts.
import { useEffect, useState } from "preact/hooks";
import { call } from "../api";
import { formatBytes as bytes } from "../files/api";
import { when } from "../safety";
import { Card, Status, useRequest } from "../ui";
import type { HealthReport } from "./api";
import { Outcome, StatusWord } from "./parts";

export function HealthPage() {
  const [report, setReport] = useState<HealthReport | null>(null);
  const { busy, error, run } = useRequest();

  async function check(fast: boolean) {
    const answer = await run(() => call<HealthReport>("GET", `/api/v1/admin/health${fast ? "?fast=1" : ""}`));
    if (answer.ok) setReport(answer.body);
  }
  useEffect(() => {
    check(false);
  }, []);

  return (
    <Card title="Health" wide>
      {report && <Summary report={report} />}
      <div class="toolbar">
        <button type="button" disabled={busy} onClick={() => check(true)}>
          Check again (fast)
        </button>
        <button type="button" class="quiet" disabled={busy} onClick={() => check(false)}>
          Full check
        </button>
      </div>
      <Status text={busy ? "Checking…" : error} error={!busy} />
      {report && (
        <ul class="list checks" aria-label="Health checks">
          {report.checks.map((c) => (
            <li key={c.id}>
              <Outcome title={c.name} status={c.status}>
                {c.detail}
                {c.hint && (
                  <>
                    <br />
                    <small>{c.hint}</small>
                  </>
                )}
              </Outcome>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

function Summary({ report }: { report: HealthReport }) {
  const s = report.system;
  return (
    <p>
      Overall: <StatusWord status={report.status} /> · checked {when(report.checked_at)}
      <br />
      <small>
        {s.hostname || "This machine"}: {s.model ? `${s.model}, ` : ""}
        {s.os}/{s.arch}, {s.cpus} processor(s)
        {s.memory_total_bytes > 0 ? `, ${bytes(s.memory_total_bytes)} memory` : ""}
        {s.uptime ? `, up ${s.uptime}` : ""} · version {report.version || "dev"}
      </small>
    </p>
  );
}
