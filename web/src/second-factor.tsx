// The account's authenticator app (TOTP) and its recovery codes.
import { renderSVG } from "uqr";
import { useEffect, useState } from "preact/hooks";
import { call } from "./api";
import { StepUpForm } from "./step-up";
import { Card, Field, Form, Status, useRequest } from "./ui";

interface MFAStatus {
  totp_enabled: boolean;
  recovery_codes_left: number;
  recovery_codes_total: number;
}

interface Enrollment {
  secret: string;
  uri: string;
}

type RecoveryCodes = { recovery_codes: string[] };

type Step = "idle" | "enrolling" | "confirming" | "regenerating" | "disabling";

export function SecondFactorSection() {
  const [status, setStatus] = useState<MFAStatus | null>(null);
  const [step, setStep] = useState<Step>("idle");
  const [codes, setCodes] = useState<string[] | null>(null);
  const [enrollment, setEnrollment] = useState<Enrollment | null>(null);
  const { error, run } = useRequest();

  async function reload() {
    const answer = await run(() => call<MFAStatus>("GET", "/api/v1/me/mfa"));
    if (answer.ok) setStatus(answer.body);
  }
  useEffect(() => {
    reload();
  }, []);

  function showCodes(fresh: string[]) {
    setCodes(fresh);
    setStep("idle");
    reload();
  }

  let body;
  if (codes) {
    body = <RecoveryCodeList codes={codes} onSaved={() => setCodes(null)} />;
  } else if (step === "enrolling") {
    body = (
      <StepUpForm<Enrollment>
        action="Show the key"
        method="POST"
        path="/api/v1/me/mfa/totp/begin"
        onDone={(answer) => {
          setEnrollment(answer.body);
          setStep("confirming");
        }}
        onCancel={() => setStep("idle")}
      />
    );
  } else if (step === "confirming" && enrollment) {
    body = <Enrolment enrollment={enrollment} onEnabled={showCodes} onCancel={() => setStep("idle")} />;
  } else if (step === "regenerating") {
    body = (
      <StepUpForm<RecoveryCodes>
        action="Make new recovery codes"
        method="POST"
        path="/api/v1/me/mfa/recovery-codes"
        onDone={(answer) => showCodes(answer.body.recovery_codes)}
        onCancel={() => setStep("idle")}
      />
    );
  } else if (step === "disabling") {
    body = (
      <StepUpForm
        action="Turn off"
        method="DELETE"
        path="/api/v1/me/mfa/totp"
        onDone={() => {
          setStep("idle");
          reload();
        }}
        onCancel={() => setStep("idle")}
      />
    );
  } else if (status?.totp_enabled) {
    body = (
      <>
        <p>
          An authenticator app is on. {status.recovery_codes_left} of {status.recovery_codes_total} recovery codes are
          left.
        </p>
        <div class="actions">
          <button type="button" onClick={() => setStep("regenerating")}>
            New recovery codes
          </button>
          <button type="button" class="quiet" onClick={() => setStep("disabling")}>
            Turn off
          </button>
        </div>
      </>
    );
  } else if (status) {
    body = (
      <>
        <p>Ask for a code from an authenticator app at each sign-in, after your password.</p>
        <button type="button" onClick={() => setStep("enrolling")}>
          Set up an authenticator app
        </button>
      </>
    );
  }

  return (
    <Card title="Two-step sign-in">
      {body}
      <Status text={error} error />
    </Card>
  );
}

function Enrolment(props: { enrollment: Enrollment; onEnabled: (codes: string[]) => void; onCancel: () => void }) {
  const { enrollment, onEnabled, onCancel } = props;
  const [code, setCode] = useState("");
  const { busy, error, run } = useRequest();

  async function confirm() {
    const answer = await run(() => call<RecoveryCodes>("POST", "/api/v1/me/mfa/totp/confirm", { code: code.trim() }));
    setCode("");
    if (answer.ok) onEnabled(answer.body.recovery_codes);
  }

  // An image of the library's SVG: nothing of it reaches the page's markup.
  const qr = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(renderSVG(enrollment.uri));
  return (
    <Form onSubmit={confirm}>
      <p>Scan this code with your authenticator app, or type the key into it.</p>
      <img class="qr" src={qr} alt="QR code of the authenticator key" width="200" height="200" />
      <p>
        Key: <code id="totp-secret">{enrollment.secret}</code>
      </p>
      <Field
        label="Code from the app"
        autocomplete="one-time-code"
        inputMode="numeric"
        required
        value={code}
        onValue={setCode}
      />
      <div class="actions">
        <button type="submit" disabled={busy}>
          Turn on
        </button>
        <button type="button" class="quiet" onClick={onCancel}>
          Cancel
        </button>
      </div>
      <Status text={error} error />
    </Form>
  );
}

function RecoveryCodeList({ codes, onSaved }: { codes: string[]; onSaved: () => void }) {
  function download() {
    const text = "Recovery codes. Each works once, in place of a code from your app.\n\n" + codes.join("\n") + "\n";
    const link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob([text], { type: "text/plain" }));
    link.download = "recovery-codes.txt";
    link.click();
    URL.revokeObjectURL(link.href);
  }
  return (
    <>
      <p>Keep these recovery codes somewhere safe. They are shown only now; each works once.</p>
      <ul class="codes" aria-label="Recovery codes">
        {codes.map((code) => (
          <li key={code}>
            <code>{code}</code>
          </li>
        ))}
      </ul>
      <div class="actions">
        <button type="button" onClick={download}>
          Download as text
        </button>
        <button type="button" class="quiet" onClick={onSaved}>
          I have saved them
        </button>
      </div>
    </>
  );
}
