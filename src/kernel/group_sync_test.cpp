#include "kernel/group_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace tallowmere {
namespace {

using namespace std::chrono_literals;

// Spins until `done` holds, for a few seconds at most: then the test's own
// checks fail instead of the test hanging.
template <typename Done>
void AwaitCondition(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
}

TEST(GroupSync, AFailedRunFailsEveryCallerMarkedBeforeIt) {
  int runs = 0;
  bool fail = true;
  GroupSync group([&]() -> Status {
    ++runs;
    if (fail) return Fail(Error::Msg("syncfs: Input/output error"));
    return {};
  });
  const uint64_t before = group.Mark();
  Status first = group.Await(before);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "syncfs: Input/output error");
  fail = false;
  // Its writes were under way when the failure was reported, maybe to the
  // run it did not wait for.
  Status late = group.Await(before);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "syncfs: Input/output error");
  const int runs_before = runs;
  EXPECT_TRUE(group.Await(group.Mark()));
  EXPECT_EQ(runs, runs_before + 1);
}

TEST(GroupSync, ACallerWaitsForARunThatBeganAfterIt) {
  std::atomic<int> runs = 0;
  std::latch first_running(1), release_first(1);
  GroupSync group([&]() -> Status {
    if (++runs == 1) {
      first_running.count_down();
      release_first.wait();
    }
    return {};
  });
  auto first = std::async(std::launch::async, [&] { return group.Await(group.Mark()); });
  first_running.wait();
  std::atomic<bool> waiting = false;
  auto second = std::async(std::launch::async, [&] {
    const uint64_t mark = group.Mark();
    waiting = true;
    Status status = group.Await(mark);
    return std::pair(status.has_value(), runs.load());
  });
  AwaitCondition([&] { return waiting.load(); });
  release_first.count_down();
  EXPECT_TRUE(first.get());
  auto [ok, runs_seen] = second.get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(runs_seen, 2) << "returned on a run that began before it waited";
}

TEST(GroupSync, CallersWaitingTogetherShareARun) {
  constexpr int kCallers = 8;
  std::atomic<int> runs = 0, arrived = 0;
  GroupSync group([&]() -> Status {
    // The first run lasts until every caller is about to wait: they all
    // pile up behind it.
    if (++runs == 1) AwaitCondition([&] { return arrived.load() == kCallers; });
    return {};
  });
  std::vector<std::future<bool>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      const uint64_t mark = group.Mark();
      ++arrived;
      return group.Await(mark).has_value();
    }));
  }
  for (auto& caller : callers) EXPECT_TRUE(caller.get());
  EXPECT_LT(runs.load(), kCallers);
}

}  // namespace
}  // namespace tallowmere
