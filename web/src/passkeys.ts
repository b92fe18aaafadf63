// Passkey ceremonies between the server's options JSON and the browser's
// navigator.credentials, whose options and answers hold ArrayBuffers where
// the JSON holds unpadded base64url text.
import { call, type Answer } from "./api";

interface Begun {
  challenge_id: string;
  options: { publicKey: Record<string, any> };
}

export interface PasskeyInfo {
  id: string;
  name: string;
  created_at: string;
  last_used_at?: string;
  backup_eligible: boolean;
  backed_up: boolean;
}

function bytes(text: string): ArrayBuffer {
  const base64 = text.replace(/-/g, "+").replace(/_/g, "/");
  const binary = atob(base64 + "=".repeat((4 - (base64.length % 4)) % 4));
  return Uint8Array.from(binary, (c) => c.charCodeAt(0)).buffer;
}

function text(buffer: ArrayBuffer | null): string | null {
  if (buffer === null) return null;
  let binary = "";
  for (const byte of new Uint8Array(buffer)) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function descriptors(list: { id: string }[] | undefined) {
  return list?.map((d) => ({ ...d, id: bytes(d.id) }));
}

// Header values travel as octets; the name's UTF-8 bytes, one per character.
function octets(value: string): string {
  return String.fromCharCode(...new TextEncoder().encode(value));
}

// The browser refused or the person cancelled: nothing reached the server.
const cancelled: Answer<never> = {
  ok: false,
  status: 0,
  code: "cancelled",
  message: "The passkey request was cancelled or timed out.",
};

function credentialJSON(credential: PublicKeyCredential, response: Record<string, unknown>) {
  return {
    id: credential.id,
    rawId: text(credential.rawId),
    type: credential.type,
    authenticatorAttachment: credential.authenticatorAttachment,
    response: { clientDataJSON: text(credential.response.clientDataJSON), ...response },
    clientExtensionResults: credential.getClientExtensionResults(),
  };
}

export function passkeysSupported(): boolean {
  return typeof window.PublicKeyCredential === "function" && !!navigator.credentials;
}

export async function passkeysAvailable(): Promise<boolean> {
  const answer = await call<{ passkeys_available?: boolean }>("GET", "/api/v1/system/version");
  return passkeysSupported() && answer.ok && answer.body.passkeys_available === true;
}

export async function signInWithPasskey(): Promise<Answer<unknown>> {
  const begun = await call<Begun>("POST", "/api/v1/auth/passkey/begin");
  if (!begun.ok) return begun;
  const options = begun.body.options.publicKey;
  let credential: PublicKeyCredential;
  try {
    credential = (await navigator.credentials.get({
      publicKey: {
        ...options,
        challenge: bytes(options.challenge),
        allowCredentials: descriptors(options.allowCredentials),
      } as PublicKeyCredentialRequestOptions,
    })) as PublicKeyCredential;
  } catch {
    return cancelled;
  }
  const response = credential.response as AuthenticatorAssertionResponse;
  const answer = credentialJSON(credential, {
    authenticatorData: text(response.authenticatorData),
    signature: text(response.signature),
    userHandle: text(response.userHandle),
  });
  return call("POST", "/api/v1/auth/passkey/finish", answer, { "X-Passkey-Challenge": begun.body.challenge_id });
}

// `password` is the step-up: a session alone cannot add a way to sign in.
export async function registerPasskey(name: string, password: string): Promise<Answer<PasskeyInfo>> {
  const begun = await call<Begun>("POST", "/api/v1/me/passkeys/register/begin", { password });
  if (!begun.ok) return begun;
  const options = begun.body.options.publicKey;
  let credential: PublicKeyCredential;
  try {
    credential = (await navigator.credentials.create({
      publicKey: {
        ...options,
        challenge: bytes(options.challenge),
        user: { ...options.user, id: bytes(options.user.id) },
        excludeCredentials: descriptors(options.excludeCredentials),
      } as PublicKeyCredentialCreationOptions,
    })) as PublicKeyCredential;
  } catch {
    return cancelled;
  }
  const response = credential.response as AuthenticatorAttestationResponse;
  const answer = credentialJSON(credential, {
    attestationObject: text(response.attestationObject),
    transports: response.getTransports?.() ?? [],
  });
  return call<PasskeyInfo>("POST", "/api/v1/me/passkeys/register/finish", answer, {
    "X-Passkey-Challenge": begun.body.challenge_id,
    "X-Passkey-Name": octets(name.trim()),
  });
}
