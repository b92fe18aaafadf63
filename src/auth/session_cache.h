// Principals that passed Authenticate a moment ago, so that a busy client's
// requests skip the database. Internal to auth.
//
// An entry serves at most `max_age`, never at or past its session's expiry,
// and never once its last_seen_at is due for a refresh. Every change the
// service makes to sessions or users calls Invalidate after its commit; a
// lookup that read the database before such a change is not stored (Put
// compares the generation read before the lookup). Changes made by another
// process are seen after `max_age` at the latest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/records.h"
#include "db/time.h"
#include "kernel/text.h"

namespace tallowmere::auth {

class SessionCache {
 public:
  SessionCache(size_t capacity, std::chrono::nanoseconds max_age, std::chrono::nanoseconds last_seen_interval)
      : capacity_(capacity), max_age_(max_age), last_seen_interval_(last_seen_interval) {}

  // Read before the database, handed to Put.
  uint64_t Generation() const;
  // Shared with the cache, or null.
  std::shared_ptr<const Principal> Get(std::string_view token_hash, db::Instant now);
  // Stores nothing when full of live entries or after an Invalidate since
  // `generation`.
  void Put(std::string token_hash, std::shared_ptr<const Principal> principal, db::Instant last_seen,
           uint64_t generation, db::Instant now);
  void Invalidate();
  size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<const Principal> principal;
    db::Instant cached_at;
    db::Instant last_seen;
  };

  bool Live(const Entry& entry, db::Instant now) const;
  void DropStale(db::Instant now);

  const size_t capacity_;
  const std::chrono::nanoseconds max_age_;
  const std::chrono::nanoseconds last_seen_interval_;
  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
};

}  // namespace tallowmere::auth
