ALTER TABLE blobs ADD COLUMN enc_version INTEGER NOT NULL DEFAULT 0 CHECK (enc_version IN (0, 1));
ALTER TABLE blobs ADD COLUMN key_wrapped BLOB;
ALTER TABLE blobs ADD COLUMN stored_sha256 TEXT;
ALTER TABLE blobs ADD COLUMN stored_size INTEGER;

ALTER TABLE nodes ADD COLUMN scan_status TEXT NOT NULL DEFAULT 'none'
  CHECK (scan_status IN ('none', 'pending', 'clean', 'infected', 'skipped', 'error'));
ALTER TABLE nodes ADD COLUMN scan_detail TEXT;
ALTER TABLE nodes ADD COLUMN scanned_at TEXT;
ALTER TABLE nodes ADD COLUMN quarantined_at TEXT;

CREATE INDEX nodes_scan_pending ON nodes (scan_status) WHERE scan_status = 'pending';

CREATE TABLE device_codes (
  id TEXT PRIMARY KEY,
  device_code_hash TEXT NOT NULL UNIQUE,
  user_code TEXT NOT NULL UNIQUE,
  client_profile TEXT NOT NULL,
  device_name TEXT,
  ip TEXT,
  user_agent TEXT,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  last_poll_at TEXT,
  poll_count INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'approved', 'denied', 'consumed', 'expired')),
  approved_by TEXT REFERENCES users (id),
  approved_at TEXT,
  session_id TEXT,
  token_sealed BLOB
);

CREATE INDEX device_codes_expires ON device_codes (expires_at);
