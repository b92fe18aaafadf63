#include "auth/internal.h"

#include "auth/records.h"
#include "kernel/text.h"

namespace tallowmere::auth {

std::optional<std::string> Nullable(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string Truncate(std::string_view text, size_t max_bytes) { return CutUTF8(text, max_bytes); }

std::string TextBefore(db::Instant t) { return db::FormatTime(db::Instant::FromUnix(t.UnixSeconds() - 1)); }

std::chrono::sys_seconds UnixSeconds(db::Instant t) {
  return std::chrono::sys_seconds(std::chrono::seconds(t.UnixSeconds()));
}

void RecordBestEffort(db::Querier& q, const audit::Event& event) { (void)audit::Record(q, event); }

Status CheckNewAccount(std::string_view username, std::string_view email) {
  if (username.size() < 2 || username.size() > 64 || username.find_first_of(" @/\\:") != std::string_view::npos) {
    return Fail(ErrInvalidInput, "username must be 2 to 64 characters without spaces, @, / or :");
  }
  if (!email.empty() && email.find('@') == std::string_view::npos) {
    return Fail(ErrInvalidInput, "email address is not valid");
  }
  return {};
}

Error InvalidProfile(std::string_view profile) {
  return Error(ErrInvalidInput, "auth: invalid client profile " + Quote(profile));
}

}  // namespace tallowmere::auth
