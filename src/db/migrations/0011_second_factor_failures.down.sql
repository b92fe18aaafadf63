ALTER TABLE users DROP COLUMN failed_mfa_count;
