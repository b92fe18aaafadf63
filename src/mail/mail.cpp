/*
 * Keeps the outgoing mail settings as one encoded record in the settings store and sends messages
 * with them. Set trims and validates the input, seals the password and writes the record; Get
 * reads it back without the password, and Send reads it afresh for each message, unseals the
 * password and hands an envelope and a composed message to Deliver. Send also keeps a second row
 * with the latest delivery failure, which LastFailure reads and a later success removes.
 */
#include "mail/mail.h"

#include <boost/json.hpp>
#include <fmt/core.h>

#include "kernel/netaddr.h"
#include "kernel/text.h"
#include "mail/address.h"
#include "mail/message.h"
#include "mail/record.h"

namespace tallowmere::mail {
namespace {

constexpr int64_t kDefaultPort = 587;

bool HostLooksWrong(std::string_view host) {
  // Unsigned, so that bytes from 0x80 up do not turn negative and count as control characters
  // where char is signed.
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '@') return true;
  }
  return false;
}

// Keeps Send's cast to uint16_t exact: 65536 would otherwise wrap to 0.
Status CheckPort(int64_t port) {
  if (port < 1 || port > 65535) return Fail(Error::Msg("mail: port must be between 1 and 65535"));
  return {};
}

Error BadSender() { return Error::Msg("mail: the sender address is not a valid e-mail address"); }

Result<StoredRecord> ReadRecord(settings::Querier& q) {
  std::string json = TRY(settings::Get(q, kSettingsKey));
  return DecodeRecord(json);
}

}  // namespace

Result<Settings> Service::Get() const {
  auto record = ReadRecord(q_);
  if (!record) {
    // Only a missing record means defaults. One that cannot be read or decoded is reported as an
    // error.
    if (!record.error().Is(settings::ErrNotFound)) return Fail(record.error());
    Settings defaults;
    defaults.port = kDefaultPort;
    return defaults;
  }
  Settings settings;
  settings.host = record->host;
  settings.port = record->port;
  settings.username = record->username;
  settings.from = record->from;
  settings.has_password = !record->password_enc.empty();
  settings.allow_insecure = record->allow_insecure;
  return settings;
}

// A record that cannot be read counts as not configured. No password is looked for and no server
// is contacted.
bool Service::Configured() const {
  auto settings = Get();
  return settings && !settings->host.empty() && !settings->from.empty();
}

Status Service::Set(Settings settings) {
  StoredRecord record;
  record.host = TrimAsciiSpace(settings.host);
  record.port = settings.port;
  record.username = TrimAsciiSpace(settings.username);
  record.from = TrimAsciiSpace(settings.from);
  record.allow_insecure = settings.allow_insecure;
  if (record.host.empty()) return Fail(Error::Msg("mail: server host is required"));
  if (HostLooksWrong(record.host)) return Fail(Error::Msg("mail: server host looks wrong"));
  TRY(CheckPort(record.port));
  if (!BareAddress(record.from)) return Fail(BadSender());
  if (record.allow_insecure && !IsLoopback(record.host)) {
    return Fail(Error::Msg("mail: a plaintext connection is only allowed to a server on this machine"));
  }
  // Carries the sealed password over even when the username changes. A failed read is ignored, so
  // new settings can replace a record that no longer decodes.
  if (auto current = ReadRecord(q_)) record.password_enc = current->password_enc;
  if (!settings.password.empty()) {
    if (!ring_) return Fail(Error::Msg("mail: no key ring to protect the password"));
    record.password_enc = TRY(ring_->Encrypt(keys::kPurposeMailPassword, settings.password));
  }
  // Runs after the stored password was carried over, so a user name can be saved again without
  // typing the password.
  if (!record.username.empty() && record.password_enc.empty()) {
    return Fail(Error::Msg("mail: a password is required when a username is set"));
  }
  return settings::Set(q_, kSettingsKey, EncodeRecord(record));
}

Status Service::Clear() { return settings::Delete(q_, kSettingsKey); }

Status Service::Send(const std::vector<std::string>& recipients, std::string_view subject, std::string_view body,
                     std::stop_token stop) {
  auto record = ReadRecord(q_);
  // An unreadable record gives the same answer as a missing one.
  if (!record || record->host.empty() || record->from.empty()) return Fail(ErrNotConfigured);
  if (recipients.empty()) return Fail(Error::Msg("mail: no recipient"));

  Envelope envelope;
  for (const auto& recipient : recipients) {
    auto address = BareAddress(recipient);
    if (!address) return Fail(Error::Msg(fmt::format("mail: recipient {} is not a valid address", Quote(recipient))));
    envelope.to.push_back(std::move(*address));
  }
  // Checked again: the row may have been written before the sender rules.
  auto sender = BareAddress(record->from);
  if (!sender) return Fail(BadSender());
  envelope.from = std::move(*sender);
  TRY(CheckPort(record->port));

  Server server{record->host, static_cast<uint16_t>(record->port), record->username, "", record->allow_insecure};
  if (!record->password_enc.empty() && ring_) {
    auto password = ring_->Decrypt(keys::kPurposeMailPassword, record->password_enc);
    if (!password) return Fail(password.error().Wrap("mail: stored password unreadable"));
    server.password = std::move(*password);
  }
  // The headers keep the addresses as written, names included, unlike the envelope.
  Message message{record->from, recipients, std::string(subject), std::string(body)};
  // Only failures from here on are remembered; the early returns above leave the last failure as
  // it was.
  Status delivered =
      Deliver(server, envelope, Compose(message, std::chrono::system_clock::now()), client_, std::move(stop));
  // Losing the record only makes the health report less precise.
  if (delivered) {
    (void)settings::Delete(q_, kLastFailureKey);
  } else {
    (void)settings::SetJSONValue(q_, kLastFailureKey,
                                 boost::json::object{{"at", db::Now()}, {"error", delivered.error().Message()}});
  }
  return delivered;
}

std::optional<DeliveryFailure> Service::LastFailure() const {
  Result<boost::json::value> json = settings::GetJSONValue(q_, kLastFailureKey);
  if (!json || !json->is_object()) return std::nullopt;
  const boost::json::object& o = json->as_object();
  // A missing or non-string field becomes an empty string, so a damaged record still reports that
  // a delivery failed.
  auto text = [&o](std::string_view key) {
    const boost::json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  return DeliveryFailure{.at = text("at"), .error = text("error")};
}

}  // namespace tallowmere::mail
