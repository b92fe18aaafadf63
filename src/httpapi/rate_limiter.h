// A fixed-window request budget per key (a client address).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tallowmere::httpapi {

// Memory stays bounded under a flood of distinct keys: at most `max_keys`
// windows are kept (about 200 bytes each, so some 20 MB at the default
// limit), and past that the oldest windows are forgotten first. Windows are
// kept in the order they opened, so dropping expired or old ones costs O(1)
// per window dropped and every call is amortised constant time.
class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Expired windows are dropped only when a new window opens while more
  // than this many are kept.
  static constexpr size_t kSweepAbove = 10'000;
  static constexpr size_t kDefaultMaxKeys = 100'000;

  RateLimiter(int64_t limit, std::chrono::nanoseconds window, Clock now = std::chrono::steady_clock::now,
              size_t max_keys = kDefaultMaxKeys);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Counts one request under `key`, refused ones included; true while the
  // count of the current window is at most the limit. A request at the very
  // instant a window ends still belongs to it.
  bool Allow(std::string_view key);

  // How many windows are kept.
  size_t Size() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Bucket {
    std::string key;
    int64_t count = 0;
    TimePoint reset;
  };
  using Order = std::list<Bucket>;

  Bucket& OpenWindow(std::string_view key, TimePoint now);
  void DropExpired(TimePoint now);
  void DropOldest();

  const int64_t limit_;
  const std::chrono::nanoseconds window_;
  const Clock now_;
  const size_t max_keys_;
  mutable std::mutex mu_;
  Order order_;  // by window start, oldest first
  std::unordered_map<std::string_view, Order::iterator> hits_;  // keys point into order_
};

}  // namespace tallowmere::httpapi
