#include "http/event_loops.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <future>
#include <system_error>

#include "http/blocking.h"

namespace tallowmere::http {
namespace {

using namespace std::chrono_literals;


class OneLoop : public ::testing::Test {
 protected:
  OneLoop() : loops_(1, 8, 2ms, 0, 30s) { loops_.Start({}, 1000ms); }

  // Runs `handler` as a handler on the loop; ready once it returned.
  std::future<void> Handle(std::function<void()> handler) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    boost::asio::post(loops_.Loop(0), [this, handler = std::move(handler), done] {
      loops_.RunHandler([&] {
        handler();
        done->set_value();
      });
    });
    return ended;
  }

  // Each start fails as std::thread does when the system has no thread to give.
  void RunOutOfThreads() {
    loops_.SetThreadStarter([this](const std::function<void()>&) -> std::thread {
      ++refused_;
      throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
    });
  }

  bool LoopAnswers() { return Handle([] {}).wait_for(5s) == std::future_status::ready; }

  std::atomic<int> refused_{0};
  EventLoops loops_;
};

TEST_F(OneLoop, WithNoThreadToStartAHandlerKeepsItsLoopAndTheLoopRunsOn) {
  RunOutOfThreads();

  bool left = true;
  ASSERT_EQ(Handle([&] { left = EventLoops::Leave(); }).wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(left) << "nobody would run the loop";
  EXPECT_TRUE(LoopAnswers());

  // The watchdog finds no thread for an overstaying handler's loop either.
  const int refused = refused_;
  ASSERT_EQ(Handle([] { std::this_thread::sleep_for(30ms); }).wait_for(5s), std::future_status::ready);
  EXPECT_GT(refused_, refused) << "the watchdog did not try to move the loop";
  EXPECT_TRUE(LoopAnswers());

  loops_.SetThreadStarter({});
  std::promise<void> release;
  std::future<void> held = Handle([&] {
    left = EventLoops::Leave();
    release.get_future().wait();
  });
  EXPECT_TRUE(LoopAnswers()) << "a standby runs the loop while the handler that left waits";
  release.set_value();
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(left);
}

TEST_F(OneLoop, AHandlerThatKeepsItsLoopIsNeverMovedYetMayStillLeave) {
  RunOutOfThreads();
  // On a busy machine the watchdog may look before the handler has kept its
  // loop, and one try may already be under way then: none may follow.
  int refused_once_kept = 0;
  ASSERT_EQ(Handle([&] {
              KeepLoop keep;
              refused_once_kept = refused_;
              std::this_thread::sleep_for(30ms);
            }).wait_for(5s),
            std::future_status::ready);
  EXPECT_LE(refused_ - refused_once_kept, 1) << "the watchdog tried to move a kept loop";
  // The same work unkept is moved, so the watchdog did look.
  const int refused_before = refused_;
  ASSERT_EQ(Handle([] { std::this_thread::sleep_for(30ms); }).wait_for(5s), std::future_status::ready);
  EXPECT_GT(refused_, refused_before);

  loops_.SetThreadStarter({});
  bool left = false;
  std::promise<void> release;
  std::future<void> held = Handle([&] {
    KeepLoop keep;
    left = EventLoops::Leave();
    release.get_future().wait();
  });
  EXPECT_TRUE(LoopAnswers()) << "a standby runs the loop the kept handler left";
  release.set_value();
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(left);
}

}  // namespace
}  // namespace tallowmere::http
