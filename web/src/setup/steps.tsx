// The wizard's screens. Each asks the server for what it shows, sends the
// owner's answer, and calls `onDone` once the server accepted it.
import { useEffect, useState } from "preact/hooks";
import type { Answer } from "../api";
import { formatBytes } from "../files/api";
import { BackupProgressView, lastRunText, useBackupRun } from "../ops/backup-run";
import { NetworkChange, NetworkSummary, setupRoutes, useNetworkView, type Changed } from "../network-admin";
import { AddVolumeForm } from "../storage-admin";
import { Card, Field, Form, Status, useRequest } from "../ui";
import {
  setupApi,
  type BackupView,
  type Check,
  type FinalReport,
  type HealthReport,
  type Kit,
  type MailSettings,
  type NetworkView,
  type SetupStatus,
  type StorageView,
} from "./api";
import { testDownload, testPlayback, testUpload, type Outcome } from "./trials";

export interface StepProps {
  status: SetupStatus;
  onDone: () => void;
}

// A step whose only answer is a button: the server's refusal shows below it.
function SendButton(props: { label: string; answer: () => Promise<Answer<unknown>>; onDone: () => void; busy?: boolean }) {
  const { label, answer, onDone, busy: outerBusy } = props;
  const { busy, error, run } = useRequest();
  return (
    <>
      <div class="actions">
        <button
          type="button"
          disabled={busy || outerBusy}
          onClick={async () => {
            const answered = await run(answer);
            if (answered.ok) onDone();
          }}
        >
          {label}
        </button>
      </div>
      <Status text={error} error />
    </>
  );
}

function SkipButton({ step, onDone, label = "Skip this step" }: { step: number; onDone: () => void; label?: string }) {
  const { busy, error, run } = useRequest();
  return (
    <>
      <button
        type="button"
        class="quiet"
        disabled={busy}
        onClick={async () => (await run(() => setupApi.saveStep(step, { skipped: true }))).ok && onDone()}
      >
        {label}
      </button>
      <Status text={error} error />
    </>
  );
}

function Checks({ checks }: { checks: Check[] }) {
  return (
    <ul class="list stacked" aria-label="Checks">
      {checks.map((c) => (
        <li key={c.id}>
          <span>
            <strong>{c.name}</strong> <span class={`check-${c.status}`}>{c.status}</span>
            <br />
            <small>{c.detail}</small>
            {c.hint && (
              <>
                <br />
                <small>{c.hint}</small>
              </>
            )}
          </span>
        </li>
      ))}
    </ul>
  );
}

export function HardwareStep({ onDone }: StepProps) {
  const [report, setReport] = useState<HealthReport | null>(null);
  const { busy, error, run } = useRequest();
  async function check() {
    const answer = await run(() => setupApi.hardware());
    if (answer.ok) setReport(answer.body);
  }
  useEffect(() => {
    check();
  }, []);

  if (!report) return <Status text={error || "Checking this machine…"} error={!!error} />;
  const s = report.system;
  return (
    <>
      <p>
        {s.model || s.hostname} · {s.os}/{s.arch} · {s.cpus} processors
        {s.memory_total_bytes ? ` · ${formatBytes(s.memory_total_bytes)} memory` : ""}
      </p>
      <Checks checks={report.checks} />
      {report.status === "fail" && (
        <p class="callout">A check failed. Fix what it names and check again, or go on and fix it later.</p>
      )}
      <div class="actions">
        <button type="button" disabled={busy} onClick={onDone}>
          {report.status === "fail" ? "Continue anyway" : "Continue"}
        </button>
        <button type="button" class="quiet" disabled={busy} onClick={check}>
          Check again
        </button>
      </div>
      <Status text={error} error />
    </>
  );
}

export function StorageStep({ onDone }: StepProps) {
  const [view, setView] = useState<StorageView | null>(null);
  const { busy, error, run } = useRequest();
  useEffect(() => {
    run(() => setupApi.storage()).then((answer) => answer.ok && setView(answer.body));
  }, []);

  if (!view) return <Status text={error || "Looking for drives…"} error={!!error} />;
  return (
    <>
      <p>
        Uploaded files are kept in storage volumes: folders on a drive, ideally not the system drive. The server's own
        data stays in <code>{view.data_dir}</code>.
      </p>
      {view.volumes.length > 0 && (
        <>
          <h3>Volumes already set up</h3>
          <ul class="list" aria-label="Volumes">
            {view.volumes.map((v) => (
              <li key={v.id}>
                <span>
                  <strong>{v.label || v.root_path}</strong> <small>{v.root_path}</small>
                  <br />
                  <small>
                    {v.state} · {formatBytes(v.free_on_device_bytes)} free on the drive
                  </small>
                </span>
              </li>
            ))}
          </ul>
          <SendButton label="Keep these volumes" answer={() => setupApi.keepStorage()} onDone={onDone} busy={busy} />
        </>
      )}
      <AddVolumeForm candidates={view.candidates} add={setupApi.addStorage} onAdded={onDone} />
    </>
  );
}

