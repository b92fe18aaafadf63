DROP TABLE IF EXISTS handoff_codes;
DROP TABLE IF EXISTS share_link_attempts;
DROP TABLE IF EXISTS share_link_access;
DROP TABLE IF EXISTS share_link_sessions;
DROP TABLE IF EXISTS share_links;
