// Device-code sign-in: a device without a keyboard shows a short user code,
// a signed-in person approves it elsewhere, and the device collects the new
// session with its long device code. Every transition is one conditional
// update on the row's status, so each happens at most once.
#include "audit/audit.h"
#include "auth/internal.h"
#include "auth/service.h"
#include "ids/ids.h"
#include "kernel/text.h"
#include "keys/keys.h"

namespace tallowmere::auth {
namespace {

// Leaves out I, O, 0 and 1, which are easily misread. The length must stay 32, because NewUserCode
// indexes it with a five-bit mask.
constexpr std::string_view kUserCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::chrono::minutes kDeviceCodeLifetime{10};
constexpr std::chrono::seconds kPollInterval{5};
// One second below the interval the device is told, so a poll that arrives a little early, say
// after 4.3 seconds, is still answered.
constexpr std::chrono::seconds kTooFast{4};
// Counted from expires_at, not from the moment the code was finished: one collected in its first
// minute still stays until a day after its ten minutes are over.
constexpr std::chrono::hours kKeepFinished{24};
constexpr int kUserCodeTries = 5;
constexpr size_t kMaxDeviceNameBytes = 80;
constexpr size_t kMaxDeviceUserAgentBytes = 256;
// Codes from DeviceStart are longer than this; the floor just turns away obvious junk before it is
// hashed and looked up.
constexpr size_t kMinDeviceCodeBytes = 20;

bool IsDeviceProfile(std::string_view profile) {
  return profile == "tv" || profile == "phone" || profile == "tablet" || profile == "desktop";
}

// 32 characters: the low five bits of each random byte pick one evenly.
std::string NewUserCode() {
  // 256 byte values over 32 characters give each character exactly eight of them. For example 0x00
  // picks A, 0x21 (33, low bits 1) picks B and 0xff (31) picks 9.
  const std::string bytes = ids::RandomBytes(8);
  std::string code;
  for (unsigned char byte : bytes) {
    // True once only: after the dash and the next character the size is 6. The result is nine
    // characters, such as ABCD-EFGH.
    if (code.size() == 4) code += '-';
    code += kUserCodeAlphabet[byte & 0x1f];
  }
  return code;
}

// Reads by position, so the column order must match the SELECT in DeviceLookup.
DeviceRequest ScanRequest(const db::Row& row) {
  return {.user_code = row.Text(0),
          .client_profile = row.Text(1),
          .device_name = row.Text(2),
          .ip = row.Text(3),
          .requested_at = row.Time(4),
          .expires_at = row.Time(5),
          .status = row.Text(6)};
}

// An audit row of the signed-in person who acts on a device's request.
audit::Event PersonEvent(const Principal& person, const Client& client, std::string action, const char* result) {
  // `client` is where the person acts from, not the device. The callers add the object and the
  // details.
  return {.actor_user_id = person.user.id,
          .actor_session_id = person.session.id,
          .action = std::move(action),
          .ip = client.ip,
          .user_agent = client.user_agent,
          .result = result};
}

}  // namespace

// Brings what a person typed to the stored form, so "ab cd-efgh" becomes "ABCD-EFGH". Text without
// exactly eight characters left gives an empty string, which callers must treat as unknown. The
// alphabet is not checked; a foreign character simply matches no row.
std::string NormalizeUserCode(std::string_view typed) {
  std::string code;
  for (char c : TrimAsciiSpace(typed)) {
    if (c == '-' || c == ' ') continue;
    code += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (code.size() != 8) return "";
  // The dash goes back in because the column holds the dashed form and is compared for equality.
  return code.substr(0, 4) + "-" + code.substr(4);
}

Result<DeviceCodes> Service::DeviceStart(std::string_view client_profile, std::string_view device_name,
                                         const Client& device) {
  if (!IsDeviceProfile(client_profile)) return Fail(ErrDeviceProfile);
  const std::string name = Truncate(device_name, kMaxDeviceNameBytes);
  const db::Instant now = Now();
  // The device code stays the same through all tries; each try draws only a new user code.
  DeviceCodes codes{.device_code = ids::Secret(32),
                    .user_code = {},
                    .expires_at = now + kDeviceCodeLifetime,
                    .interval = kPollInterval};
  Error collision = Error(db::ErrUnique);
  for (int attempt = 0; attempt < kUserCodeTries; ++attempt) {
    codes.user_code = NewUserCode();
    auto inserted = db_.Exec(
        "INSERT INTO device_codes (id, device_code_hash, user_code, client_profile, device_name, ip, user_agent, "
        "created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        ids::New(), ids::Hash(codes.device_code), codes.user_code, client_profile, Nullable(name),
        Nullable(device.ip), Nullable(Truncate(device.user_agent, kMaxDeviceUserAgentBytes)), now, codes.expires_at);
    if (inserted) {
      RecordBestEffort(db_, {.action = "auth.device_code_started",
                             .ip = device.ip,
                             .user_agent = device.user_agent,
                             .result = audit::kSuccess,
                             .details = {{"client_profile", JSON(client_profile)}, {"device_name", JSON(name)}}});
      return codes;
    }
    // Only a uniqueness clash can be cured by another draw; any other error ends the loop at once.
    if (!inserted.error().Is(db::ErrUnique)) return Fail(inserted.error());
    collision = inserted.error();
  }
  return Fail(collision);
}

// Finds pending, unexpired codes only. Finished, expired and mistyped ones all give
// ErrUnknownDeviceCode, so the person typing learns nothing about codes that are not open.
Result<DeviceRequest> Service::DeviceLookup(std::string_view user_code) {
  const std::string code = NormalizeUserCode(user_code);
  if (code.empty()) return Fail(ErrUnknownDeviceCode);
  auto row = db_.QueryRow(
      "SELECT user_code, client_profile, COALESCE(device_name, ''), COALESCE(ip, ''), created_at, expires_at, status "
      "FROM device_codes WHERE user_code = ?",
      code);
  if (!row) return Fail(ErrUnknownDeviceCode);
  DeviceRequest request = ScanRequest(*row);
  // The status alone is not enough: a row stays 'pending' past its time until a poll or the sweep
  // marks it.
  if (request.status != "pending" || !(Now() < request.expires_at)) return Fail(ErrUnknownDeviceCode);
  return request;
}

Result<DeviceRequest> Service::DeviceApprove(const Principal& approver, std::string_view user_code,
                                             const Client& client) {
  Result<DeviceRequest> request = DeviceLookup(user_code);
  if (!request) {
    audit::Event refused = PersonEvent(approver, client, "auth.device_code_approve", audit::kFailure);
    refused.details = {{"reason", "unknown_code"}};
    RecordBestEffort(db_, refused);
    return Fail(request.error());
  }
  // A TV is signed in on a shared screen; it may not vouch for other devices.
  if (approver.session.client_profile == "tv") return Fail(ErrDeviceProfile);

  // The success event is written after this returns, so an approval that loses a race leaves none
  // behind.
  const std::string session_id = TRY(ApproveFound(approver, *request));
  audit::Event approved = PersonEvent(approver, client, "auth.device_code_approve", audit::kSuccess);
  approved.object_type = "session";
  approved.object_id = session_id;
  approved.details = {{"client_profile", JSON(request->client_profile)},
                      {"device_name", JSON(request->device_name)},
                      {"device_ip", JSON(request->ip)}};
  RecordBestEffort(db_, approved);
  // The request was read before the update; its copy is corrected by hand instead of querying
  // again, since DeviceLookup would no longer find it.
  request->status = "approved";
  return request;
}

// Makes the session first, seals its token, then attaches both to the code. Every failure after
// IssueSession must therefore revoke the session, or it would live on with no device holding it.
// The token is stored encrypted because it has to wait on the server until the device polls.
Result<std::string> Service::ApproveFound(const Principal& approver, const DeviceRequest& request) {
  // The session records where the device is and what it calls itself.
  IssuedSession issued = TRY(IssueSession(approver.user.id, request.client_profile,
                                          {.ip = request.ip, .user_agent = request.device_name}, "device_code"));
  Result<std::string> sealed = options_.ring->Encrypt(keys::kPurposeDeviceToken, issued.token);
  if (!sealed) {
    RevokeSessionByID(issued.session.id);
    return Fail(sealed.error());
  }
  // The status condition settles the race: of an approval, a denial and an expiry at the same
  // moment, one finds the row pending and the others change nothing.
  auto marked = db_.Exec(
      "UPDATE device_codes SET status = 'approved', approved_by = ?, approved_at = ?, session_id = ?, "
      "token_sealed = ? WHERE user_code = ? AND status = 'pending'",
      approver.user.id, Now(), issued.session.id, db::Blob{*sealed}, request.user_code);
  if (!marked || marked->rows_affected != 1) {
    // Approved, denied or expired meanwhile: the session must not outlive it.
    RevokeSessionByID(issued.session.id);
    return Fail(marked ? Error(ErrUnknownDeviceCode) : marked.error());
  }
  return issued.session.id;
}

// Has no profile check, unlike DeviceApprove, so a TV may refuse a device. The lookup only reads;
// the conditional update decides whether the denial took effect.
Status Service::DeviceDeny(const Principal& denier, std::string_view user_code, const Client& client) {
  const DeviceRequest request = TRY(DeviceLookup(user_code));
  db::ExecResult marked = TRY(db_.Exec(
      "UPDATE device_codes SET status = 'denied' WHERE user_code = ? AND status = 'pending'", request.user_code));
  // An approval got there first: the device is signed in, not refused.
  if (marked.rows_affected != 1) return Fail(ErrUnknownDeviceCode);
  audit::Event denied = PersonEvent(denier, client, "auth.device_code_deny", audit::kSuccess);
  denied.details = {{"client_profile", JSON(request.client_profile)}};
  RecordBestEffort(db_, denied);
  return {};
}

// Answers one poll: pace first, then expiry, then the status. What remains after the status checks
// is 'approved', which goes on to ConsumeDeviceCode.
Result<IssuedSession> Service::DevicePoll(std::string_view device_code, std::string_view ip) {
  if (device_code.size() < kMinDeviceCodeBytes || device_code.size() > kMaxTokenBytes) {
    return Fail(ErrUnknownDeviceCode);
  }
  const db::Instant now = Now();
  auto row = db_.QueryRow(
      "SELECT id, status, expires_at, COALESCE(last_poll_at, ''), COALESCE(session_id, ''), "
      "COALESCE(token_sealed, '') FROM device_codes WHERE device_code_hash = ?",
      ids::Hash(device_code));
  if (!row) return Fail(ErrUnknownDeviceCode);
  const std::string id = row->Text(0);
  const std::string status = row->Text(1);
  const std::string last_poll = row->Text(3);
  // Every poll counts, the too-fast ones too: a device that never slows
  // down never gets past this.
  (void)db_.Exec("UPDATE device_codes SET last_poll_at = ?, poll_count = poll_count + 1 WHERE id = ?", now, id);
  // last_poll was read before the update above, so this measures from the previous poll. With
  // polls at 0, 3 and 6 seconds the last two are both refused, each being 3 seconds after the one
  // before.
  if (!last_poll.empty() && now - db::ParseTime(last_poll) < kTooFast) return Fail(ErrPollingTooFast);

  // An approved code past its time is not collected either, whether or not
  // the sweep has come by yet.
  if ((status == "pending" || status == "approved") && !(now < row->Time(2))) {
    // For a pending code the session id is empty and there is nothing to revoke; for an approved
    // one the uncollected session is revoked.
    ExpireDeviceCode(id, status, row->Text(4));
    return Fail(ErrDeviceExpired);
  }
  if (status == "expired") return Fail(ErrDeviceExpired);
  if (status == "pending") return Fail(ErrDevicePending);
  if (status == "consumed") return Fail(ErrDeviceCodeUsed);
  if (status == "denied") return Fail(ErrDeviceDenied);
  return ConsumeDeviceCode(id, row->Text(4), row->Text(5), ip);
}

// Claims the row before it decrypts anything, so two polls that both read 'approved' cannot both
// get the token. The sealed token comes in from the caller's earlier read, because the claiming
// update clears the column.
Result<IssuedSession> Service::ConsumeDeviceCode(std::string_view id, std::string_view session_id,
                                                 std::string_view sealed_token, std::string_view ip) {
  db::ExecResult consumed = TRY(db_.Exec(
      "UPDATE device_codes SET status = 'consumed', token_sealed = NULL WHERE id = ? AND status = 'approved'", id));
  if (consumed.rows_affected != 1) return Fail(ErrDeviceCodeUsed);  // another poll won
  if (sealed_token.empty()) return Fail(Error::Msg("auth: device token unavailable"));
  std::string token = TRY(options_.ring->Decrypt(keys::kPurposeDeviceToken, sealed_token));

  auto row = db_.QueryRow("SELECT id, user_id, client_profile, created_at, expires_at FROM sessions WHERE id = ?",
                          session_id);
  if (!row) return Fail(row.error().Wrap("auth: device session"));
  IssuedSession issued{.session = {.id = row->Text(0),
                                   .user_id = row->Text(1),
                                   .client_profile = row->Text(2),
                                   .created_at = row->Time(3),
                                   .expires_at = row->Time(4),
                                   .suspended = false,
                                   .suspend_reason = {}},
                       .token = std::move(token)};
  // The actor is the person who approved, since the session is theirs, while the address is the
  // polling device's.
  RecordBestEffort(db_, {.actor_user_id = issued.session.user_id,
                         .actor_session_id = issued.session.id,
                         .action = "auth.device_code_consumed",
                         .ip = std::string(ip),
                         .result = audit::kSuccess,
                         .details = {{"client_profile", JSON(issued.session.client_profile)}}});
  return issued;
}

// Does two jobs: expires open codes whose time is over, then deletes finished rows a day past
// their expiry. A code expired in this run is normally kept, as its expiry is recent.
Result<int64_t> Service::ExpireDeviceCodes() {
  const db::Instant now = Now();
  // The query picks by status only; the times are compared below as instants, not as text.
  std::vector<db::Row> open = TRY(db_.QueryAll(
      "SELECT id, COALESCE(session_id, ''), expires_at, status FROM device_codes "
      "WHERE status IN ('pending', 'approved')"));
  int64_t expired = 0;
  for (const db::Row& row : open) {
    // Stored times order like instants only across whole seconds.
    if (!(row.Time(2) < now)) continue;
    ++expired;
    ExpireDeviceCode(row.Text(0), row.Text(3), row.Text(1));
  }
  (void)db_.Exec(
      "DELETE FROM device_codes WHERE status IN ('expired', 'consumed', 'denied') AND expires_at < ?",
      TextBefore(now - kKeepFinished));
  return expired;
}

// `status` must be the one the caller read. If the row has moved on since, no row matches and the
// session is left alone.
void Service::ExpireDeviceCode(std::string_view id, std::string_view status, std::string_view session_id) {
  // Only from the status read: a code consumed meanwhile keeps its session.
  auto expired =
      db_.Exec("UPDATE device_codes SET status = 'expired', token_sealed = NULL WHERE id = ? AND status = ?", id, status);
  if (expired && expired->rows_affected == 1 && !session_id.empty()) RevokeSessionByID(session_id);
}

// The revoked_at condition keeps the time of the first revocation when a session is revoked twice.
void Service::RevokeSessionByID(std::string_view session_id) {
  (void)db_.Exec("UPDATE sessions SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL", Now(), session_id);
}

}  // namespace tallowmere::auth
