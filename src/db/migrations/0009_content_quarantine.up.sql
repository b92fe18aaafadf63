-- Quarantine belongs to the content, so that every version and copy holding
-- it stays refused; node_id is the file it was found in.
CREATE TABLE quarantined_blobs (
  blob_id TEXT PRIMARY KEY REFERENCES blobs (id) ON DELETE CASCADE,
  node_id TEXT NOT NULL,
  signature TEXT,
  quarantined_at TEXT NOT NULL
);

INSERT OR IGNORE INTO quarantined_blobs (blob_id, node_id, signature, quarantined_at)
  SELECT blob_id, id, scan_detail, quarantined_at FROM nodes
  WHERE kind = 'file' AND blob_id IS NOT NULL AND quarantined_at IS NOT NULL
  ORDER BY quarantined_at;

ALTER TABLE nodes DROP COLUMN quarantined_at;

-- A file the daemon could not judge waits behind the others from this time.
ALTER TABLE nodes ADD COLUMN scan_postponed_at TEXT;
