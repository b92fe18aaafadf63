DROP INDEX nodes_parent;
CREATE INDEX nodes_parent ON nodes (parent_id, kind, name COLLATE NOCASE);
