// Calls to the server's JSON API. A refusal carries the text the server
// gave, so pages show exactly what the API says.

export type Answer<T> = { ok: true; status: number; body: T } | { ok: false; status: number; code: string; message: string };

interface Problem {
  type?: string;
  title?: string;
  detail?: string;
}

export interface User {
  id: string;
  username: string;
  email?: string;
  display_name: string;
  is_owner: boolean;
  roles: string[];
  must_change_password: boolean;
}

export interface Me {
  user: User;
  session: { id: string; client_profile: string; expires_at: string };
}

export type LoginAnswer = { status: "ok" } | { status: "mfa_required"; mfa_token: string };

export async function call<T = unknown>(
  method: string,
  path: string,
  body?: unknown,
  headers: Record<string, string> = {},
): Promise<Answer<T>> {
  let response: Response;
  try {
    response = await fetch(path, {
      method,
      headers: body === undefined ? headers : { ...headers, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: "same-origin",
    });
  } catch {
    return unreachable;
  }
  const parsed = response.status === 204 ? null : await response.json().catch(() => null);
  return answerOf<T>(response.status, parsed);
}

export const unreachable = { ok: false, status: 0, code: "unreachable", message: "The server cannot be reached." } as const;

// The answer to a request that reached the server, from its status and its
// body read as JSON (null when it was not).
export function answerOf<T>(status: number, parsed: unknown): Answer<T> {
  if (status >= 200 && status < 300) return { ok: true, status, body: parsed as T };
  const problem = (parsed ?? {}) as Problem;
  return {
    ok: false,
    status,
    code: problem.type?.split(":").pop() ?? "",
    message: problem.detail || problem.title || `The request failed (HTTP ${status}).`,
  };
}

// A change that the server lets through only with the password again.
export function stepUp<T = unknown>(method: string, path: string, password: string): Promise<Answer<T>> {
  return call<T>(method, path, { password });
}

export function isAdmin(user: User): boolean {
  return user.is_owner || user.roles.includes("admin");
}

export async function productName(fallback: string): Promise<string> {
  const answer = await call<{ product_name?: string }>("GET", "/api/v1/system/version");
  return answer.ok && answer.body.product_name ? answer.body.product_name : fallback;
}
