/*
 * Checks GroupSync with lambdas as the sync, so that a test decides when one ends and whether it
 * fails. One test counts shared syncs across threads, the other follows a failure on a single
 * thread.
 */
#include "kernel/group_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <semaphore>
#include <thread>
#include <vector>

namespace tallowmere {
namespace {

TEST(GroupSync, WritersWaitingDuringASyncShareTheNextOne) {
  std::atomic<int> syncs{0};
  std::latch first_entered(1);
  std::binary_semaphore release_first(0);
  GroupSync group([&]() -> Status {
    // Only the first sync blocks, which holds it open while the later writers arrive.
    if (syncs.fetch_add(1) == 0) {
      first_entered.count_down();
      release_first.acquire();
    }
    return {};
  });
  std::thread first([&] { EXPECT_TRUE(group.AwaitDurable(group.Begin())); });
  first_entered.wait();
  constexpr int kLater = 5;
  std::vector<std::thread> later;
  // The first writer has number 1 and these get 2 to 6. The loop below waits until all six are
  // inside, so a single second sync covers the five.
  for (int i = 0; i < kLater; ++i) {
    later.emplace_back([&] { EXPECT_TRUE(group.AwaitDurable(group.Begin())); });
  }
  while (group.Waiting() < 1 + kLater) std::this_thread::yield();
  release_first.release();
  first.join();
  for (auto& t : later) t.join();
  EXPECT_EQ(syncs.load(), 2);
}

// The kernel tells one sync of a failed writeback; the pages may have been
// those of a writer still writing when that sync ran.
TEST(GroupSync, AFailureFailsEveryWriterBegunBeforeIt) {
  bool fail = true;
  GroupSync group([&]() -> Status {
    if (fail) return Fail(Error::Msg("fdatasync /data/metadata.db-wal: Input/output error"));
    return {};
  });
  // Both writers begin at failure count 0. The failed sync raises it to 1, so this one fails later
  // although its own sync succeeds, while a writer begun afterwards starts from 1 and passes.
  const uint64_t still_writing = group.Begin();
  const uint64_t waiting = group.Begin();
  Status failed = group.AwaitDurable(waiting);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "fdatasync /data/metadata.db-wal: Input/output error");

  fail = false;
  Status later_sync = group.AwaitDurable(still_writing);
  ASSERT_FALSE(later_sync) << "its own sync passed, but an earlier one may have carried its pages";
  EXPECT_EQ(later_sync.error().Message(), "fdatasync /data/metadata.db-wal: Input/output error");
  EXPECT_TRUE(group.AwaitDurable(group.Begin())) << "a writer begun after the failure";
}

}  // namespace
}  // namespace tallowmere
