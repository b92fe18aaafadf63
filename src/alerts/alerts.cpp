/*
 * Turns a health report into mails. Run takes a fresh report, lets alertable pick the checks worth
 * a mail, and keeps one settings row per mailed check; the time in that row decides whether a
 * later run stays silent, and the row is deleted once the recovery notice is out. That state lives
 * in the database, so it outlasts a Service object. Send uses the mail service without a null
 * check, so Run, SendTest and Notify each ask Enabled first.
 */
#include "alerts/alerts.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "audit/audit.h"
#include "kernel/text.h"
#include "settings/settings.h"

namespace tallowmere::alerts {
namespace {

using namespace std::chrono_literals;

std::string Upper(std::string text) {
  // toupper is undefined for negative values, so each byte is passed as an unsigned char.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// RFC 3339 to the second, UTC.
std::string SecondText(db::Instant t) {
  // The result has 20 characters, as in 2026-06-01T10:00:30Z, and fits the buffer; strftime
  // returns that length, which bounds the string.
  const std::time_t seconds = static_cast<std::time_t>(t.UnixSeconds());
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

template <size_t N>
bool OneOf(std::string_view id, const std::array<std::string_view, N>& ids) {
  return std::ranges::find(ids, id) != ids.end();
}

std::string AlertBody(std::string_view product, const health::Check& check) {
  std::string body = fmt::format("Your {} server reports a problem.\n\nCheck: {}\nStatus: {}\nDetail: {}\n", product,
                                 check.name, Upper(check.status), check.detail);
  // A check without a hint gets no "What to do" line at all, rather than an empty one.
  if (!check.hint.empty()) body += "What to do: " + check.hint + "\n";
  body += "\nThis message repeats once a day while the problem lasts. Open Administration → Health for the full "
          "picture.\n";
  return body;
}

}  // namespace

// Failures are mailed unless listed, warnings only if listed. A new check id therefore mails its
// failures but not its warnings until it is added here: "tls" is mailed on fail and stays silent
// on warn.
bool alertable(const health::Check& check) {
  if (check.status == health::kFail) {
    return !OneOf(check.id, std::array<std::string_view, 4>{"owner", "recovery_kit", "owner_mfa", "updates"});
  }
  if (check.status == health::kWarn) {
    return OneOf(check.id, std::array<std::string_view, 4>{"backup", "storage", "temperature", "data_dir"});
  }
  return false;
}

Service::Service(db::Pool& db, mail::Service* mail, const health::Checker& health, std::string product,
                 std::function<db::Instant()> now)
    : db_(db), mail_(mail), health_(health), product_(std::move(product)), now_(std::move(now)) {
  // Calling an empty std::function would throw, so the system clock fills in; tests pass their own
  // clock.
  if (!now_) now_ = [] { return db::Instant(std::chrono::system_clock::now()); };
}

std::string Service::Recipient() {
  // A failed read or an empty stored text falls through to the owner's address, and without an
  // owner row the result is "".
  if (Result<std::string> to = settings::Get(db_, kRecipientKey); to && !to->empty()) return *to;
  Result<db::Row> owner = db_.QueryRow("SELECT email FROM users WHERE is_owner = 1 LIMIT 1");
  return owner ? owner->Text(0) : "";
}

Status Service::SetRecipient(std::string_view to) {
  // Trimming comes before the check, so a line break at the end of pasted text is dropped and only
  // one inside the address is refused.
  const std::string_view trimmed = TrimAsciiSpace(to);
  if (trimmed.empty()) return settings::Delete(db_, kRecipientKey);
  // With a signed char, UTF-8 bytes from 0x80 up would be negative and count as below 0x20.
  const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  if (std::ranges::any_of(trimmed, control)) return Fail(Error(ErrBadRecipient));
  return settings::Set(db_, kRecipientKey, trimmed);
}

// The order matters: the null test guards Configured, and the database is asked last.
bool Service::Enabled() { return mail_ != nullptr && mail_->Configured() && !Recipient().empty(); }

Status Service::Send(std::stop_token stop, const std::string& to, std::string_view subject, std::string_view body) {
  return mail_->Send({to}, subject, body, stop);
}

jobs::Outcome Service::Run(std::stop_token stop) {
  // The checks run even when no mail can go out, so the job summary still shows the health status.
  const health::Report report = health_.Run(stop, false, false);
  if (!Enabled()) {
    return {.summary = fmt::format("health {}; alerts not configured (no mail server or recipient)", report.status),
            .err = {}};
  }
  const std::string to = Recipient();
  int alerts = 0;
  int notices = 0;
  std::optional<Error> first_failure;
  for (const health::Check& check : report.checks) {
    const std::string marker_key = std::string(kSentPrefix) + check.id;
    Result<std::string> marker = settings::Get(db_, marker_key);
    const bool marked = marker.has_value();
    if (alertable(check)) {
      const db::Instant sent = marked ? db::ParseTime(*marker) : db::Instant();
      const db::Instant now = now_();
      // A marker that does not parse gives the zero time and counts as never sent. At exactly 24
      // hours the difference is no longer smaller, so the mail goes out again.
      if (!sent.IsZero() && now - sent < 24h) continue;
      Status mailed = Send(stop, to, fmt::format("[{}] {}: {}", product_, Upper(check.status), check.name),
                           AlertBody(product_, check));
      if (!mailed) {
        // One failed mail does not stop the others. Without a marker the check is due again on the
        // next run.
        if (!first_failure) first_failure = mailed.error();
        continue;
      }
      // A lost marker or audit row costs at worst one more mail.
      (void)settings::Set(db_, marker_key, SecondText(now));
      (void)audit::Record(db_, {.action = "alert.sent",
                                .object_type = "health_check",
                                .object_id = check.id,
                                .result = audit::kSuccess,
                                .details = {{"status", boost::json::value(check.status)}, {"to", boost::json::value(to)}}});
      ++alerts;
    } else if (marked && check.status == health::kOK) {
      // Recovery ignores the 24 hours. A marked check that is neither alertable nor ok gets no
      // mail and keeps its marker.
      Status mailed = Send(stop, to, fmt::format("[{}] Resolved: {}", product_, check.name),
                           fmt::format("Good news: the check \"{}\" on your {} server is back to normal.\n\n{}\n",
                                       check.name, product_, check.detail));
      // The marker stays when the notice fails, so the next run tries again.
      if (!mailed) continue;
      (void)settings::Delete(db_, marker_key);
      ++notices;
    }
  }
  std::optional<Error> err;
  // A run can report sent alerts and an error together, as the counts cover only mails that went
  // out.
  if (first_failure) err = first_failure->Wrap("alerts");
  return {.summary = fmt::format("health {}; {} alert(s) sent, {} recovery notice(s)", report.status, alerts, notices),
          .err = std::move(err)};
}

Status Service::SendTest(std::stop_token stop) {
  if (!Enabled()) return Fail(Error::Msg("alerts: configure a mail server and a recipient first"));
  return Send(stop, Recipient(), fmt::format("[{}] Test alert", product_),
              fmt::format("This is a test alert from your {} server. Real alerts look like this and arrive at most "
                          "once a day per problem.\n",
                          product_));
}

// No marker is read or written here, so the daily limit does not apply to these mails; callers
// must limit themselves.
Status Service::Notify(std::stop_token stop, std::string_view subject, std::string_view body) {
  if (!Enabled()) return Fail(Error::Msg("alerts: not configured"));
  return Send(stop, Recipient(), subject, body);
}

}  // namespace tallowmere::alerts
