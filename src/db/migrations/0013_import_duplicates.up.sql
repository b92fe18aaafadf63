-- What an import passed over because the content was already there, and
-- the copy it found, so that holes in an imported tree can be explained.
CREATE TABLE import_duplicates (
  seq INTEGER PRIMARY KEY,
  import_id TEXT NOT NULL REFERENCES imports (id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  existing_id TEXT REFERENCES nodes (id) ON DELETE SET NULL
);
CREATE INDEX import_duplicates_import ON import_duplicates (import_id, seq);
CREATE INDEX import_duplicates_existing ON import_duplicates (existing_id);
