// An activity event as a sentence: what was done, to which item by name
// where the event or the item itself names it.
import { call } from "./api";

interface Event {
  action: string;
  object_type?: string;
  object_id?: string;
  details: string;
}

const sentences: Record<string, string> = {
  "auth.login": "Signed in",
  "auth.passkey_login": "Signed in with a passkey",
  "auth.mfa": "Confirmed a sign-in with a second factor",
  "auth.mfa_lockout": "Second-factor attempts were locked out",
  "auth.lockout": "Sign-ins were locked out after failed attempts",
  "auth.session_revoked": "Signed out a session",
  "auth.step_up": "Confirmed with the password",
  "auth.device_code_started": "A device asked to sign in",
  "auth.device_code_approve": "Approved a device's sign-in",
  "auth.device_code_deny": "Refused a device's sign-in",
  "mfa.totp_enabled": "Turned on an authenticator app",
  "mfa.totp_confirm": "Confirmed the authenticator app",
  "mfa.recovery_codes_regenerated": "Made new recovery codes",
  "passkey.register": "Added a passkey",
  "passkey.delete": "Removed a passkey",
  "user.password_changed": "Changed the password",
  "admin.content_access": "An administrator was given access to the files",
  "admin.content_read": "An administrator read {item}",
  "node.upload": "Uploaded {item} to {parent}",
  "node.create_folder": "Created the folder {item} in {parent}",
  "node.rename": "Renamed {from} to {to}",
  "node.move": "Moved {item} to {to}",
  "node.copy": "Copied {source} to {dest}",
  "node.trash": "Moved {item} to the trash",
  "node.restore": "Brought {item} back from the trash",
  "node.delete": "Deleted {name} for good",
  "node.restore_version": "Put back an earlier version of {item}",
  "node.restore_folder_to": "Restored {item} to a point in time",
  "node.retention_purge": "The trash kept {item} long enough and removed it",
  "share.grant": "Shared {item}",
  "share.revoke": "Stopped sharing {item}",
  "quota.set": "The storage quota was changed",
  "guard.suspend": "A session was paused for unusual activity",
  "guard.lift": "A paused session was confirmed",
  "guard.throttle": "Changes were slowed for unusual activity",
};

// Texts that hold node ids, and the ids' names once asked.
const idFields = new Set(["parent", "to", "source", "dest"]);
const names = new Map<string, Promise<string>>();

function nameOf(id: string): Promise<string> {
  if (!names.has(id)) {
    names.set(
      id,
      call<{ node: { name: string; is_root: boolean } }>("GET", `/api/v1/nodes/${encodeURIComponent(id)}`).then((a) =>
        a.ok ? (a.body.node.is_root ? "My files" : a.body.node.name) : "an item",
      ),
    );
  }
  return names.get(id)!;
}

export async function sentence(event: Event): Promise<string> {
  const pattern = sentences[event.action];
  if (!pattern) return event.action;
  let details: Record<string, unknown> = {};
  try {
    details = JSON.parse(event.details);
  } catch {
    // an unreadable detail leaves the names out
  }
  const parts = await Promise.all(
    [...pattern.matchAll(/\{(\w+)\}/g)].map(async ([, key]) => {
      if (key === "item") return event.object_type === "node" && event.object_id ? nameOf(event.object_id) : "an item";
      const value = details[key];
      if (typeof value !== "string" || value === "") return "an item";
      return idFields.has(key) && event.action !== "node.rename" ? nameOf(value) : value;
    }),
  );
  let at = 0;
  return pattern.replace(/\{(\w+)\}/g, () => parts[at++]);
}
