// The file tree's records and routes as the server gives them.
import { call, type Answer } from "../api";

export interface Node {
  id: string;
  owner_id: string;
  parent_id?: string;
  kind: "folder" | "file";
  name: string;
  size: number;
  mime?: string;
  is_root: boolean;
  trashed: boolean;
  version: number;
  capabilities?: string;
  created_at: string;
  updated_at: string;
  trashed_at?: string;
}

export interface Place {
  node: Node;
  path: Node[];
}

export interface Share {
  id: string;
  node_id: string;
  node_name: string;
  node_kind: "file" | "folder";
  subject_type: "user" | "group";
  subject_id: string;
  subject_name: string;
  capabilities: string;
  granted_by: string;
  granted_by_name: string;
  created_at: string;
}

export interface Usage {
  bytes: number;
  files: number;
  limit_bytes: number;
}

export interface Page {
  items: Node[];
  next_cursor: string;
}

export type SortKey = "name" | "size" | "updated";

const node = (id: string) => `/api/v1/nodes/${encodeURIComponent(id)}`;

export const filesApi = {
  root: () => call<Node>("GET", "/api/v1/nodes/root"),
  get: (id: string) => call<Place>("GET", node(id)),
  // A folder with its path; an empty id is the caller's root.
  async place(id: string): Promise<Answer<Place>> {
    if (id) return filesApi.get(id);
    const root = await filesApi.root();
    return root.ok ? { ...root, body: { node: root.body, path: [root.body] } } : root;
  },
  children(id: string, sort: SortKey, desc: boolean, cursor = "") {
    const query = new URLSearchParams({ sort, order: desc ? "desc" : "asc", cursor });
    return call<Page>("GET", `${node(id)}/children?${query}`);
  },
  createFolder: (parentId: string, name: string) =>
    call<Node>("POST", `${node(parentId)}/children`, { name, kind: "folder" }),
  rename: (id: string, name: string) => call<Node>("PATCH", node(id), { name }),
  move: (id: string, parentId: string) => call<Node>("PATCH", node(id), { parent_id: parentId }),
  copy: (id: string, parentId: string) => call<Node>("POST", `${node(id)}/copy`, { parent_id: parentId }),
  trash: (id: string) => call("DELETE", node(id)),
  restore: (id: string) => call<Node>("POST", `${node(id)}/restore`),
  deleteForGood: (id: string) => call("DELETE", `${node(id)}/permanent`),
  trashList: () => call<{ items: Node[] }>("GET", "/api/v1/trash"),
  usage: () => call<Usage>("GET", "/api/v1/me/usage"),
  share: (id: string, to: { username: string; group_id: string }, capabilities: string) =>
    call<Share>("POST", `${node(id)}/shares`, { ...to, capabilities }),
  unshare: (shareId: string) => call("DELETE", `/api/v1/shares/${encodeURIComponent(shareId)}`),
  sharedWithMe: () => call<{ items: Node[] }>("GET", "/api/v1/shared-with-me"),
  sharedByMe: () => call<{ shares: Share[] }>("GET", "/api/v1/shared-by-me"),
};

// Every item of a folder, over all its pages, in name order.
export async function allChildren(id: string): Promise<Node[]> {
  const all: Node[] = [];
  let cursor = "";
  do {
    const page = await filesApi.children(id, "name", false, cursor);
    if (!page.ok) break;
    all.push(...page.body.items);
    cursor = page.body.next_cursor;
  } while (cursor);
  return all;
}

export type ContentMode = "inline" | "stream" | "download";

export function contentUrl(id: string, mode: ContentMode = "download"): string {
  const path = `/api/v1/content/${encodeURIComponent(id)}`;
  return mode === "download" ? path : `${path}?mode=${mode}`;
}

// The capability text names every capability the caller holds; lists of
// the caller's own items (the trash) carry none, and an owner holds all.
export function can(item: Node, capability: string): boolean {
  if (item.capabilities === undefined) return true;
  return item.capabilities.split(",").includes(capability);
}

export function formatBytes(bytes: number): string {
  const units = ["bytes", "KB", "MB", "GB", "TB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit++;
  }
  return unit === 0 ? `${value} ${units[0]}` : `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}
