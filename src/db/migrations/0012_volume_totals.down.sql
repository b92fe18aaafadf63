DROP TRIGGER blobs_count_update;
DROP TRIGGER blobs_count_delete;
DROP TRIGGER blobs_count_insert;
ALTER TABLE volumes DROP COLUMN used_bytes;
