/*
 * Counts requests per key in fixed windows. The windows sit in a list, oldest first, and a map
 * leads from key to list node. Allow holds the mutex throughout, and the private helpers rely on
 * that while they change list and map together.
 */
#include "httpapi/rate_limiter.h"

#include <algorithm>

namespace tallowmere::httpapi {

RateLimiter::RateLimiter(int64_t limit, std::chrono::nanoseconds window, Clock now, size_t max_keys)
    : limit_(limit), window_(window), now_(std::move(now)), max_keys_(std::max<size_t>(max_keys, 1)) {}

bool RateLimiter::Allow(std::string_view key) {
  std::lock_guard lock(mu_);
  // Read under the lock, so windows join the list in time order and DropExpired can stop at the
  // first live one.
  const TimePoint now = now_();
  auto found = hits_.find(key);
  Bucket* bucket = found == hits_.end() ? nullptr : &*found->second;
  if (!bucket || now > bucket->reset) bucket = &OpenWindow(key, now);
  ++bucket->count;
  return bucket->count <= limit_;
}

size_t RateLimiter::Size() const {
  std::lock_guard lock(mu_);
  return hits_.size();
}

RateLimiter::Bucket& RateLimiter::OpenWindow(std::string_view key, TimePoint now) {
  if (hits_.size() > kSweepAbove) DropExpired(now);
  // The sweep may have dropped this key's own expired window.
  auto found = hits_.find(key);
  if (found != hits_.end()) {
    order_.splice(order_.end(), order_, found->second);
  } else {
    while (hits_.size() >= max_keys_) DropOldest();
    order_.push_back(Bucket{std::string(key), 0, {}});
    hits_.emplace(order_.back().key, std::prev(order_.end()));
  }
  Bucket& bucket = order_.back();
  bucket.count = 0;
  bucket.reset = now + window_;
  return bucket;
}

void RateLimiter::DropExpired(TimePoint now) {
  while (!order_.empty() && order_.front().reset < now) DropOldest();
}

void RateLimiter::DropOldest() {
  // The map entry goes first: its key views the string that pop_front destroys.
  hits_.erase(order_.front().key);
  order_.pop_front();
}

}  // namespace tallowmere::httpapi