export function OwnerStep({ onDone }: StepProps) {
  const [username, setUsername] = useState("");
  const [email, setEmail] = useState("");
  const [displayName, setDisplayName] = useState("");
  const [password, setPassword] = useState("");
  const [repeated, setRepeated] = useState("");
  const [kit, setKit] = useState<Kit | null | undefined>(undefined); // null: the owner exists, no new kit
  const [mismatch, setMismatch] = useState(false);
  const { busy, error, run } = useRequest();

  async function create() {
    setMismatch(password !== repeated);
    if (password !== repeated) return;
    const answer = await run(() =>
      setupApi.createOwner({ username: username.trim(), email: email.trim(), display_name: displayName.trim(), password }),
    );
    // An account made whose sign-in failed: the wizard asks for a sign-in.
    if (!answer.ok && answer.code === "owner_created") onDone();
    if (!answer.ok) return;
    setPassword("");
    setRepeated("");
    setKit(answer.body.kit_issued ? answer.body : null);
  }

  if (kit !== undefined) return <RecoveryKit kit={kit} onDone={onDone} />;
  return (
    <Form onSubmit={create}>
      <p>The owner administers this server. Choose a long password: a short sentence works well.</p>
      <Field label="User name" name="username" autocomplete="username" autocapitalize="none" spellcheck={false} required value={username} onValue={setUsername} />
      <Field label="Display name" name="name" autocomplete="name" value={displayName} onValue={setDisplayName} />
      <Field label="E-mail" name="email" type="email" autocomplete="email" value={email} onValue={setEmail} />
      <Field label="Password" name="new-password" type="password" autocomplete="new-password" required value={password} onValue={setPassword} />
      <Field label="Password again" type="password" autocomplete="new-password" required value={repeated} onValue={setRepeated} />
      <button type="submit" disabled={busy}>
        Create the owner account
      </button>
      <Status text={mismatch ? "The two passwords differ." : error} error />
    </Form>
  );
}

function kitText(kit: Kit): string {
  return [
    "OWNER RECOVERY KIT",
    "",
    `Server:        ${location.origin}`,
    `Kit id:        ${kit.kit_id}`,
    `Issued:        ${kit.issued_at}`,
    "",
    `Recovery key:  ${kit.recovery_key}`,
    "",
    "Keep this somewhere safe and offline. Anyone with this key and physical access to the",
    "server can reset the owner password and recover the encryption master key. It is not",
    "stored anywhere in readable form and cannot be shown again.",
    "",
    `To recover:    tallowmere admin recover-owner -recovery-key "${kit.recovery_key}" -password-stdin`,
    "",
  ].join("\n");
}

// Shown once: the key lives only in this screen's state and the file the
// owner downloads.
function RecoveryKit({ kit: first, onDone, issued = true }: { kit: Kit | null; onDone: () => void; issued?: boolean }) {
  const [kit, setKit] = useState(first);
  const [saved, setSaved] = useState(false);
  const [href, setHref] = useState("");
  const { busy, error, run } = useRequest();
  useEffect(() => {
    if (!kit) return;
    const url = URL.createObjectURL(new Blob([kitText(kit)], { type: "text/plain" }));
    setHref(url);
    return () => URL.revokeObjectURL(url);
  }, [kit]);

  if (!kit) {
    return (
      <>
        <p>
          {issued
            ? "The owner account is ready. A Recovery Kit was issued before; if you do not have it, issue a new one."
            : "No Recovery Kit exists yet. Without one, a lost master key or owner password cannot be recovered."}
        </p>
        <div class="actions">
          <button type="button" disabled={busy} onClick={async () => {
            const answer = await run(() => setupApi.newKit());
            if (answer.ok) setKit(answer.body);
          }}>
            Issue a new Recovery Kit
          </button>
          <button type="button" class="quiet" onClick={onDone}>
            Continue
          </button>
        </div>
        <Status text={error} error />
      </>
    );
  }
  return (
    <>
      <p>The owner account is ready. This is your Owner Recovery Kit; it is shown only now.</p>
      <dl class="kit">
        <dt>Recovery key</dt>
        <dd>
          <code data-testid="recovery-key">{kit.recovery_key}</code>
        </dd>
        <dt>Kit id</dt>
        <dd>{kit.kit_id}</dd>
      </dl>
      <p>
        With it and access to the server you can get back in when the owner password or the master key is lost.
        Keep it offline: printed, or on a stick in a drawer.
      </p>
      <a class="button" href={href} download="owner-recovery-kit.txt">
        Download the Recovery Kit
      </a>
      <label class="check">
        <input type="checkbox" checked={saved} onChange={(e) => setSaved(e.currentTarget.checked)} />
        I saved the Recovery Kit somewhere safe
      </label>
      <div class="actions">
        <button type="button" disabled={!saved} onClick={onDone}>
          Continue
        </button>
      </div>
    </>
  );
}

