// For administrators: the periodic jobs, a run of any of them now, and the
// latest runs.
import { useEffect, useState } from "preact/hooks";
import { call } from "../api";
import { when } from "../safety";
import { Card, Status, useRequest } from "../ui";
import type { JobRun } from "./api";
import { RunHistory } from "./parts";

export function JobsPage() {
  const [jobs, setJobs] = useState<string[]>([]);
  const [runs, setRuns] = useState<JobRun[]>([]);
  const [running, setRunning] = useState("");
  const [outcome, setOutcome] = useState("");
  const { error, run } = useRequest();

  async function reload() {
    const answer = await call<{ jobs: string[]; runs: JobRun[] }>("GET", "/api/v1/admin/jobs");
    if (!answer.ok) return answer;
    setJobs(answer.body.jobs);
    setRuns(answer.body.runs);
    return answer;
  }
  useEffect(() => {
    run(reload);
  }, []);

  async function runNow(name: string) {
    setRunning(name);
    setOutcome("");
    const answer = await run(() =>
      call<{ job: string; summary: string }>("POST", `/api/v1/admin/jobs/${encodeURIComponent(name)}/run`),
    );
    setRunning("");
    if (answer.ok) setOutcome(`${answer.body.job}: ${answer.body.summary}`);
    reload();
  }

  return (
    <>
      <Card title="Jobs">
        <ul class="list" aria-label="Jobs">
          {jobs.map((name) => (
            <li key={name}>
              <span>{name}</span>
              <button type="button" class="quiet" disabled={running !== ""} onClick={() => runNow(name)}>
                {running === name ? "Running…" : "Run now"}
                <span class="visually-hidden">: {name}</span>
              </button>
            </li>
          ))}
        </ul>
        <Status text={outcome} />
        <Status text={error} error />
      </Card>
      <RunHistory
        title="Latest runs"
        label="Job runs"
        empty="No job has run yet."
        rows={runs.map((r) => ({
          key: `${r.started_at} ${r.job}`,
          title: r.job,
          status: r.result,
          detail: when(r.started_at) + (r.detail ? ` · ${r.detail}` : ""),
        }))}
      />
    </>
  );
}
