DROP INDEX handoff_codes_session;
ALTER TABLE handoff_codes DROP COLUMN nonce;
ALTER TABLE handoff_codes DROP COLUMN session_id;
DROP INDEX share_link_access_ts;
DROP INDEX share_link_access_session;
ALTER TABLE share_link_access DROP COLUMN session_id;
DROP TABLE share_link_downloads;
