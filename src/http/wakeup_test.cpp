/*
 * Checks that a post is kept, taken once, and wakes a waiter.
 */
#include "http/wakeup.h"

#include <gtest/gtest.h>

#include <thread>

namespace tallowmere::http {
namespace {

using namespace std::chrono_literals;

TEST(Wakeup, APostBeforeTheWaitIsKeptAndTakenOnce) {
  Wakeup w;
  w.Post();
  w.Post();  // posts do not add up
  // Even a zero limit succeeds, because WaitFor looks for a post before the deadline.
  EXPECT_TRUE(w.WaitFor(0ns));
  EXPECT_FALSE(w.WaitFor(1ms));
}

TEST(Wakeup, AWaitThatTimedOutStillGetsTheNextPost) {
  Wakeup w;
  EXPECT_FALSE(w.WaitFor(2ms));
  w.Post();
  EXPECT_TRUE(w.WaitFor(0ns));
}

TEST(Wakeup, APostWakesASleepingWaiter) {
  // Repeated because the post may land before or during the sleep.
  for (int i = 0; i < 200; ++i) {
    Wakeup w;
    std::thread poster([&] { w.Post(); });
    EXPECT_TRUE(w.WaitFor(10s)) << "round " << i;
    poster.join();
  }
}

}  // namespace
}  // namespace tallowmere::http
