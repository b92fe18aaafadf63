// Helpers shared by the operations of the accounts service: stored client
// texts, time bounds, audit rows and the rules for new account names.
// Internal to auth.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "audit/audit.h"
#include "auth/records.h"
#include "db/db.h"
#include "kernel/error.h"

namespace tallowmere::auth {

inline constexpr size_t kMaxUserAgentBytes = 512;
inline constexpr size_t kMaxNoteBytes = 200;
inline constexpr size_t kMaxSuspendReasonBytes = 300;
inline constexpr size_t kMaxGrantReasonBytes = 500;
// Longer passwords are refused at sign-in without a lookup.
inline constexpr size_t kMaxPasswordBytes = 256;
// Longer session and challenge tokens are refused without a lookup.
inline constexpr size_t kMaxTokenBytes = 128;

// NULL for an empty text.
std::optional<std::string> Nullable(std::string_view text);

// At most `max_bytes` bytes, never ending inside a character.
std::string Truncate(std::string_view text, size_t max_bytes);

// Stored times order like instants only across whole seconds, so a query
// may narrow rows with "column > TextBefore(t)" and the code then decides
// exactly: the bound sorts before the text of every instant after `t`.
std::string TextBefore(db::Instant t);

// The instant in whole seconds, as the one-time password code counts time.
std::chrono::sys_seconds UnixSeconds(db::Instant t);

// An audit detail value; text variables in a brace list of details need
// the type spelled out.
using JSON = boost::json::value;

// For audit rows whose loss must not change the outcome.
void RecordBestEffort(db::Querier& q, const audit::Event& event);

// The "auth.lockout" row of a failure that locked the account until `until`.
void RecordLockout(db::Querier& q, std::string_view user_id, const Client& client, db::Instant until);

// A new account's names as they are stored: trimmed, the user name
// composed (NFC), an empty display name replaced by the user name.
struct AccountNames {
  std::string username;
  std::string email;
  std::string display_name;
};

// The names, or ErrInvalidInput unless the user name is 2 to 64 characters
// without blanks, "@", "/", "\\", ":" or control, format and line separator
// characters, a non-empty e-mail has an "@" and at most 254 characters and
// the display name at most 120: the limits of the table, answered before
// it refuses them.
Result<AccountNames> CheckNewAccount(std::string_view username, std::string_view email,
                                     std::string_view display_name);

// ErrInvalidInput "auth: invalid client profile \"<profile>\"".
Error InvalidProfile(std::string_view profile);

}  // namespace tallowmere::auth
