CREATE TABLE blobs (
  id TEXT PRIMARY KEY,
  volume_id TEXT NOT NULL REFERENCES volumes (id),
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL CHECK (size >= 0),
  refcount INTEGER NOT NULL DEFAULT 0 CHECK (refcount >= 0),
  created_at TEXT NOT NULL,
  UNIQUE (volume_id, sha256)
);

CREATE TABLE nodes (
  id TEXT PRIMARY KEY,
  organization_id TEXT,
  owner_id TEXT NOT NULL REFERENCES users (id),
  parent_id TEXT REFERENCES nodes (id),
  kind TEXT NOT NULL CHECK (kind IN ('folder', 'file')),
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 255),
  blob_id TEXT REFERENCES blobs (id),
  size INTEGER NOT NULL DEFAULT 0 CHECK (size >= 0),
  mime TEXT,
  is_root INTEGER NOT NULL DEFAULT 0 CHECK (is_root IN (0, 1)),
  trashed_at TEXT,
  trashed_from TEXT,
  version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK ((kind = 'file') = (blob_id IS NOT NULL)),
  CHECK (is_root = 0 OR parent_id IS NULL)
);

CREATE UNIQUE INDEX nodes_one_root_per_user ON nodes (owner_id) WHERE is_root = 1;
CREATE UNIQUE INDEX nodes_sibling_name ON nodes (parent_id, name COLLATE NOCASE) WHERE trashed_at IS NULL;
CREATE INDEX nodes_parent ON nodes (parent_id, kind, name COLLATE NOCASE);
CREATE INDEX nodes_owner_trashed ON nodes (owner_id, trashed_at);
CREATE INDEX nodes_blob ON nodes (blob_id);

CREATE TABLE quotas (
  subject_type TEXT NOT NULL CHECK (subject_type IN ('user', 'group')),
  subject_id TEXT NOT NULL,
  limit_bytes INTEGER NOT NULL CHECK (limit_bytes >= 0),
  soft_percent INTEGER NOT NULL DEFAULT 90 CHECK (soft_percent BETWEEN 1 AND 100),
  updated_at TEXT NOT NULL,
  PRIMARY KEY (subject_type, subject_id)
);

CREATE TABLE usage (
  user_id TEXT PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
  bytes INTEGER NOT NULL DEFAULT 0 CHECK (bytes >= 0),
  files INTEGER NOT NULL DEFAULT 0 CHECK (files >= 0),
  updated_at TEXT NOT NULL
);
