-- Sibling names clash by Unicode case folding, not only from A to Z. Names
-- that clash already keep the oldest; the others get their id's start.
DROP INDEX nodes_sibling_name;

UPDATE nodes SET name = name || ' (' || substr(id, 1, 8) || ')'
  WHERE trashed_at IS NULL AND parent_id IS NOT NULL AND EXISTS (
    SELECT 1 FROM nodes o
    WHERE o.parent_id = nodes.parent_id AND o.trashed_at IS NULL AND o.name = nodes.name COLLATE FOLD
      AND (o.created_at, o.id) < (nodes.created_at, nodes.id));

CREATE UNIQUE INDEX nodes_sibling_name ON nodes (parent_id, name COLLATE FOLD) WHERE trashed_at IS NULL;