export function SecurityStep({ status, onDone }: StepProps) {
  // The owner step may have ended before its kit reached this browser.
  const [kitSettled, setKitSettled] = useState(status.recovery_kit_issued);
  if (!kitSettled) return <RecoveryKit kit={null} issued={false} onDone={() => setKitSettled(true)} />;
  return (
    <>
      <p>
        {status.mfa_enrolled
          ? "The owner account has an authenticator app as a second factor."
          : "The owner account has no second factor yet. Add an authenticator app or a passkey under Account → Security, so that a stolen password alone does not open it."}
      </p>
      <SendButton label="Continue" answer={() => setupApi.saveStep(6, { acknowledged: true })} onDone={onDone} />
    </>
  );
}

export function NetworkStep({ onDone }: StepProps) {
  const [view, setView] = useState<NetworkView | null>(null);
  const [chosen, setChosen] = useState("");
  const { error, run } = useRequest();
  useEffect(() => {
    run(() => setupApi.network()).then((answer) => {
      if (!answer.ok) return;
      // The address this page came from leads, and may repeat a listed one.
      const urls = [...new Set(answer.body.urls)];
      setView({ ...answer.body, urls });
      setChosen(urls[0] ?? "");
    });
  }, []);

  if (!view) return <Status text={error} error />;
  return (
    <>
      <p>
        {view.loopback_only
          ? "The server listens on this machine only; other devices cannot reach it until its listen address is changed."
          : `Other devices on your network reach ${view.hostname || "this server"} at one of these addresses.`}
      </p>
      <fieldset class="choices">
        <legend>The address to use on your devices</legend>
        {view.urls.map((url) => (
          <label class="check" key={url}>
            <input type="radio" name="lan_url" checked={chosen === url} onChange={() => setChosen(url)} />
            {url}
          </label>
        ))}
      </fieldset>
      <SendButton label="Continue" answer={() => setupApi.saveStep(7, { lan_url: chosen })} onDone={onDone} />
    </>
  );
}

const remoteModes = [
  { mode: "local", label: "Only at home", hint: "Devices on this network only. The safest choice." },
  { mode: "vpn", label: "Through a VPN", hint: "Away from home through your own VPN, with no port open on the router." },
  { mode: "direct", label: "Directly from the internet", hint: "A port on the router leads here. Needs HTTPS and care." },
];

export function RemoteStep({ status, onDone }: StepProps) {
  const [mode, setMode] = useState(String(status.data["8"]?.mode ?? "local"));
  return (
    <>
      <fieldset class="choices">
        <legend>How this server is reached from outside your home</legend>
        {remoteModes.map((m) => (
          <label class="check" key={m.mode}>
            <input type="radio" name="mode" checked={mode === m.mode} onChange={() => setMode(m.mode)} />
            <span>
              {m.label}
              <br />
              <small>{m.hint}</small>
            </span>
          </label>
        ))}
      </fieldset>
      <SendButton label="Continue" answer={() => setupApi.saveStep(8, { mode })} onDone={onDone} />
    </>
  );
}

// The server's network settings through the wizard's twins of the network
// routes. Keeping the mode in force acknowledges the step; after a change the
// wizard opens again at the new address, where the owner keeps what works.
export function HttpsStep({ onDone }: StepProps) {
  const { view, error } = useNetworkView(setupRoutes);
  const follow = async (changed: Changed) => new URL("setup", changed.redirect_to).href;
  if (!view) return <Status text={error} error />;
  const plain = view.effective.mode === "http";
  return (
    <>
      <NetworkSummary view={view} />
      {plain && (
        <p>
          On your own network the server speaks plain HTTP. Passwords and files cross the network unencrypted, so reach it
          from outside only through a VPN until HTTPS is set up.
        </p>
      )}
      <SendButton
        label={plain ? "I understand" : "Keep this mode"}
        answer={() => setupApi.saveStep(9, { acknowledged: true })}
        onDone={onDone}
      />
      <fieldset class="choices">
        <legend>Or change how the server is reached</legend>
        <NetworkChange key={JSON.stringify(view.effective)} routes={setupRoutes} effective={view.effective} follow={follow} />
      </fieldset>
    </>
  );
}

