// Approving a device that shows a sign-in code ("/activate?code=...").
import { useState } from "preact/hooks";
import { call } from "./api";
import { Card, CodeField, Form, Status, useRequest } from "./ui";

interface DeviceRequest {
  user_code: string;
  client_profile: string;
  device_name?: string;
  ip?: string;
  requested_at: string;
}

export function ActivatePage() {
  const [code, setCode] = useState(() => new URLSearchParams(location.search).get("code") ?? "");
  const [request, setRequest] = useState<DeviceRequest | null>(null);
  const [outcome, setOutcome] = useState("");
  const { busy, error, run } = useRequest();

  async function lookUp() {
    setOutcome("");
    const answer = await run(() =>
      call<DeviceRequest>("GET", `/api/v1/me/devices/pending?code=${encodeURIComponent(code.trim())}`),
    );
    setRequest(answer.ok ? answer.body : null);
  }

  async function decide(decision: "approve" | "deny") {
    if (!request) return;
    const answer = await run(() => call("POST", `/api/v1/me/devices/${decision}`, { code: request.user_code }));
    if (!answer.ok) return;
    setRequest(null);
    setCode("");
    setOutcome(decision === "approve" ? "The device is signed in." : "The sign-in was declined.");
  }

  return (
    <Card title="Sign in a device">
      {request ? (
        <>
          <p>
            <strong>{request.device_name || "A device"}</strong> ({request.client_profile}
            {request.ip ? `, ${request.ip}` : ""}) asks to sign in to your account with the code{" "}
            <code>{request.user_code}</code>.
          </p>
          <div class="actions">
            <button type="button" disabled={busy} onClick={() => decide("approve")}>
              Approve
            </button>
            <button type="button" class="quiet" disabled={busy} onClick={() => decide("deny")}>
              Deny
            </button>
          </div>
        </>
      ) : (
        <Form onSubmit={lookUp}>
          <CodeField label="Code shown on the device" value={code} onValue={setCode} />
          <button type="submit" disabled={busy}>
            Continue
          </button>
        </Form>
      )}
      <Status text={error || outcome} error={!!error} />
    </Card>
  );
}
