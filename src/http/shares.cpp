/*
 * Counts the places that requests take in the per-address, per-user and per-session budgets and in
 * one shared pool, all behind a single mutex. Shares checks the limits before it counts anything,
 * so a refused Take leaves the counts alone. A Share remembers the keys it was counted under, so
 * that Give removes the same ones that Take added. RefusalLog stands apart, with its own mutex and
 * its own map of times.
 */
#include "http/shares.h"

namespace tallowmere::http {

// The inner min keeps the difference from falling below zero: with 4 handler threads and 6
// reserved the pool is 4 - 4 = 0, and Fits refuses everyone.
Shares::Shares(const ServerOptions& options)
    : options_(options),
      pool_(options.max_handler_threads - std::min(options.reserved_handler_threads, options.max_handler_threads)) {}

void Shares::Add(Counts& counts, const std::string& key) {
  if (!key.empty()) ++counts[key];
}

void Shares::Remove(Counts& counts, const std::string& key) {
  if (key.empty()) return;
  auto it = counts.find(key);
  // A key leaves the map with its last place, so the map grows with the keys in use and not with
  // those ever seen.
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

bool Shares::Full(const Counts& counts, const std::string& key, size_t limit) {
  if (key.empty()) return false;
  auto it = counts.find(key);
  return it != counts.end() && it->second >= limit;
}

bool Shares::Fits(const ClientKey& client) const {
  return taken_ < pool_ && !Full(addresses_, client.address, options_.max_streaming_requests_per_address) &&
         !Full(users_, client.user, options_.max_streaming_requests_per_user) &&
         !Full(sessions_, client.session, options_.max_streaming_requests_per_session);
}

void Shares::Count(const ClientKey& client, bool add) {
  auto count = add ? &Shares::Add : &Shares::Remove;
  count(addresses_, client.address);
  count(users_, client.user);
  count(sessions_, client.session);
  add ? ++taken_ : --taken_;
}

bool Shares::Take(const ClientKey& client) {
  std::lock_guard lock(mu_);
  if (!Fits(client)) return false;
  Count(client, true);
  return true;
}

void Shares::Give(const ClientKey& client) {
  std::lock_guard lock(mu_);
  Count(client, false);
}

bool Shares::Move(const ClientKey& from, const ClientKey& to) {
  std::lock_guard lock(mu_);
  // `from` is given up before `to` is checked, since the two often share keys: with a limit of 1
  // per address, a move that only adds a user would otherwise be refused by its own place. The
  // lock is held throughout, so putting `from` back cannot find its place gone.
  Count(from, false);
  bool fits = Fits(to);
  Count(fits ? to : from, true);
  return fits;
}

bool Share::Hold() {
  if (!held_) held_ = shares_.Take(client_);
  return held_;
}

bool Share::ChargeTo(const ClientKey& client) {
  ClientKey next = client_;
  for (auto [to, from] : {std::pair{&next.address, &client.address}, std::pair{&next.user, &client.user},
                          std::pair{&next.session, &client.session}}) {
    if (!from->empty()) *to = *from;
  }
  if (!held_) {
    client_ = std::move(next);
    return true;
  }
  if (!shares_.Move(client_, next)) return false;
  client_ = std::move(next);
  return true;
}

void Share::Release() {
  if (held_) shares_.Give(client_);
  held_ = false;
}

bool RefusalLog::ShouldLog(const std::string& client, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  // Entries a minute old no longer hold back a log line, so dropping them changes no answer.
  if (last_.size() > 10'000) std::erase_if(last_, [&](const auto& e) { return now - e.second >= std::chrono::minutes(1); });
  auto [it, fresh] = last_.try_emplace(client, now);
  if (fresh) return true;
  if (now - it->second < std::chrono::minutes(1)) return false;
  it->second = now;
  return true;
}

}  // namespace tallowmere::http
