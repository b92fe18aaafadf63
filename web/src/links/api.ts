// Share links as the server gives them: the owner's routes and the public
// routes a visitor's page calls.
import { call } from "../api";
import type { Node, Page } from "../files/api";

export interface ShareLink {
  id: string;
  node_id: string;
  node_name: string;
  node_kind: "file" | "folder";
  created_by_name: string;
  token?: string;
  url?: string;
  capabilities: string;
  upload_only: boolean;
  label?: string;
  has_password: boolean;
  require_login: boolean;
  recipient_email?: string;
  expires_at?: string;
  max_uses?: number; // absent: no limit
  use_count: number;
  max_downloads?: number;
  download_count: number;
  notify: boolean;
  state: "active" | "expired" | "revoked" | "exhausted";
  created_at: string;
  last_access_at?: string;
  failed_attempts?: number;
}

export interface Access {
  time: string;
  action: string;
  node_id?: string;
  ip?: string;
  user_agent?: string;
  detail?: string;
}

// What the owner sets; the server's keys.
export interface LinkFields {
  capabilities: string;
  label: string;
  password: string;
  require_login: boolean;
  recipient_email: string;
  expires_at: string;
  max_uses: number;
  max_downloads: number;
  notify: boolean;
}

export interface LinkInfo {
  name: string;
  kind: "file" | "folder";
  node_id: string;
  capabilities: string;
  upload_only: boolean;
  needs_password: boolean;
  needs_sign_in: boolean;
  shared_by: string;
  expires_at?: string;
  product_name: string;
  unlocked: boolean;
  handoff_code?: string;
}

const link = (id: string) => `/api/v1/links/${encodeURIComponent(id)}`;

export const linksApi = {
  create: (nodeId: string, fields: LinkFields) =>
    call<ShareLink>("POST", `/api/v1/nodes/${encodeURIComponent(nodeId)}/links`, fields),
  forNode: (nodeId: string) => call<{ links: ShareLink[] }>("GET", `/api/v1/nodes/${encodeURIComponent(nodeId)}/links`),
  mine: () => call<{ links: ShareLink[] }>("GET", "/api/v1/links"),
  all: (state: string) => call<{ links: ShareLink[] }>("GET", `/api/v1/admin/links?state=${encodeURIComponent(state)}`),
  update: (id: string, fields: Partial<Omit<LinkFields, "recipient_email">>) => call<ShareLink>("PATCH", link(id), fields),
  revoke: (id: string) => call("DELETE", link(id)),
  history: (id: string) => call<{ access: Access[] }>("GET", `${link(id)}/access`),
};

// The public routes of one link's URL token.
export function visitApi(token: string) {
  const base = `/api/v1/public/links/${encodeURIComponent(token)}`;
  return {
    info: () => call<LinkInfo>("GET", base),
    unlock: (password: string) => call<{ unlocked: boolean; node_id: string }>("POST", `${base}/unlock`, { password }),
    node: (id: string) => call<{ node: Node; path: Node[] }>("GET", `${base}/nodes/${encodeURIComponent(id)}`),
    children: (id: string, cursor = "") =>
      call<Page>("GET", `${base}/nodes/${encodeURIComponent(id)}/children?${new URLSearchParams({ cursor })}`),
    thumbnail: (id: string, size: number) => `${base}/media/${encodeURIComponent(id)}/thumbnail?size=${size}`,
    content: (id: string, mode?: "inline" | "stream") =>
      `${base}/content/${encodeURIComponent(id)}${mode ? `?mode=${mode}` : ""}`,
    upload: (name: string, parent?: string) => {
      const query = new URLSearchParams({ name });
      if (parent) query.set("parent", parent);
      return `${base}/upload?${query}`;
    },
  };
}

// The link into the native app, which redeems the code for the link.
export function appLink(host: string, code: string): string {
  return `tallowmere://open?host=${encodeURIComponent(host)}&code=${encodeURIComponent(code)}`;
}

export const capabilityChoices = [
  { name: "view", label: "See it" },
  { name: "preview", label: "Preview" },
  { name: "play", label: "Play media" },
  { name: "download", label: "Download" },
  { name: "upload", label: "Add files" },
];
