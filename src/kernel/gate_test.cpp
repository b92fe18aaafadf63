/*
 * Fills a two-place Gate, then checks that a caller is refused until a held Pass ends.
 */
#include "kernel/gate.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace tallowmere {
namespace {

using namespace std::chrono_literals;

TEST(GateTest, RefusesPastItsPlacesUntilOneIsGivenBack) {
  Gate gate(2);
  std::vector<Gate::Pass> held;
  for (int i = 0; i < 2; ++i) {
    std::optional<Gate::Pass> pass = gate.Enter(0ms);
    ASSERT_TRUE(pass);
    // Moving empties `pass`, so its end gives no place back.
    held.push_back(std::move(*pass));
  }
  EXPECT_FALSE(gate.Enter(0ms));
  EXPECT_FALSE(gate.Enter(20ms));

  // A waiter gets the place given back while it waits.
  std::promise<void> waiting;
  auto waiter = std::async(std::launch::async, [&] {
    waiting.set_value();
    return gate.Enter(1h).has_value();
  });
  waiting.get_future().wait();
  // Frees one place; without it the waiter would sit for its full hour.
  held.pop_back();
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(gate.Enter(0ms)) << "the waiter's pass ended with it";
}

}  // namespace
}  // namespace tallowmere
