CREATE TABLE node_meta (
  node_id TEXT PRIMARY KEY REFERENCES nodes (id) ON DELETE CASCADE,
  taken_at TEXT,
  modified_at TEXT,
  latitude REAL CHECK (latitude IS NULL OR latitude BETWEEN -90 AND 90),
  longitude REAL CHECK (longitude IS NULL OR longitude BETWEEN -180 AND 180),
  source TEXT
);

ALTER TABLE upload_sessions ADD COLUMN taken_at TEXT;
ALTER TABLE upload_sessions ADD COLUMN modified_at TEXT;

CREATE TABLE imports (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  target_id TEXT NOT NULL REFERENCES nodes (id) ON DELETE CASCADE,
  archive_ids TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'auto',
  dedupe TEXT NOT NULL DEFAULT 'anywhere' CHECK (dedupe IN ('anywhere', 'folder')),
  state TEXT NOT NULL DEFAULT 'queued' CHECK (state IN ('queued', 'running', 'paused', 'done', 'failed', 'cancelled')),
  detected TEXT,
  archive_index INTEGER NOT NULL DEFAULT 0,
  entry_index INTEGER NOT NULL DEFAULT 0,
  total_entries INTEGER NOT NULL DEFAULT 0,
  files_imported INTEGER NOT NULL DEFAULT 0,
  bytes_imported INTEGER NOT NULL DEFAULT 0,
  duplicates INTEGER NOT NULL DEFAULT 0,
  skipped INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0,
  dated INTEGER NOT NULL DEFAULT 0,
  current TEXT,
  message TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  finished_at TEXT
);

CREATE INDEX imports_user ON imports (user_id, created_at);
CREATE INDEX imports_state ON imports (state, created_at);
