CREATE TABLE upload_sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  parent_id TEXT NOT NULL REFERENCES nodes (id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  size INTEGER NOT NULL CHECK (size >= 0),
  chunk_size INTEGER NOT NULL CHECK (chunk_size > 0),
  expected_sha256 TEXT,
  volume_id TEXT NOT NULL REFERENCES volumes (id),
  temp_path TEXT NOT NULL,
  replace INTEGER NOT NULL DEFAULT 0 CHECK (replace IN (0, 1)),
  received_bytes INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'open' CHECK (state IN ('open', 'completing', 'done', 'aborted')),
  node_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);

CREATE INDEX upload_sessions_user ON upload_sessions (user_id, state);
CREATE INDEX upload_sessions_expires ON upload_sessions (expires_at);

CREATE TABLE upload_chunks (
  session_id TEXT NOT NULL REFERENCES upload_sessions (id) ON DELETE CASCADE,
  idx INTEGER NOT NULL CHECK (idx >= 0),
  size INTEGER NOT NULL CHECK (size > 0),
  sha256 TEXT NOT NULL,
  received_at TEXT NOT NULL,
  PRIMARY KEY (session_id, idx)
);

CREATE TABLE media_metadata (
  blob_id TEXT PRIMARY KEY REFERENCES blobs (id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('image', 'video', 'audio', 'other')),
  container TEXT,
  duration_ms INTEGER,
  width INTEGER,
  height INTEGER,
  video_codec TEXT,
  audio_codec TEXT,
  bitrate INTEGER,
  frame_rate REAL,
  audio_tracks TEXT,
  subtitle_tracks TEXT,
  chapters TEXT,
  tags TEXT,
  orientation INTEGER,
  probed_with TEXT NOT NULL,
  probed_at TEXT NOT NULL
);

CREATE TABLE playback_positions (
  user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  node_id TEXT NOT NULL REFERENCES nodes (id) ON DELETE CASCADE,
  position_ms INTEGER NOT NULL CHECK (position_ms >= 0),
  duration_ms INTEGER,
  finished INTEGER NOT NULL DEFAULT 0 CHECK (finished IN (0, 1)),
  updated_at TEXT NOT NULL,
  PRIMARY KEY (user_id, node_id)
);

CREATE INDEX playback_positions_recent ON playback_positions (user_id, updated_at);

CREATE TABLE job_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job TEXT NOT NULL,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  result TEXT CHECK (result IN ('success', 'failure')),
  detail TEXT
);

CREATE INDEX job_runs_job ON job_runs (job, started_at);

CREATE TABLE backup_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  target TEXT NOT NULL,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  result TEXT CHECK (result IN ('success', 'failure')),
  blobs_copied INTEGER NOT NULL DEFAULT 0,
  bytes_copied INTEGER NOT NULL DEFAULT 0,
  blobs_total INTEGER NOT NULL DEFAULT 0,
  detail TEXT
);
