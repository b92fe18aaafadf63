CREATE TABLE node_versions (
  id TEXT PRIMARY KEY,
  node_id TEXT NOT NULL REFERENCES nodes (id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  blob_id TEXT NOT NULL REFERENCES blobs (id),
  size INTEGER NOT NULL,
  mime TEXT,
  name TEXT NOT NULL,
  valid_from TEXT NOT NULL,
  valid_until TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT 'replace' CHECK (reason IN ('replace', 'restore', 'rollback', 'conflict')),
  created_by TEXT
);

CREATE INDEX node_versions_node ON node_versions (node_id, valid_until);

CREATE TABLE node_changes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  node_id TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  parent_id TEXT,
  op TEXT NOT NULL CHECK (op IN ('create', 'update', 'delete')),
  ts TEXT NOT NULL
);

CREATE INDEX node_changes_owner ON node_changes (owner_id, seq);

CREATE TRIGGER nodes_change_insert AFTER INSERT ON nodes
BEGIN
  INSERT INTO node_changes (node_id, owner_id, parent_id, op, ts)
  VALUES (NEW.id, NEW.owner_id, NEW.parent_id, 'create', NEW.updated_at);
END;

CREATE TRIGGER nodes_change_update AFTER UPDATE ON nodes
BEGIN
  INSERT INTO node_changes (node_id, owner_id, parent_id, op, ts)
  VALUES (NEW.id, NEW.owner_id, NEW.parent_id, 'update', NEW.updated_at);
END;

CREATE TRIGGER nodes_change_delete AFTER DELETE ON nodes
BEGIN
  INSERT INTO node_changes (node_id, owner_id, parent_id, op, ts)
  VALUES (OLD.id, OLD.owner_id, OLD.parent_id, 'delete', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END;

ALTER TABLE sessions ADD COLUMN suspended_at TEXT;
ALTER TABLE sessions ADD COLUMN suspend_reason TEXT;
ALTER TABLE users ADD COLUMN protected_until TEXT;

CREATE TABLE guard_incidents (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  session_id TEXT,
  kind TEXT NOT NULL,
  counts TEXT NOT NULL,
  action TEXT NOT NULL CHECK (action IN ('throttle', 'suspend')),
  created_at TEXT NOT NULL,
  resolved_at TEXT,
  resolution TEXT CHECK (resolution IN ('this_was_me', 'blocked', 'expired'))
);

CREATE INDEX guard_incidents_user ON guard_incidents (user_id, created_at);

CREATE TABLE admin_access_grants (
  id TEXT PRIMARY KEY,
  admin_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  node_id TEXT,
  reason TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  revoked_at TEXT,
  uses INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX admin_access_grants_admin ON admin_access_grants (admin_id, expires_at);

CREATE TABLE invitations (
  id TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL UNIQUE,
  email TEXT,
  role TEXT NOT NULL DEFAULT 'user' CHECK (role IN ('user', 'guest', 'admin')),
  invited_by TEXT NOT NULL REFERENCES users (id),
  note TEXT,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  accepted_at TEXT,
  user_id TEXT REFERENCES users (id),
  revoked_at TEXT
);
