ALTER TABLE nodes DROP COLUMN scan_postponed_at;
ALTER TABLE nodes ADD COLUMN quarantined_at TEXT;
UPDATE nodes SET quarantined_at = (SELECT q.quarantined_at FROM quarantined_blobs q WHERE q.blob_id = nodes.blob_id)
  WHERE kind = 'file';
DROP TABLE quarantined_blobs;
