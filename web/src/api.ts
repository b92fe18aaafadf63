// Calls to the server's JSON API and the reading of its problem answers.

export type LoginResult =
  | { kind: "signed-in" }
  | { kind: "second-factor" }
  | { kind: "failed"; message: string };

interface Problem {
  title?: string;
  detail?: string;
}

export async function signIn(login: string, password: string): Promise<LoginResult> {
  let response: Response;
  try {
    response = await fetch("/api/v1/auth/login", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ login, password }),
      credentials: "same-origin",
    });
  } catch {
    return { kind: "failed", message: "The server cannot be reached." };
  }
  const body = await response.json().catch(() => null);
  if (!response.ok) return { kind: "failed", message: problemMessage(response, body) };
  return body?.status === "mfa_required" ? { kind: "second-factor" } : { kind: "signed-in" };
}

export async function productName(fallback: string): Promise<string> {
  try {
    const response = await fetch("/api/v1/system/version");
    const body = await response.json();
    return typeof body?.product_name === "string" && body.product_name !== "" ? body.product_name : fallback;
  } catch {
    return fallback;
  }
}

function problemMessage(response: Response, body: Problem | null): string {
  return body?.detail || body?.title || `Sign-in failed (HTTP ${response.status}).`;
}
