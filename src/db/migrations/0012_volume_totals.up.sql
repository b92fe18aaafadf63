-- The bytes of each volume's blob rows, kept as a running total so that
-- placing content never sums the whole store. The triggers keep it in the
-- transaction that changes the rows.
ALTER TABLE volumes ADD COLUMN used_bytes INTEGER NOT NULL DEFAULT 0;

UPDATE volumes SET used_bytes = (SELECT COALESCE(SUM(b.size), 0) FROM blobs b WHERE b.volume_id = volumes.id);

CREATE TRIGGER blobs_count_insert AFTER INSERT ON blobs BEGIN
  UPDATE volumes SET used_bytes = used_bytes + NEW.size WHERE id = NEW.volume_id;
END;

CREATE TRIGGER blobs_count_delete AFTER DELETE ON blobs BEGIN
  UPDATE volumes SET used_bytes = used_bytes - OLD.size WHERE id = OLD.volume_id;
END;

CREATE TRIGGER blobs_count_update AFTER UPDATE OF size, volume_id ON blobs BEGIN
  UPDATE volumes SET used_bytes = used_bytes - OLD.size WHERE id = OLD.volume_id;
  UPDATE volumes SET used_bytes = used_bytes + NEW.size WHERE id = NEW.volume_id;
END;
