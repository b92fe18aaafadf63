// The folder download: copies a folder of real files into a file tree, then
// archives the tree's copy with WriteZip into OUTPUT, RUNS times, and prints
// the best wall time in seconds (the copying-in is not timed).
//
//   folder_zip WORK_FOLDER SOURCE_FOLDER OUTPUT RUNS
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "blobs/blobs.h"
#include "db/db.h"
#include "db/migrations.h"
#include "files/files.h"
#include "ids/ids.h"
#include "kernel/io.h"
#include "must.h"

namespace fs = std::filesystem;
using namespace tallowmere;
using tallowmere::bench::Must;

namespace {

// The folder's content below `parent`, folders made on the way.
void CopyIn(files::Service& tree, blobs::Store& store, const fs::path& source, const std::string& parent,
            const authz::Subject& s) {
  // Walks the source depth first, in whatever order the file system lists it. A folder is created
  // in the tree before its content, because the recursive call needs the new id as its parent.
  for (const auto& entry : fs::directory_iterator(source)) {
    const std::string name = entry.path().filename();
    if (entry.is_directory()) {
      CopyIn(tree, store, entry.path(), Must(tree.CreateFolder(parent, name, s, "", "")).id, s);
      continue;
    }
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fatal("cannot open " + entry.path().string());
    FdReader content(fd);
    const auto size = static_cast<int64_t>(entry.file_size());
    // The content has to be taken in completely here, since the descriptor is closed before
    // CreateFile gives the pending blob its name in the tree.
    auto pending = Must(store.Receive(content, size, size, ""));
    ::close(fd);
    Must(tree.CreateFile(parent, name, pending, false, s, "", ""));
  }
}

// The time spans opening, writing and closing the output. Nothing is synced to disk, so part of
// the archive may still be in the page cache when the clock stops.
double ArchiveSeconds(files::Service& tree, const std::string& folder_id, const authz::Subject& s,
                      const fs::path& output) {
  const auto start = std::chrono::steady_clock::now();
  // O_TRUNC empties the file left by the previous run, so OUTPUT ends up holding the last run's
  // archive, not that of the fastest.
  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fatal("cannot create " + output.string());
  FdWriter out(fd);
  Must(tree.WriteZip(folder_id, out, s));
  // Some file systems report a failed write only on close, so the result is checked before the
  // time counts.
  if (::close(fd) != 0) Fatal("close failed");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: folder_zip WORK_FOLDER SOURCE_FOLDER OUTPUT RUNS\n");
    return 2;
  }
  const fs::path work = argv[1];
  fs::create_directories(work / "data");
  fs::create_directories(work / "volume");
  auto pool = Must(db::Open(work / "data/metadata.db"));
  Must(db::MigrateUp(*pool));
  blobs::Store store(*pool, work / "data");
  Must(store.AddVolume({.root = (work / "volume").string(), .label = "bench"}));
  files::Service tree(*pool, store);

  authz::Subject alice;
  alice.user_id = ids::New();
  // The row is written directly with 'x' as a filler hash, as nothing here signs in.
  Must(pool->Exec("INSERT INTO users (id, username, display_name, password_hash, password_changed_at, created_at, "
                  "updated_at) VALUES (?, 'alice', 'alice', 'x', ?, ?, ?)",
                  alice.user_id, db::Now(), db::Now(), db::Now()));
  const std::string root = Must(tree.EnsureRoot(alice.user_id)).id;
  const std::string folder = Must(tree.CreateFolder(root, "archived", alice, "", "")).id;
  CopyIn(tree, store, argv[2], folder, alice);

  double best = 0;
  // atoi gives 0 for text that is not a number, and the max turns that, zero or a negative count
  // into one run.
  for (int run = 0, runs = std::max(1, std::atoi(argv[4])); run < runs; ++run) {
    const double seconds = ArchiveSeconds(tree, folder, alice, argv[3]);
    // The first run replaces the initial 0, which would otherwise win every comparison. Runs of
    // 2.1, 1.9 and 2.0 seconds leave 1.9.
    best = run == 0 ? seconds : std::min(best, seconds);
  }
  std::printf("%.6f\n", best);
  return 0;
}
