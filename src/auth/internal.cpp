/*
 * Implements the small helpers that the account operations share: shaping values for storage,
 * bounding time queries, writing audit rows and checking the names of a new account. The name
 * check cleans its input first and tests the cleaned values, so what it returns is exactly what
 * was checked. The audit helpers drop the result of the write, which lets a caller carry on with
 * its own transaction.
 */
#include "auth/internal.h"

#include <unicode/uchar.h>

#include "auth/records.h"
#include "kernel/text.h"
#include "users/fold.h"

namespace tallowmere::auth {

std::optional<std::string> Nullable(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string Truncate(std::string_view text, size_t max_bytes) { return CutUTF8(text, max_bytes); }

// For 12:00:00.5Z this gives 11:59:59Z, which sorts before 12:00:00.7Z as well as 12:00:01Z. Rows
// slightly in the past can also pass, so callers must compare instants afterwards.
std::string TextBefore(db::Instant t) { return db::FormatTime(db::Instant::FromUnix(t.UnixSeconds() - 1)); }

std::chrono::sys_seconds UnixSeconds(db::Instant t) {
  return std::chrono::sys_seconds(std::chrono::seconds(t.UnixSeconds()));
}

void RecordBestEffort(db::Querier& q, const audit::Event& event) { (void)audit::Record(q, event); }

void RecordLockout(db::Querier& q, std::string_view user_id, const Client& client, db::Instant until) {
  RecordBestEffort(q, {.actor_user_id = std::string(user_id),
                       .action = "auth.lockout",
                       .ip = client.ip,
                       .user_agent = client.user_agent,
                       .result = audit::kSuccess,
                       .details = {{"until", JSON(db::FormatTime(until))}}});
}

namespace {

constexpr size_t kMinUsernameCharacters = 2;
constexpr size_t kMaxUsernameCharacters = 64;
constexpr size_t kMaxEmailCharacters = 254;
constexpr size_t kMaxDisplayNameCharacters = 120;

// Characters that do not show, or break a line, so a name holding one
// could pass for another.
bool IsInvisible(char32_t rune) {
  switch (u_charType(static_cast<UChar32>(rune))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// Steps through the text by decoded width. Bytes that do not decode are skipped, not reported, so
// this is no check for valid UTF-8.
bool HasInvisible(std::string_view text) {
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    if (r.valid && IsInvisible(r.rune)) return true;
    text.remove_prefix(r.width);
  }
  return false;
}

}  // namespace

Result<AccountNames> CheckNewAccount(std::string_view username, std::string_view email,
                                     std::string_view display_name) {
  AccountNames names{.username = users::NFC(users::TrimSpace(username)),
                     .email = std::string(users::TrimSpace(email)),
                     .display_name = users::NFC(users::TrimSpace(display_name))};
  // Counted in code points after NFC, so a letter typed as base plus combining accent counts once
  // where a composed form exists.
  const size_t characters = CountRunes(names.username);
  if (characters < kMinUsernameCharacters || characters > kMaxUsernameCharacters ||
      names.username.find_first_of(" @/\\:") != std::string::npos) {
    return Fail(ErrInvalidInput, "username must be 2 to 64 characters without spaces, @, / or :");
  }
  if (HasInvisible(names.username)) {
    return Fail(ErrInvalidInput, "username must not contain control, format or line separator characters");
  }
  if (!names.email.empty() && names.email.find('@') == std::string::npos) {
    return Fail(ErrInvalidInput, "email address is not valid");
  }
  if (CountRunes(names.email) > kMaxEmailCharacters) {
    return Fail(ErrInvalidInput, "email address must be at most 254 characters");
  }
  // Filled in only after the user name has passed its checks. Its limit of 64 lies below the 120
  // allowed here, so the fallback always fits.
  if (names.display_name.empty()) names.display_name = names.username;
  if (CountRunes(names.display_name) > kMaxDisplayNameCharacters) {
    return Fail(ErrInvalidInput, "display name must be at most 120 characters");
  }
  return names;
}

Error InvalidProfile(std::string_view profile) {
  return Error(ErrInvalidInput, "auth: invalid client profile " + Quote(profile));
}

}  // namespace tallowmere::auth
