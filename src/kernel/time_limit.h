// A stop token for work with a time limit of its own: it fires once the
// limit passes, and also when `follow` fires. Work that must outlast its
// client passes no `follow`, so only the limit ends it. `TimedOut` tells
// the limit's stop from the one that was followed.
//
//   TimeLimit limit(std::chrono::seconds(30), req.StopToken());
//   service.Check(limit.Token());
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace tallowmere {

class TimeLimit {
 public:
  explicit TimeLimit(std::chrono::nanoseconds limit, std::stop_token follow = {})
      : limit_(limit),
        follow_(std::in_place, std::move(follow), Fire{&expired_}),
        timer_([this, limit](std::stop_token done) {
          std::mutex mu;
          std::condition_variable_any wake;
          std::unique_lock lock(mu);
          wake.wait_for(lock, done, limit, [] { return false; });
          if (done.stop_requested()) return;
          timed_out_ = true;
          expired_.request_stop();
        }) {}
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  std::stop_token Token() const { return expired_.get_token(); }
  bool TimedOut() const { return timed_out_; }
  std::chrono::nanoseconds Limit() const { return limit_; }

 private:
  struct Fire {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };

  std::chrono::nanoseconds limit_;
  std::stop_source expired_;
  std::atomic<bool> timed_out_ = false;
  std::optional<std::stop_callback<Fire>> follow_;
  std::jthread timer_;  // last: stopped and joined first
};

}  // namespace tallowmere
