// The opt-in publication of the server's addresses to the app directory:
// signed requests, refreshed by a periodic job and after network changes.
//
//   identity::Publisher directory{.id = &id, .db = &pool, .base_url = cfg.apps.directory_url};
//   std::string summary = TRY(directory.Sync(stop, addresses, false));
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/time.h"
#include "identity/identity.h"
#include "kernel/error.h"
#include "outbound/outbound.h"

namespace tallowmere::identity {

// What the owner sees of the publication.
struct DirectoryStatus {
  bool enabled = false;
  std::string last_published{};  // UTC, whole seconds; empty before a success
  std::string last_error{};
  std::vector<std::string> published{};
};

// Filled once by serve; only read afterwards. Runs are not coordinated:
// the last writer's record stays.
struct Publisher {
  const Identity* id = nullptr;
  db::Pool* db = nullptr;
  std::string base_url{};                    // empty: no directory
  std::optional<outbound::Client> client{};  // none: 15 s per request
  std::function<db::Instant()> now{};        // none: the wall clock

  // Publication is on; a read error counts as off.
  bool Enabled() const;
  DirectoryStatus CurrentStatus() const;
  // Switching on publishes at once; switching off withdraws the entry, and
  // a withdrawal that fails stays pending for Sync to retry.
  Status SetEnabled(std::stop_token stop, bool on, const std::vector<std::string>& addresses) const;
  // "directory off", "unchanged", "withdrawn" or "published N address(es)".
  Result<std::string> Sync(std::stop_token stop, const std::vector<std::string>& addresses, bool force) const;

 private:
  Status Send(std::stop_token stop, bool withdraw, const std::vector<std::string>& addresses) const;
  Result<std::string> RetryWithdrawal(std::stop_token stop) const;
  db::Instant Now() const;
};

}  // namespace tallowmere::identity
