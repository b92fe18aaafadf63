/*
 * Keeps principals in a map under one mutex, which Get, Put and Invalidate hold for their whole
 * body. Live and DropStale run inside that lock and must not take it again, as std::mutex is not
 * recursive. Stale entries go when Get meets them or when a Put finds the map full.
 */
#include "auth/session_cache.h"

namespace tallowmere::auth {

uint64_t SessionCache::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

bool SessionCache::Live(const Entry& entry, db::Instant now) const {
  // A clock that went back makes the entry's age unknown.
  return entry.cached_at <= now && now - entry.cached_at < max_age_ && now < entry.principal->session.expires_at &&
         now - entry.last_seen <= last_seen_interval_;
}

std::shared_ptr<const Principal> SessionCache::Get(std::string_view token_hash, db::Instant now) {
  std::lock_guard lock(mu_);
  auto found = entries_.find(token_hash);
  if (found == entries_.end()) return nullptr;
  if (!Live(found->second, now)) {
    entries_.erase(found);
    return nullptr;
  }
  return found->second.principal;
}

void SessionCache::Put(std::string token_hash, std::shared_ptr<const Principal> principal, db::Instant last_seen,
                       uint64_t generation, db::Instant now) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return;
  if (entries_.size() >= capacity_) DropStale(now);
  if (entries_.size() >= capacity_) return;
  entries_.insert_or_assign(std::move(token_hash), Entry{std::move(principal), now, last_seen});
}

void SessionCache::DropStale(db::Instant now) {
  std::erase_if(entries_, [&](const auto& item) { return !Live(item.second, now); });
}

void SessionCache::Invalidate() {
  std::lock_guard lock(mu_);
  // Bumped under the same lock as the clear, so a Put with an earlier number is either erased here
  // or refused afterwards.
  ++generation_;
  entries_.clear();
}

size_t SessionCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace tallowmere::auth
