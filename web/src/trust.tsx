// For any device, signed in or not: the root certificate of the server's
// own certificate authority, with what to compare before trusting it.
import { useEffect, useState } from "preact/hooks";
import { call } from "./api";
import { modeLabel } from "./network-admin";
import { Card, Status } from "./ui";

interface Trust {
  mode: string;
  https: boolean;
  public_url: string;
  product_name: string;
  hostname: string;
  fingerprint?: string;
  root_expires?: string;
  names?: string[];
  addresses?: string[];
}

export function TrustPage() {
  const [trust, setTrust] = useState<Trust | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    call<Trust>("GET", "/api/v1/system/trust").then((answer) => {
      if (answer.ok) setTrust(answer.body);
      else setError(answer.message);
    });
  }, []);

  if (!trust) return <Status text={error} error={!!error} />;
  if (!trust.fingerprint) {
    return (
      <Card title="Trust this server">
        <p>
          {trust.mode === "https-local"
            ? "The certificate authority of this server is not available right now."
            : `This server does not use its own certificate authority (${modeLabel(trust.mode)}), so there is nothing to install.`}
        </p>
      </Card>
    );
  }
  return (
    <Card title={`Trust ${trust.product_name} on this device`}>
      <p>
        {trust.https
          ? "This connection is already secured with the server's certificate."
          : "Install the server's root certificate once on each device; the browser then opens the HTTPS address without a warning."}
      </p>
      <div class="actions">
        <a class="button" href="/ca.crt" download>
          Download the root certificate
        </a>
        <a class="button quiet" href="/ca.pem" download>
          PEM form
        </a>
      </div>
      <p>Compare this fingerprint (SHA-256) with the one your device shows before you trust it:</p>
      <p class="fingerprint" id="trust-fingerprint">
        <code>{trust.fingerprint}</code>
      </p>
      <p>
        <small>Valid until {new Date(trust.root_expires ?? "").toLocaleDateString()}.</small>
      </p>
      <h3>Names and addresses it covers</h3>
      <ul class="list">
        {[...(trust.names ?? []), ...(trust.addresses ?? [])].map((n) => (
          <li key={n}>
            <span>{n}</span>
          </li>
        ))}
      </ul>
      {trust.public_url && (
        <p>
          Then open <a href={trust.public_url + "/"}>{trust.public_url}</a>.
        </p>
      )}
    </Card>
  );
}
