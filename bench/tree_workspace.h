// For the benchmark programs: a migrated database and one volume under a
// work folder, with the file tree over them.
#pragma once

#include <filesystem>
#include <memory>

#include "blobs/blobs.h"
#include "db/db.h"
#include "db/migrations.h"
#include "files/files.h"
#include "must.h"

namespace tallowmere::bench {

struct TreeWorkspace {
  explicit TreeWorkspace(const std::filesystem::path& work)
      : pool(Prepare(work)), store(*pool, work / "data"), tree(*pool, store) {
    Must(store.AddVolume({.root = (work / "volume").string(), .label = "bench"}));
  }

  std::unique_ptr<db::Pool> pool;
  blobs::Store store;
  files::Service tree;

 private:
  static std::unique_ptr<db::Pool> Prepare(const std::filesystem::path& work) {
    std::filesystem::create_directories(work / "data");
    std::filesystem::create_directories(work / "volume");
    auto pool = Must(db::Open(work / "data/metadata.db"));
    Must(db::MigrateUp(*pool));
    return pool;
  }
};

}  // namespace tallowmere::bench
