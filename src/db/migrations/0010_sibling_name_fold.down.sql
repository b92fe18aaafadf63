DROP INDEX nodes_sibling_name;
CREATE UNIQUE INDEX nodes_sibling_name ON nodes (parent_id, name COLLATE NOCASE) WHERE trashed_at IS NULL;
