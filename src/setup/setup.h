// The first-run setup: a one-time code printed on the server's console lets
// a browser in before any owner exists, and its redemption opens a setup
// session of two hours for the wizard.
//
//   setup::Service setup(pool);
//   std::string shown = TRY(setup.IssueCode());          // "ABCD-EFGH" for the banner
//   std::string token = TRY(setup.RedeemCode(typed, ip, agent));
//   if (setup.ValidSession(cookie)) ...;
//
// Neither the code nor the session token is stored: only their digests,
// with their expiry, in settings rows.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "db/db.h"
#include "kernel/error.h"

namespace tallowmere::setup {

inline const ErrorKind ErrOwnerAccountExists{"setup: an owner account already exists"};
inline const ErrorKind ErrCodeInvalid{"setup: code invalid"};
inline const ErrorKind ErrNoValidCode{"setup: no valid code; issue a new one on the server console"};

inline constexpr char kCodeKey[] = "setup.code";
inline constexpr char kSessionKey[] = "setup.session";
inline constexpr char kCodeFailuresKey[] = "setup.code_failures";

inline constexpr std::chrono::hours kCodeLifetime{24};
inline constexpr std::chrono::hours kSessionLifetime{2};
// The wrong try that reaches this count ends the code.
inline constexpr int64_t kMaxCodeFailures = 10;

// Trims blanks, tabs and line ends, drops every "-" and blank, upper-cases.
std::string normalizeCode(std::string_view typed);

class Service {
 public:
  using Clock = std::function<db::Instant()>;

  // No clock: the system clock.
  explicit Service(db::Pool& db, Clock now = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A new code, replacing any earlier one and its failure count; an open
  // setup session stays valid. ErrOwnerAccountExists once an owner exists.
  Result<std::string> IssueCode();
  bool HasValidCode();
  // The token of a new setup session, which replaces any earlier one.
  Result<std::string> RedeemCode(std::string_view typed, std::string_view ip, std::string_view user_agent);
  bool ValidSession(std::string_view token);

 private:
  Result<int64_t> CountFailure();

  db::Pool& db_;
  Clock now_;
};

}  // namespace tallowmere::setup
