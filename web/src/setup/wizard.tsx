// The first-run wizard at "/setup": the setup code lets a browser in
// before any owner exists; from then on the owner's own session carries
// it. The server keeps every answer, so a reload resumes at its next step.
import { useEffect, useState } from "preact/hooks";
import { SignIn } from "../sign-in";
import { Card, CodeField, Form, Status, useRequest } from "../ui";
import { setupApi, type SetupStatus } from "./api";
import {
  BackupStep,
  DoneStep,
  HardwareStep,
  HttpsStep,
  MailStep,
  NetworkStep,
  OwnerStep,
  RemoteStep,
  ReportStep,
  SecurityStep,
  StorageStep,
  TestsStep,
  type StepProps,
} from "./steps";

const lastStep = 15;

// Several numbered steps share one screen; each screen names the step after it.
const screens: { from: number; to: number; Screen: (props: StepProps) => preact.JSX.Element }[] = [
  { from: 1, to: 1, Screen: HardwareStep },
  { from: 2, to: 4, Screen: StorageStep },
  { from: 5, to: 5, Screen: OwnerStep },
  { from: 6, to: 6, Screen: SecurityStep },
  { from: 7, to: 7, Screen: NetworkStep },
  { from: 8, to: 8, Screen: RemoteStep },
  { from: 9, to: 9, Screen: HttpsStep },
  { from: 10, to: 10, Screen: MailStep },
  { from: 11, to: 11, Screen: BackupStep },
  { from: 12, to: 14, Screen: TestsStep },
  { from: 15, to: 15, Screen: ReportStep },
];

// The code `setup open` puts after "#code=", taken once and dropped from
// the address bar so that it stays out of the history.
function codeFromAddress(): string {
  const code = new URLSearchParams(location.hash.slice(1)).get("code") ?? "";
  if (location.hash) history.replaceState(history.state, "", location.pathname + location.search);
  return code;
}

export function SetupPage({ onSignedIn }: { onSignedIn: () => void }) {
  const [offered] = useState(codeFromAddress);
  const [status, setStatus] = useState<SetupStatus | null>(null);
  const [step, setStep] = useState(0);
  const { error, run } = useRequest();

  // Reads the status again and shows `to`, or the server's next step.
  async function load(to?: number) {
    const answer = await run(() => setupApi.status());
    if (!answer.ok) return;
    const s = answer.body.status;
    setStatus(s);
    let next = to ?? s.next_step;
    if (next === 5 && s.owner_exists) next = 6;
    setStep(s.next_step === 0 ? 0 : next);
  }
  useEffect(() => {
    load();
  }, []);

  if (!status) return <Status text={error} error />;
  if (status.next_step === 0) {
    if (!status.owner_exists) return <CodePage offered={offered} onRedeemed={() => load()} />;
    return (
      <SignIn
        notice="Sign in as the owner to continue the setup."
        onSignedIn={() => {
          onSignedIn();
          load();
        }}
      />
    );
  }
  if (step > lastStep) return <DoneStep />;
  const screen = screens.find((s) => step >= s.from && step <= s.to) ?? screens[0];
  const names = status.step_names.slice(screen.from - 1, screen.to).join(", ");
  return (
    <Card title={names} wide>
      <p class="aside-note">
        Step {screen.from === screen.to ? screen.from : `${screen.from}–${screen.to}`} of {lastStep}
      </p>
      <progress class="setup-progress" max={lastStep} value={screen.from - 1} aria-label="Setup progress" />
      <screen.Screen key={screen.from} status={status} onDone={() => load(screen.to + 1)} />
      <Status text={error} error />
    </Card>
  );
}

function CodePage({ offered, onRedeemed }: { offered: string; onRedeemed: () => void }) {
  const [code, setCode] = useState(offered);
  const { busy, error, run } = useRequest();

  async function redeem(typed = code) {
    const answer = await run(() => setupApi.redeem(typed));
    if (answer.ok) onRedeemed();
  }
  useEffect(() => {
    if (offered) redeem(offered);
  }, []);

  return (
    <Card title="Set up this server">
      <p>Enter the setup code that the server printed on its screen or in its log.</p>
      <Form onSubmit={() => redeem()}>
        <CodeField label="Setup code" value={code} onValue={setCode} />
        <button type="submit" disabled={busy}>
          Continue
        </button>
      </Form>
      <Status text={error} error />
    </Card>
  );
}
