-- The children of a folder in their listing's default order, folders
-- first, straight from the index: the order "kind DESC, name" did not match
-- the ascending index, so every page built a temporary sort tree.
DROP INDEX nodes_parent;
CREATE INDEX nodes_parent ON nodes (parent_id, kind DESC, name COLLATE NOCASE);
