DROP TABLE IF EXISTS backup_runs;
DROP TABLE IF EXISTS job_runs;
DROP TABLE IF EXISTS playback_positions;
DROP TABLE IF EXISTS media_metadata;
DROP TABLE IF EXISTS upload_chunks;
DROP TABLE IF EXISTS upload_sessions;
