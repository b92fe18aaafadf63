CREATE TABLE share_link_downloads (
  session_id TEXT NOT NULL REFERENCES share_link_sessions (id) ON DELETE CASCADE,
  node_id TEXT NOT NULL,
  PRIMARY KEY (session_id, node_id)
) WITHOUT ROWID;

ALTER TABLE share_link_access ADD COLUMN session_id TEXT;
CREATE INDEX share_link_access_session ON share_link_access (session_id, node_id, action, ts) WHERE session_id IS NOT NULL;
CREATE INDEX share_link_access_ts ON share_link_access (ts);

ALTER TABLE handoff_codes ADD COLUMN session_id TEXT;
ALTER TABLE handoff_codes ADD COLUMN nonce TEXT;
CREATE INDEX handoff_codes_session ON handoff_codes (session_id) WHERE session_id IS NOT NULL;
