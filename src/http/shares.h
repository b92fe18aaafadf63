// The budgets of requests that hold a handler thread for their client: a
// body that streams to its handler, or a response writer waiting for the
// client to read. Each counts against its address, its signed-in user and
// its session, and against a pool that leaves some handler threads to
// everything else. Private to the server.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/request.h"
#include "http/server.h"

namespace tallowmere::http {

class Shares {
 public:
  explicit Shares(const ServerOptions& options);

  // Takes a place for each key of `client` and one of the pool; false, with
  // nothing taken, when any of them is used up.
  bool Take(const ClientKey& client);
  void Give(const ClientKey& client);
  // Moves a place taken for `from` to `to`; false, with nothing moved, when
  // `to` does not fit.
  bool Move(const ClientKey& from, const ClientKey& to);

 private:
  bool Fits(const ClientKey& client) const;
  void Count(const ClientKey& client, bool add);
  using Counts = std::unordered_map<std::string, size_t>;
  static void Add(Counts& counts, const std::string& key);
  static void Remove(Counts& counts, const std::string& key);
  static bool Full(const Counts& counts, const std::string& key, size_t limit);

  const ServerOptions& options_;
  const size_t pool_;
  std::mutex mu_;
  size_t taken_ = 0;
  Counts addresses_, users_, sessions_;
};

// One request's place in the budgets: taken when it first holds a thread for
// its client, given back when it ends. Used by one thread at a time.
class Share {
 public:
  Share(Shares& shares, std::string address) : shares_(shares) { client_.address = std::move(address); }
  ~Share() { Release(); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Idempotent; false when the client has its share in use.
  bool Hold();
  // Names whom the request is for (empty fields keep what was known); a held
  // place moves to the new keys, and stays as it was when they are used up.
  bool ChargeTo(const ClientKey& client);
  void Release();
  const std::string& Address() const { return client_.address; }

 private:
  Shares& shares_;
  ClientKey client_;
  bool held_ = false;
};

// Logs a refusal at most once a minute per client.
class RefusalLog {
 public:
  // Whether a refusal of `client` at `now` is to be logged.
  bool ShouldLog(const std::string& client, std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_;
};

}  // namespace tallowmere::http
