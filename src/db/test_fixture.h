// For tests: a fully migrated database in a fresh temporary folder.
#pragma once

#include <memory>
#include <mutex>

#include "db/db.h"
#include "db/migrations.h"
#include "kernel/error.h"
#include "testutil/testutil.h"

namespace tallowmere::db::testing {

// Migrating is most of a small test's set-up, so each test process migrates
// one template and every test opens a copy of it. Closing the template's
// pool folds its write-ahead log into the file, so the file alone is whole.
inline const std::filesystem::path& MigratedTemplate() {
  static const testutil::TempDir dir;
  static const std::filesystem::path path = [] {
    std::filesystem::path file = dir / "template.db";
    auto pool = Open(file);
    if (!pool) Fatal(pool.error().Message());
    if (auto applied = MigrateUp(**pool); !applied) Fatal(applied.error().Message());
    return file;
  }();
  return path;
}

inline std::unique_ptr<Pool> OpenMigrated(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());  // Open makes a missing folder too
  std::filesystem::copy_file(MigratedTemplate(), path);
  auto pool = Open(path);
  if (!pool) Fatal(pool.error().Message());
  return std::move(*pool);
}

// A clock that stands still until advanced.
class Clock {
 public:
  explicit Clock(Instant start) : now_(start) {}
  Instant Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mu_);
    now_ = now_ + by;
  }

 private:
  mutable std::mutex mu_;
  Instant now_;
};

struct MigratedDb {
  testutil::TempDir dir;
  std::unique_ptr<Pool> pool = OpenMigrated(dir / "metadata.db");
};

}  // namespace tallowmere::db::testing
