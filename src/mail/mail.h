// Outgoing mail: the owner's SMTP server settings (password sealed by the
// key ring) and plain-text messages sent through that server.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "keys/keys.h"
#include "mail/deliver.h"
#include "settings/settings.h"

namespace tallowmere::mail {

inline const ErrorKind ErrNotConfigured{"mail: no outgoing server configured"};

// The settings key of the stored record.
inline constexpr std::string_view kSettingsKey = "mail.smtp";
// The last delivery that failed, until one succeeds: {"at", "error"}.
inline constexpr std::string_view kLastFailureKey = "mail.last_failure";

struct DeliveryFailure {
  std::string at{};  // timestamp text
  std::string error{};
};

struct Settings {
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string from;
  std::string password;  // given to Set; Get never fills it
  bool has_password = false;
  bool allow_insecure = false;
};

class Service {
 public:
  // `ring` may be null: then no password can be stored or used.
  Service(settings::Querier& q, const keys::Ring* ring, ClientOptions client = {})
      : q_(q), ring_(ring), client_(std::move(client)) {}

  // Without a stored record: empty host, user name and sender, port 587.
  Result<Settings> Get() const;
  // A host and a sender are stored.
  bool Configured() const;
  // Validates and stores; an empty password keeps the stored one.
  Status Set(Settings settings);
  // Forgets the settings and the sealed password with them.
  Status Clear();
  // A delivery that fails is remembered until one succeeds.
  Status Send(const std::vector<std::string>& recipients, std::string_view subject, std::string_view body,
              std::stop_token stop = {});
  std::optional<DeliveryFailure> LastFailure() const;

 private:
  settings::Querier& q_;
  const keys::Ring* ring_;
  ClientOptions client_;
};

}  // namespace tallowmere::mail
