// For administrators: how the server is reached. The settings in force and
// the configuration's defaults, a change of mode (with the exposure check
// for direct HTTPS, after which the browser follows the server to its new
// address), going back to the defaults, and the reach test. The setup
// wizard's HTTPS step shows the same view and change through its owner-only
// twins of these routes.
import { useEffect, useState } from "preact/hooks";
import { answerOf, call, unreachable } from "./api";
import { Card, Field, Form, Status, useRequest } from "./ui";

interface Settings {
  mode: string;
  http_listen: string;
  https_listen: string;
  domain: string;
  acme_email: string;
  acme_directory?: string;
  local_names?: string[];
}

export interface Effective extends Settings {
  saved: boolean;
  public_url?: string;
  hostname: string;
}

export interface NetworkView {
  effective: Effective;
  defaults: Settings;
  config_public_url: string;
  config_listen: string;
  listener_error?: string;
  ca_fingerprint?: string;
}

interface Report {
  domain: string;
  verdict: string;
  reasons: string[];
  advice: string[];
}

export interface Changed {
  effective: Effective;
  redirect_to: string;
  alternative?: string;
  report: Report | null;
  applies_in_seconds: number;
}

const modes: { value: string; label: string }[] = [
  { value: "http", label: "Plain HTTP on the home network" },
  { value: "proxy", label: "Behind a tunnel or HTTPS proxy" },
  { value: "https-local", label: "HTTPS on the home network" },
  { value: "https-domain", label: "Direct HTTPS on a public domain" },
];

export function modeLabel(mode: string): string {
  return modes.find((m) => m.value === mode)?.label ?? mode;
}

// The administrators' routes; the wizard's twins answer the same at
// "/api/v1/setup/https" (without the reset).
const adminRoutes = "/api/v1/admin/network";
export const setupRoutes = "/api/v1/setup/https";

// The network view from `routes`, read again by `reload`.
export function useNetworkView(routes: string) {
  const [view, setView] = useState<NetworkView | null>(null);
  const { error, run } = useRequest();
  async function reload() {
    const answer = await run(() => call<NetworkView>("GET", routes));
    if (answer.ok) setView(answer.body);
  }
  useEffect(() => {
    reload();
  }, []);
  return { view, error, reload };
}

export function NetworkPage() {
  const { view, error, reload } = useNetworkView(adminRoutes);
  return (
    <>
      {view && (
        <Card title="How this server is reached">
          <NetworkSummary view={view} onReset={reload} />
        </Card>
      )}
      {view && (
        <Card title="Change">
          <NetworkChange key={JSON.stringify(view.effective)} routes={adminRoutes} effective={view.effective} />
        </Card>
      )}
      {view && <ReachSection />}
      <Status text={error} error />
    </>
  );
}

// The settings in force; with `onReset`, a way back to the configuration's.
export function NetworkSummary({ view, onReset }: { view: NetworkView; onReset?: () => void }) {
  const { effective, defaults } = view;
  const { busy, error, run } = useRequest();

  async function reset() {
    if ((await run(() => call("DELETE", adminRoutes))).ok) onReset?.();
  }

  return (
    <>
      <p id="network-mode">{modeLabel(effective.mode)}</p>
      <ul class="list">
        <li>
          <span>Public address: {effective.public_url || "none"}</span>
        </li>
        <li>
          <span>Plain listener: {effective.http_listen}</span>
        </li>
        {(effective.mode === "https-local" || effective.mode === "https-domain") && (
          <li>
            <span>HTTPS listener: {effective.https_listen}</span>
          </li>
        )}
        {effective.domain && (
          <li>
            <span>Domain: {effective.domain}</span>
          </li>
        )}
        {view.ca_fingerprint && (
          <li>
            <span class="fingerprint">Root fingerprint: {view.ca_fingerprint}</span>
          </li>
        )}
      </ul>
      {view.listener_error && (
        <p class="message error" id="listener-error">
          The listeners could not start: {view.listener_error}
        </p>
      )}
      <p>
        <small>
          {effective.saved
            ? `Changed here. The configuration alone gives: ${modeLabel(defaults.mode)} on ${defaults.http_listen}.`
            : "These are the configuration's settings."}
        </small>
      </p>
      {effective.saved && onReset && (
        <button type="button" class="quiet" disabled={busy} onClick={reset}>
          Go back to the configuration's settings
        </button>
      )}
      <Status text={error} error />
    </>
  );
}

// The change answers 409 with the exposure report as JSON of its own, which
// the shared client would reduce to its detail.
async function putNetwork(routes: string, settings: Settings) {
  try {
    const response = await fetch(routes, {
      method: "PUT",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(settings),
      credentials: "same-origin",
    });
    const parsed = await response.json().catch(() => null);
    return { answer: answerOf<Changed>(response.status, parsed), refusedReport: (parsed?.report ?? null) as Report | null };
  } catch {
    return { answer: unreachable, refusedReport: null };
  }
}

