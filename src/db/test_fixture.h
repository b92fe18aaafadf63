// For tests: a fully migrated database in a fresh temporary folder.
#pragma once

#include <memory>

#include "db/db.h"
#include "db/migrations.h"
#include "kernel/error.h"
#include "testutil/testutil.h"

namespace tallowmere::db::testing {

inline std::unique_ptr<Pool> OpenMigrated(const std::filesystem::path& path) {
  auto pool = Open(path);
  if (!pool) Fatal(pool.error().Message());
  if (auto applied = MigrateUp(**pool); !applied) Fatal(applied.error().Message());
  return std::move(*pool);
}

struct MigratedDb {
  testutil::TempDir dir;
  std::unique_ptr<Pool> pool = OpenMigrated(dir / "metadata.db");
};

}  // namespace tallowmere::db::testing