export function MailStep({ onDone }: StepProps) {
  const [mail, setMail] = useState<MailSettings | null>(null);
  const [configured, setConfigured] = useState(false);
  const [to, setTo] = useState("");
  const [sent, setSent] = useState("");
  const { busy, error, run } = useRequest();
  useEffect(() => {
    run(() => setupApi.mail()).then((answer) => {
      if (!answer.ok) return;
      setMail({ ...answer.body.mail, password: "" });
      setConfigured(answer.body.configured);
    });
  }, []);

  async function save() {
    if (!mail) return;
    setSent("");
    const answer = await run(() => setupApi.saveMail(mail));
    if (!answer.ok) return;
    setMail({ ...answer.body.mail, password: "" });
    setConfigured(answer.body.configured);
  }
  async function test() {
    setSent("");
    const answer = await run(() => setupApi.testMail(to));
    if (answer.ok) setSent(`A test message was sent to ${to.trim()}.`);
  }
  const edit = (change: Partial<MailSettings>) => mail && setMail({ ...mail, ...change });

  return (
    <>
      <p>With a mail server the server can send alerts, invitations and password resets.</p>
      {mail && (
        <Form onSubmit={save}>
          <Field label="Mail server (SMTP host)" required value={mail.host} onValue={(host) => edit({ host })} />
          <Field
            label="Port"
            inputMode="numeric"
            value={String(mail.port)}
            onValue={(port) => edit({ port: Number(port) })}
          />
          <Field label="Sender address" type="email" required value={mail.from} onValue={(from) => edit({ from })} />
          <Field label="User name (optional)" autocomplete="off" value={mail.username} onValue={(username) => edit({ username })} />
          <Field
            label={mail.has_password ? "Password (empty: keep the saved one)" : "Password (optional)"}
            type="password"
            autocomplete="new-password"
            value={mail.password ?? ""}
            onValue={(password) => edit({ password })}
          />
          <label class="check">
            <input type="checkbox" checked={!!mail.allow_insecure} onChange={(e) => edit({ allow_insecure: e.currentTarget.checked })} />
            Allow a connection without TLS
          </label>
          <button type="submit" disabled={busy}>
            Save mail settings
          </button>
        </Form>
      )}
      {configured && (
        <Form onSubmit={test}>
          <Field label="Send a test message to" type="email" required value={to} onValue={setTo} />
          <button type="submit" class="quiet" disabled={busy}>
            Send test message
          </button>
        </Form>
      )}
      <Status text={error || sent} error={!!error} />
      <div class="actions">
        <SendButton label="Continue" answer={() => setupApi.saveStep(10, { skipped: false })} onDone={onDone} busy={busy} />
        <SkipButton step={10} onDone={onDone} />
      </div>
    </>
  );
}

export function BackupStep({ onDone }: StepProps) {
  const [view, setView] = useState<BackupView | null>(null);
  const [path, setPath] = useState("");
  const [warning, setWarning] = useState("");
  const [summary, setSummary] = useState("");
  const { busy, error, run } = useRequest();
  async function load() {
    const answer = await run(() => setupApi.backup());
    if (!answer.ok) return;
    setView(answer.body);
    setPath(answer.body.target);
  }
  useEffect(() => {
    load();
  }, []);

  async function save() {
    setSummary("");
    const answer = await run(() => setupApi.saveBackup(path));
    if (!answer.ok) return;
    setWarning(answer.body.warning);
    await load();
  }
  const backup = useBackupRun(setupApi.runBackup, setupApi.backup, (last) => setSummary(lastRunText(last)));
  async function backUp() {
    setSummary("");
    await backup.backUp();
  }

  return (
    <>
      <p>
        A backup copies the database and every file to a folder on another drive. It does not hold the master key: keep
        the Recovery Kit to restore one.
      </p>
      {view && view.from_config && (
        <p>
          The backup goes to <code>{view.target}</code>, fixed in the configuration file.
        </p>
      )}
      {view && !view.from_config && (
        <Form onSubmit={save}>
          {view.candidates.length > 0 && (
            <p>
              <small>Drives: {view.candidates.map((c) => `${c.mount_point} (${formatBytes(c.free_bytes)} free)`).join(" · ")}</small>
            </p>
          )}
          <Field label="Backup folder (absolute path)" required value={path} onValue={setPath} />
          <button type="submit" disabled={busy}>
            Save backup folder
          </button>
        </Form>
      )}
      {warning && (
        <p class="callout" role="alert">
          {warning}
        </p>
      )}
      {view?.target && (
        <button type="button" class="quiet" disabled={busy || backup.running} onClick={backUp}>
          Run the first backup now
        </button>
      )}
      {backup.progress && <BackupProgressView progress={backup.progress} />}
      <Status text={error || backup.error || summary || (busy ? "Working…" : "")} error={!!(error || backup.error)} />
      <div class="actions">
        <SendButton label="Continue" answer={() => setupApi.saveStep(11, { skipped: false })} onDone={onDone} busy={busy} />
        <SkipButton step={11} onDone={onDone} />
      </div>
    </>
  );
}

