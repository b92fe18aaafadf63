DROP TABLE imports;
ALTER TABLE upload_sessions DROP COLUMN modified_at;
ALTER TABLE upload_sessions DROP COLUMN taken_at;
DROP TABLE node_meta;
