#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "blobs/durability.h"
#include "blobs/test_fixture.h"

namespace tallowmere::blobs {
namespace {

using namespace std::chrono_literals;
using testing::UnsyncedPages;

// Spins until `done` holds, for a few seconds at most: then the test's own
// checks fail instead of the test hanging.
template <typename Done>
void AwaitCondition(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
}

// The syncs are real here: the folder must be on a file system whose dirty
// pages the kernel counts.
class Durability : public testing::StoreTest {
 protected:
  void SetUp() override {
    MustAddVolume(volume_root_);
    auto real = DiskStat(volume_root_);
    if (!real || !TakesGroupSync(real->filesystem)) GTEST_SKIP() << "the test folder's file system is not one to sync";
    if (!UnsyncedPages(volume_root_ / ".tallowmere-volume")) GTEST_SKIP() << "the kernel has no cachestat";
  }

  // Receives each content on a thread of its own, all at once.
  std::vector<Result<Pending>> ReceiveAtOnce(const std::vector<std::string>& contents) {
    std::vector<std::future<Result<Pending>>> running;
    for (const auto& content : contents) {
      running.push_back(std::async(std::launch::async, [&] {
        StringReader source(content);
        return store_.Receive(source, 1 << 20, static_cast<int64_t>(content.size()), "");
      }));
    }
    std::vector<Result<Pending>> out;
    for (auto& r : running) out.push_back(r.get());
    return out;
  }

  bool AllLinked(const std::vector<std::string>& contents) {
    for (const auto& content : contents) {
      if (!std::filesystem::exists(BlobFile(content))) return false;
    }
    return true;
  }
};

TEST_F(Durability, AReceivedBlobIsOnDiskWhenReceiveReturns) {
  struct Case {
    const char* filesystem;
    bool grouped;
  };
  const Case cases[] = {{"ext4", true},   {"xfs", true},   {"btrfs", true}, {"vfat", false},
                        {"exfat", false}, {"fuseblk", false}, {"fuse.sshfs", false}, {"nfs4", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filesystem);
    drive_.usage.filesystem = c.filesystem;
    const std::string content = std::string(256 << 10, 'd') + c.filesystem;
    bool linked_when_synced = false;
    sync_ = [&](int fd) {
      linked_when_synced = std::filesystem::exists(BlobFile(content));
      return SyncFilesystem(fd);
    };
    const int syncs_before = syncs_;
    Pending pending = MustReceive(content);
    EXPECT_EQ(UnsyncedPages(pending.Path()), 0u);
    EXPECT_TRUE(std::filesystem::equivalent(BlobFile(content), pending.Path()));
    EXPECT_EQ(syncs_ - syncs_before, c.grouped ? 1 : 0);
    if (c.grouped) {
      EXPECT_TRUE(linked_when_synced) << "synced before the link";
    }
    ASSERT_TRUE(pending.Commit(*db_.pool));
  }
}

TEST_F(Durability, ConcurrentReceivesShareASync) {
  std::vector<std::string> contents;
  for (int i = 0; i < 8; ++i) contents.push_back(std::string(64 << 10, 'c') + std::to_string(i));
  std::atomic<int> runs = 0;
  sync_ = [&](int fd) {
    // The first sync lasts until every receive has linked its file: the
    // others pile up behind it.
    if (++runs == 1) AwaitCondition([&] { return AllLinked(contents); });
    return SyncFilesystem(fd);
  };
  auto received = ReceiveAtOnce(contents);
  for (auto& pending : received) {
    ASSERT_TRUE(pending) << pending.error().Message();
    EXPECT_EQ(UnsyncedPages(pending->Path()), 0u);
  }
  EXPECT_GE(runs.load(), 1);
  EXPECT_LT(runs.load(), static_cast<int>(contents.size()));
}

TEST_F(Durability, AFailedSyncFailsEveryWaitingReceive) {
  std::vector<std::string> contents;
  for (int i = 0; i < 4; ++i) contents.push_back("lost " + std::to_string(i));
  std::atomic<int> runs = 0;
  sync_ = [&](int) -> Status {
    if (++runs > 1) return {};
    AwaitCondition([&] { return AllLinked(contents); });
    return Fail(Error::Msg("syncfs: Input/output error"));
  };
  for (auto& pending : ReceiveAtOnce(contents)) {
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().Message(),
              "storage: sync " + volume_root_.string() + ": syncfs: Input/output error");
  }
  for (const auto& content : contents) EXPECT_FALSE(std::filesystem::exists(BlobFile(content))) << content;
  EXPECT_TRUE(TempEntries().empty());
  // The error was reported; what is written from now on syncs again.
  auto put = MustPut("after the failure");
  EXPECT_EQ(ReadBlob(put.blob.id), "after the failure");
}

}  // namespace
}  // namespace tallowmere::blobs
