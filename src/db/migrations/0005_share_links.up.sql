CREATE TABLE share_links (
  id TEXT PRIMARY KEY,
  node_id TEXT NOT NULL REFERENCES nodes (id) ON DELETE CASCADE,
  created_by TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  token_enc BLOB NOT NULL,
  capabilities INTEGER NOT NULL,
  label TEXT,
  password_hash TEXT,
  require_login INTEGER NOT NULL DEFAULT 0 CHECK (require_login IN (0, 1)),
  recipient_email TEXT,
  expires_at TEXT,
  max_uses INTEGER,
  use_count INTEGER NOT NULL DEFAULT 0,
  max_downloads INTEGER,
  download_count INTEGER NOT NULL DEFAULT 0,
  notify INTEGER NOT NULL DEFAULT 0 CHECK (notify IN (0, 1)),
  revoked_at TEXT,
  revoked_by TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_access_at TEXT
);

CREATE INDEX share_links_node ON share_links (node_id);
CREATE INDEX share_links_creator ON share_links (created_by, created_at);

CREATE TABLE share_link_sessions (
  id TEXT PRIMARY KEY,
  link_id TEXT NOT NULL REFERENCES share_links (id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  user_id TEXT,
  ip TEXT,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);

CREATE INDEX share_link_sessions_link ON share_link_sessions (link_id);

CREATE TABLE share_link_access (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  link_id TEXT NOT NULL REFERENCES share_links (id) ON DELETE CASCADE,
  ts TEXT NOT NULL,
  action TEXT NOT NULL CHECK (action IN ('open', 'unlock', 'unlock_failed', 'list', 'download', 'stream', 'preview', 'upload', 'denied')),
  node_id TEXT,
  ip TEXT,
  user_agent TEXT,
  user_id TEXT,
  detail TEXT
);

CREATE INDEX share_link_access_link ON share_link_access (link_id, ts);

CREATE TABLE share_link_attempts (
  link_id TEXT NOT NULL REFERENCES share_links (id) ON DELETE CASCADE,
  ip TEXT NOT NULL,
  failures INTEGER NOT NULL DEFAULT 0,
  locked_until TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (link_id, ip)
);

CREATE TABLE handoff_codes (
  code_hash TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('link', 'node')),
  target_id TEXT NOT NULL,
  user_id TEXT,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  used_at TEXT
);
