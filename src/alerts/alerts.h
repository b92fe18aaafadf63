// Health alert mails: the hourly job mails each alert-worthy check at most
// once a day and a recovery notice once it is fine again; the guard and the
// malware scan mail their own reports through Notify.
//
//   alerts::Service alerts(pool, &mail, checker, "Fernholt");
//   jobs::Outcome outcome = alerts.Run(stop);
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "db/db.h"
#include "guard/guard.h"
#include "health/health.h"
#include "jobs/jobs.h"
#include "mail/mail.h"
#include "scan/job.h"

namespace tallowmere::alerts {

// A recipient with a line break or another control character, which could
// only ever break the mail it would go to.
inline const ErrorKind ErrBadRecipient{"alerts: the recipient must be one line without control characters"};

// The settings key of the chosen recipient; absent: the owner's address.
inline constexpr std::string_view kRecipientKey = "alerts.to";
// Followed by a check id: when that check was last mailed (RFC 3339, UTC).
inline constexpr std::string_view kSentPrefix = "alerts.sent.";

// Whether a check's result is worth mailing to a person.
bool alertable(const health::Check& check);

class Service final : public guard::Notifier, public scan::Notifier {
 public:
  // `mail` may be null: then nothing is ever sent. `health` outlives this.
  Service(db::Pool& db, mail::Service* mail, const health::Checker& health, std::string product,
          std::function<db::Instant()> now = {});

  std::string Recipient();
  // Blank text goes back to the owner's address; ErrBadRecipient for text
  // with control characters.
  Status SetRecipient(std::string_view to);
  bool Enabled();
  // The body of the job "health-alerts".
  jobs::Outcome Run(std::stop_token stop);
  Status SendTest(std::stop_token stop);
  Status Notify(std::stop_token stop, std::string_view subject, std::string_view body) override;

 private:
  Status Send(std::stop_token stop, const std::string& to, std::string_view subject, std::string_view body);

  db::Pool& db_;
  mail::Service* mail_;
  const health::Checker& health_;
  std::string product_;
  std::function<db::Instant()> now_;
};

}  // namespace tallowmere::alerts
