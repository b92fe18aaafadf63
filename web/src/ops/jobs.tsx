// For administrators: the periodic jobs, a run of any of them now, and the
// latest runs.
import { useEffect, useState } from "preact/hooks";
import { call } from "../api";
import { when } from "../safety";
import { Card, Status, useRequest } from "../ui";
import type { JobRun } from "./api";
import { Outcome } from "./parts";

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
      <Card title="Latest runs" wide>
        {runs.length === 0 && <p>No job has run yet.</p>}
        <ul class="list" aria-label="Job runs">
          {runs.map((r) => (
            <li key={`${r.started_at} ${r.job}`}>
              <Outcome title={r.job} status={r.result}>
                <small>
                  {when(r.started_at)}
                  {r.detail ? ` · ${r.detail}` : ""}
                </small>
              </Outcome>
            </li>
          ))}
        </ul>
      </Card>
    </>
  );
}