// A change of mode through `routes`. After the change the browser opens what
// `follow` gives (by default the server's "redirect_to") once the listeners
// have restarted.
export function NetworkChange(props: {
  routes: string;
  effective: Effective;
  follow?: (changed: Changed) => Promise<string>;
}) {
  const { routes, effective, follow } = props;
  const [mode, setMode] = useState(effective.mode);
  const [httpListen, setHttpListen] = useState(effective.http_listen);
  const [httpsListen, setHttpsListen] = useState(effective.https_listen);
  const [domain, setDomain] = useState(effective.domain);
  const [email, setEmail] = useState(effective.acme_email);
  const [names, setNames] = useState((effective.local_names ?? []).join(", "));
  const [report, setReport] = useState<Report | null>(null);
  const [moving, setMoving] = useState("");
  const { busy, error, run } = useRequest();

  const https = mode === "https-local" || mode === "https-domain";
  const named = mode === "proxy" || mode === "https-domain";

  function settings(): Settings {
    const local = names
      .split(",")
      .map((n) => n.trim())
      .filter((n) => n);
    return {
      mode,
      http_listen: httpListen.trim(),
      https_listen: https ? httpsListen.trim() : effective.https_listen,
      domain: named ? domain.trim() : "",
      acme_email: mode === "https-domain" ? email.trim() : "",
      local_names: mode === "https-local" ? local : [],
    };
  }

  async function check() {
    setReport(null);
    const answer = await run(() => call<Report>("POST", `${routes}/check`, { domain: domain.trim() }));
    if (answer.ok) setReport(answer.body);
  }

  async function apply() {
    setReport(null);
    let refused: Report | null = null;
    const answer = await run(async () => {
      const put = await putNetwork(routes, settings());
      refused = put.refusedReport;
      return put.answer;
    });
    if (!answer.ok) {
      setReport(refused);
      return;
    }
    setReport(answer.body.report);
    const { alternative, applies_in_seconds: seconds } = answer.body;
    const target = follow ? await follow(answer.body) : answer.body.redirect_to;
    const other = alternative && (follow ? await follow({ ...answer.body, redirect_to: alternative }) : alternative);
    setMoving(
      `Changed. The server restarts its listeners; opening ${target} in ${seconds} seconds.` +
        (other ? ` If that address does not open, try ${other}` : ""),
    );
    setTimeout(() => location.assign(target), seconds * 1000);
  }

  return (
    <>
      <Form onSubmit={apply}>
        <label for="network-mode-choice">Mode</label>
        <select id="network-mode-choice" value={mode} onChange={(e) => setMode(e.currentTarget.value)}>
          {modes.map((m) => (
            <option key={m.value} value={m.value}>
              {m.label}
            </option>
          ))}
        </select>
        <Field label="Plain listener (address:port)" value={httpListen} onValue={setHttpListen} />
        {https && <Field label="HTTPS listener (address:port)" value={httpsListen} onValue={setHttpsListen} />}
        {named && <Field label="Public domain" value={domain} onValue={setDomain} autocapitalize="none" spellcheck={false} />}
        {mode === "https-domain" && (
          <Field label="Contact e-mail for certificates (optional)" type="email" value={email} onValue={setEmail} />
        )}
        {mode === "https-local" && (
          <Field label="Extra names or addresses, separated by commas (optional)" value={names} onValue={setNames} />
        )}
        <div class="actions">
          <button type="submit" disabled={busy || !!moving}>
            Apply
          </button>
          {mode === "https-domain" && (
            <button type="button" class="quiet" disabled={busy || !domain.trim()} onClick={check}>
              Check the domain
            </button>
          )}
        </div>
      </Form>
      {report && <ReportView report={report} />}
      <Status text={error || moving} error={!!error} />
    </>
  );
}

function ReportView({ report }: { report: Report }) {
  return (
    <div class="notice" id="exposure-report">
      <p>
        <strong>Check of {report.domain || "the domain"}:</strong> {verdictText(report.verdict)}
      </p>
      {report.reasons.length > 0 && (
        <ul>
          {report.reasons.map((r) => (
            <li key={r}>{r}</li>
          ))}
        </ul>
      )}
      {report.advice.map((a) => (
        <p key={a}>
          <small>{a}</small>
        </p>
      ))}
    </div>
  );
}

function verdictText(verdict: string): string {
  switch (verdict) {
    case "ok":
      return "ready for direct HTTPS.";
    case "unverifiable":
      return "could not be verified from inside your network.";
    case "dns":
      return "the name does not point at this network.";
    case "ports":
      return "other ports are open to the internet.";
    default:
      return "the check could not run.";
  }
}

function ReachSection() {
  const [result, setResult] = useState<{ ok: boolean; detail: string } | null>(null);
  const { busy, error, run } = useRequest();

  async function reach() {
    setResult(null);
    const answer = await run(() => call<{ url: string; ok: boolean; detail: string }>("POST", "/api/v1/admin/network/reach"));
    if (answer.ok) setResult(answer.body);
  }

  return (
    <Card title="Reach test">
      <p>Asks the server's public address for this server's health answer, as a visitor from outside would.</p>
      <button type="button" disabled={busy} onClick={reach}>
        Test the public address
      </button>
      <Status text={error || result?.detail || ""} error={!!error || (result !== null && !result.ok)} />
    </Card>
  );
}
