/*
 * Drives the limiter with a hand-set clock, so windows end without waiting. The tests cover the
 * count within a window, the sweep of expired windows, the cap on kept ones and the order they are
 * dropped in. Each builds its own clock and limiter, so no counts carry over.
 */
#include "httpapi/rate_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace tallowmere::httpapi {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

struct FakeClock {
  TimePoint now{std::chrono::hours(1000)};
  // The returned function points at this clock, so the clock must stay in place and outlive the
  // limiter; the next Allow sees any change to now.
  RateLimiter::Clock Reader() {
    return [this] { return now; };
  }
};

TEST(RateLimiter, RefusesPastTheLimitUntilTheWindowEnds) {
  FakeClock clock;
  RateLimiter limiter(10, 1min, clock.Reader());
  const TimePoint start = clock.now;
  for (int i = 1; i <= 10; ++i) EXPECT_TRUE(limiter.Allow("198.51.100.1")) << i;
  EXPECT_FALSE(limiter.Allow("198.51.100.1"));
  EXPECT_TRUE(limiter.Allow("198.51.100.2")) << "each address has its own budget";

  clock.now = start + 30s;
  EXPECT_FALSE(limiter.Allow("198.51.100.1")) << "refused requests keep counting in the same window";
  clock.now = start + 1min;
  EXPECT_FALSE(limiter.Allow("198.51.100.1")) << "the instant the window ends still belongs to it";
  clock.now = start + 1min + 1ns;
  EXPECT_TRUE(limiter.Allow("198.51.100.1")) << "a new window opens after the old one ends";
  // Starts at 2, since the call above was the new window's first.
  for (int i = 2; i <= 10; ++i) EXPECT_TRUE(limiter.Allow("198.51.100.1")) << i;
  EXPECT_FALSE(limiter.Allow("198.51.100.1"));
}

TEST(RateLimiter, SweepsExpiredWindowsOnlyAboveTheThreshold) {
  FakeClock clock;
  RateLimiter limiter(1, 1min, clock.Reader());
  for (size_t i = 0; i < RateLimiter::kSweepAbove; ++i) limiter.Allow("a" + std::to_string(i));
  clock.now += 2min;
  // 10,000 windows are kept here, which is not above 10,000, so this makes 10,001; the next key
  // then sweeps the 10,000 expired ones.
  limiter.Allow("new-1");
  EXPECT_EQ(limiter.Size(), RateLimiter::kSweepAbove + 1) << "exactly the threshold does not sweep";
  limiter.Allow("new-2");
  EXPECT_EQ(limiter.Size(), 2u) << "above it every expired window goes before the new one opens";
}

TEST(RateLimiter, StaysBoundedUnderAFloodOfLiveAddresses) {
  FakeClock clock;
  constexpr size_t kMaxKeys = RateLimiter::kSweepAbove + 500;
  RateLimiter limiter(1, 1min, clock.Reader(), kMaxKeys);
  EXPECT_TRUE(limiter.Allow("victim"));
  EXPECT_FALSE(limiter.Allow("victim"));
  // The clock stands still, so nothing expires and only the cap of 10,500 drops windows.
  for (size_t i = 0; i < 3 * kMaxKeys; ++i) {
    limiter.Allow("flood-" + std::to_string(i));
    ASSERT_LE(limiter.Size(), kMaxKeys);
  }
  EXPECT_EQ(limiter.Size(), kMaxKeys);
  EXPECT_FALSE(limiter.Allow("flood-" + std::to_string(3 * kMaxKeys - 1))) << "the newest windows are kept";
  EXPECT_TRUE(limiter.Allow("victim")) << "the oldest window was forgotten first";
}

TEST(RateLimiter, ARenewedWindowCountsAsNewest) {
  FakeClock clock;
  RateLimiter limiter(1, 1min, clock.Reader(), 3);
  for (const char* key : {"a", "b", "c"}) limiter.Allow(key);
  clock.now += 2min;
  // Three windows are too few for a sweep, so a's expired one is reused and moved behind b and c.
  EXPECT_TRUE(limiter.Allow("a"));
  limiter.Allow("d");  // full: the oldest window, b's, goes
  EXPECT_EQ(limiter.Size(), 3u);
  EXPECT_FALSE(limiter.Allow("a")) << "a's renewed window was kept";
}

}  // namespace
}  // namespace tallowmere::httpapi
