// The schema as numbered pairs of up and down scripts, compiled into the
// executable, and their bookkeeping in table schema_migrations.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "kernel/error.h"

namespace tallowmere::db {

// One file of a migration folder: "0001_init.up.sql" and its text.
struct MigrationFile {
  std::string_view name;
  std::string_view text;
};

// The files of src/db/migrations, in name order.
std::span<const MigrationFile> EmbeddedMigrations();

struct Migration {
  int64_t version = 0;
  std::string name;  // "init", "keys_mfa_authz", ...
  std::string up;
  std::string down;
};

struct AppliedMigration {
  int64_t version = 0;
  std::string name;
  Instant applied_at;
};

struct MigrationStatus {
  std::vector<AppliedMigration> applied;  // ascending version
  std::vector<Migration> pending;         // ascending version
};

// Every function below works on the embedded folder unless given another.

// The migrations of a folder, checked to be complete pairs numbered from 1
// without gaps, sorted by version.
Result<std::vector<Migration>> LoadMigrations(std::span<const MigrationFile> files = EmbeddedMigrations());

// A row of a version no file has (written by a newer build) counts as applied.
Result<MigrationStatus> GetStatus(Pool& pool, std::span<const MigrationFile> files = EmbeddedMigrations());

// Applies every pending migration, each in its own transaction with its
// schema_migrations row; returns how many. The first failure stops the run,
// and the migrations applied before it stay applied.
Result<int> MigrateUp(Pool& pool, std::span<const MigrationFile> files = EmbeddedMigrations());

// Reverts up to `steps` of the newest applied migrations; returns how many.
Result<int> MigrateDown(Pool& pool, int steps, std::span<const MigrationFile> files = EmbeddedMigrations());

}  // namespace tallowmere::db
