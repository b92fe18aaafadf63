/*
 * Checks the exact text of blob paths and FlushBehind's background flush against real descriptors.
 * The flush tests follow a writer's order: report the total after writing, then call Finish before
 * the descriptor closes. One makes the flush fail and expects the error from Finish; the other
 * asks the kernel how many pages of a file are still unsynced.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "blobs/disk.h"
#include "blobs/layout.h"
#include "kernel/fs.h"
#include "testutil/testutil.h"

namespace tallowmere::blobs {
namespace {

using testutil::UnsyncedPages;

TEST(BlobPath, NestsTheHashUnderItsFirstTwoPairsOfDigits) {
  const std::string hash = "ab12" + std::string(60, 'f');
  const struct {
    const char* root;
    std::string want;
  } cases[] = {
      {"/srv/volume", "/srv/volume/blobs/ab/12/" + hash},
      {"/srv/volume/", "/srv/volume/blobs/ab/12/" + hash},
      {"relative", "relative/blobs/ab/12/" + hash},
      {"", "blobs/ab/12/" + hash},
  };
  // Compared as raw strings, since path equality goes by elements and would let a doubled slash
  // pass.
  for (const auto& c : cases) EXPECT_EQ(BlobPath(c.root, hash).native(), c.want) << "root \"" << c.root << '"';
}

// A failed flush is reported once, to the descriptor that made it, so the
// fsync after it would pass: Finish must fail instead.
TEST(FlushBehind, AFailedFlushFailsTheWrite) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd read_end(ends[0]), write_end(ends[1]);  // no pipe can be synced
  FlushBehind flusher(write_end.get());
  // Counting starts at 0, so a total of exactly one step is enough to start a flush.
  flusher.Wrote(FlushBehind::kStep);
  Status finished = flusher.Finish("the-pipe");
  ASSERT_FALSE(finished);
  EXPECT_NE(finished.error().Message().find("fdatasync the-pipe"), std::string::npos) << finished.error().Message();
}

// The syncs are real here: the blobs tests run without eatmydata.
TEST(FlushBehind, AStepWrittenIsOnDiskOnceFinished) {
  testutil::TempDir dir;
  if (auto real = DiskStat(dir.path()); real && (real->filesystem == "tmpfs" || real->filesystem == "ramfs")) {
    GTEST_SKIP() << "the test folder is in memory";
  }
  struct Case {
    int64_t bytes;
    bool synced;
  };
  // A step is 33,554,432 bytes. The first file ends 4096 short of it, so no flush starts; the
  // second reaches it with its last write.
  for (const Case& c : {Case{FlushBehind::kStep - 4096, false}, Case{FlushBehind::kStep, true}}) {
    const auto path = dir / ("file-" + std::to_string(c.bytes));
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    FlushBehind flusher(fd.get());
    const std::string piece(1 << 20, 'f');
    int64_t total = 0;
    while (total < c.bytes) {
      // The last piece is cut to end on the exact size: for the short file, 31 full pieces and
      // then 1,044,480 bytes.
      const auto n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece.size()), c.bytes - total));
      ASSERT_EQ(::write(fd.get(), piece.data(), n), static_cast<ssize_t>(n));
      total += static_cast<int64_t>(n);
      flusher.Wrote(total);
    }
    ASSERT_TRUE(flusher.Finish(path));
    const std::optional<uint64_t> unsynced = UnsyncedPages(path);
    if (!unsynced) GTEST_SKIP() << "the kernel has no cachestat";
    // No fsync is made here, so the short file must still have unsynced pages; that shows it is
    // the flush that clears them in the other case.
    EXPECT_EQ(*unsynced == 0, c.synced) << c.bytes << " bytes, " << *unsynced << " pages unsynced";
  }
}

}  // namespace
}  // namespace tallowmere::blobs
