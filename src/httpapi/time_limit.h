// A stop token that fires `limit` after it is made, never because a client
// went away: for work that must finish once begun, within a bound.
//
//   const TimeLimit limit(30min);
//   runner.RunNow(limit.Token(), "backup");
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tallowmere::httpapi {

// The timer ends with the object.
class TimeLimit {
 public:
  explicit TimeLimit(std::chrono::nanoseconds limit)
      : timer_([this, limit](std::stop_token done) {
          std::mutex mu;
          std::condition_variable_any wake;
          std::unique_lock lock(mu);
          wake.wait_for(lock, done, limit, [] { return false; });
          if (!done.stop_requested()) expired_.request_stop();
        }) {}
  std::stop_token Token() const { return expired_.get_token(); }

 private:
  std::stop_source expired_;
  std::jthread timer_;  // last: stopped and joined first
};

}  // namespace tallowmere::httpapi