const testNames = ["Test upload", "Test download", "Test media playback"];

// Runs the three tests in turn and records each as the server's steps 12 to 14.
export function TestsStep({ onDone }: StepProps) {
  const [outcomes, setOutcomes] = useState<Outcome[]>([]);
  const [running, setRunning] = useState(false);
  const { error, run } = useRequest();

  async function runAll() {
    setRunning(true);
    setOutcomes([]);
    const got: Outcome[] = [];
    const record = async ({ passed, detail }: Outcome) => {
      got.push({ passed, detail });
      setOutcomes([...got]);
      return (await run(() => setupApi.saveStep(11 + got.length, { passed, skipped: false, detail }))).ok;
    };
    const uploaded = await testUpload();
    let ok = await record(uploaded);
    if (ok) ok = await record(uploaded.sent ? await testDownload(uploaded.sent) : { passed: false, detail: "Nothing was uploaded to download." });
    if (ok) await record(await testPlayback());
    setRunning(false);
  }
  async function skipAll() {
    for (const step of [12, 13, 14]) {
      if (!(await run(() => setupApi.saveStep(step, { passed: false, skipped: true, detail: "" }))).ok) return;
    }
    onDone();
  }

  const finished = outcomes.length === testNames.length;
  return (
    <>
      <p>The tests upload a file to your files, download it again and play a short sound from the server, then move them to the trash.</p>
      <ul class="list stacked" aria-label="Test results">
        {outcomes.map((o, i) => (
          <li key={testNames[i]}>
            <span>
              <strong>{testNames[i]}</strong> <span class={o.passed ? "check-ok" : "check-fail"}>{o.passed ? "passed" : "failed"}</span>
              <br />
              <small>{o.detail}</small>
            </span>
          </li>
        ))}
      </ul>
      <Status text={error || (running ? "Testing…" : "")} error={!!error} />
      <div class="actions">
        {finished ? (
          <button type="button" onClick={onDone}>
            Continue
          </button>
        ) : (
          <button type="button" disabled={running} onClick={runAll}>
            Run the tests
          </button>
        )}
        {finished && (
          <button type="button" class="quiet" onClick={runAll}>
            Run them again
          </button>
        )}
        {!finished && (
          <button type="button" class="quiet" disabled={running} onClick={skipAll}>
            Skip the tests
          </button>
        )}
      </div>
    </>
  );
}

export function ReportStep({ onDone }: StepProps) {
  const [report, setReport] = useState<FinalReport | null>(null);
  const { error, run } = useRequest();
  useEffect(() => {
    run(() => setupApi.report()).then((answer) => answer.ok && setReport(answer.body));
  }, []);

  if (!report) return <Status text={error || "Checking everything once more…"} error={!!error} />;
  return (
    <>
      {report.risks.length === 0 ? (
        <p>No risk was found.</p>
      ) : (
        <ul class="list stacked" aria-label="Risks">
          {report.risks.map((r) => (
            <li key={r.title}>
              <span>
                <strong>{r.title}</strong> <span class={r.severity === "high" ? "check-fail" : "check-warn"}>{r.severity}</span>
                <br />
                <small>{r.detail}</small>
                <br />
                <small>{r.action}</small>
              </span>
            </li>
          ))}
        </ul>
      )}
      <SendButton label="Finish the setup" answer={() => setupApi.complete()} onDone={onDone} />
    </>
  );
}

export function DoneStep() {
  return (
    <Card title="Setup is complete">
      <p>Your server is ready. Sign in on your other devices at the address you chose.</p>
      <a class="button" href="/">
        Go to your files
      </a>
    </Card>
  );
}
