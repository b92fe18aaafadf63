// Turning TOTP on and off and issuing recovery codes.
#include "audit/audit.h"
#include "auth/internal.h"
#include "auth/service.h"
#include "ids/ids.h"
#include "keys/keys.h"
#include "mfa/mfa.h"

namespace tallowmere::auth {
namespace {

constexpr size_t kRecoveryCodesPerIssue = 10;

// Leaves the session id unset. DisableTOTP adds it to the returned event before recording.
audit::Event UserEvent(const users::User& user, std::string action, const char* result, const Client& client) {
  return {.actor_user_id = user.id,
          .action = std::move(action),
          .ip = client.ip,
          .user_agent = client.user_agent,
          .result = result};
}

}  // namespace

// Stores a pending secret without turning anything on: confirmed_at stays NULL until ConfirmTOTP
// accepts a code. Calling this again before then replaces the secret, so an authenticator set up
// from the earlier one has to be set up again.
Result<TOTPEnrollment> Service::BeginTOTP(const users::User& user, std::string_view issuer) {
  std::string secret = TRY(mfa::NewSecret());
  std::string sealed = TRY(options_.ring->Encrypt(keys::kPurposeTotpSecret, secret));
  // One conditional statement: a confirmation that commits first is never
  // overwritten, and a pending secret is replaced.
  db::ExecResult stored =
      TRY(db_.Exec("INSERT INTO totp_credentials (user_id, secret_enc, confirmed_at, last_used_step, created_at) "
                   "VALUES (?, ?, NULL, 0, ?) ON CONFLICT (user_id) DO UPDATE SET secret_enc = excluded.secret_enc, "
                   "confirmed_at = NULL, last_used_step = 0, created_at = excluded.created_at "
                   "WHERE COALESCE(totp_credentials.confirmed_at, '') = ''",
                   user.id, db::Blob{sealed}, Now()));
  // An insert or the replacement of a pending secret affects one row. When the stored row has
  // confirmed_at set, the WHERE clause turns the update into a no-op, and the zero count is how
  // that shows.
  if (stored.rows_affected == 0) return Fail(ErrAlreadyEnabled);
  return TOTPEnrollment{.secret = mfa::EncodeSecret(secret), .uri = mfa::URI(issuer, user.username, secret)};
}

// Activation, new recovery codes and the revocation of other sessions share one write transaction,
// so an error in any of them returns before the commit.
Result<std::vector<std::string>> Service::ConfirmTOTP(const Principal& principal, std::string_view code,
                                                      const Client& client) {
  const users::User& user = principal.user;
  const db::Instant now = Now();
  auto tx = TRY(db_.BeginWrite());
  auto row = tx.QueryRow(
      "SELECT secret_enc FROM totp_credentials WHERE user_id = ? AND COALESCE(confirmed_at, '') = ''", user.id);
  if (!row) return Fail(row.error().Is(db::ErrNoRows) ? Error(ErrNotEnrolled) : row.error());
  std::string secret = TRY(options_.ring->Decrypt(keys::kPurposeTotpSecret, row->Bytes(0)));
  // The final 0 matches the last_used_step that BeginTOTP writes, as a pending secret has no used
  // step yet. On success the matching step is stored together with confirmed_at.
  std::optional<int64_t> step = mfa::Verify(secret, code, UnixSeconds(now), 0);
  if (!step) {
    RecordBestEffort(tx, UserEvent(user, "mfa.totp_confirm", audit::kFailure, client));
    // The failure row was written through this transaction, so it needs the commit to last.
    // Nothing else has changed, and the enrolment stays pending for another try.
    TRY(tx.Commit());
    return Fail(ErrSecondFactorInvalid);
  }
  TRY(tx.Exec("UPDATE totp_credentials SET confirmed_at = ?, last_used_step = ? WHERE user_id = ?", now, *step,
              user.id));
  std::vector<std::string> codes = TRY(IssueRecoveryCodes(tx, user.id, now));
  // A session taken before the second factor must not outlive it.
  TRY(RevokeOtherSessions(tx, principal, now));
  RecordBestEffort(tx, UserEvent(user, "mfa.totp_enabled", audit::kSuccess, client));
  TRY(tx.Commit());
  return codes;
}

// Works inside the caller's transaction, and the caller must commit before handing the codes out.
// The table receives only MACs, so the returned texts cannot be read back from it later.
Result<std::vector<std::string>> Service::IssueRecoveryCodes(db::Querier& tx, std::string_view user_id,
                                                             db::Instant now) {
  TRY(tx.Exec("DELETE FROM recovery_codes WHERE user_id = ?", user_id));
  std::vector<std::string> codes = TRY(mfa::NewRecoveryCodes(kRecoveryCodesPerIssue));
  for (const std::string& code : codes) {
    // The MAC covers the normalized form, so a check against code_mac must normalize the typed
    // code the same way.
    std::string mac = TRY(options_.ring->MAC(keys::kPurposeRecoveryCode, mfa::NormalizeRecoveryCode(code)));
    TRY(tx.Exec("INSERT INTO recovery_codes (id, user_id, code_mac, created_at) VALUES (?, ?, ?, ?)", ids::New(),
                user_id, mac, now));
  }
  return codes;
}

Result<std::vector<std::string>> Service::RegenerateRecoveryCodes(const users::User& user, const Client& client) {
  auto tx = TRY(db_.BeginWrite());
  if (!TRY(TotpEnabled(tx, user.id))) return Fail(ErrNotEnrolled);
  std::vector<std::string> codes = TRY(IssueRecoveryCodes(tx, user.id, Now()));
  RecordBestEffort(tx, UserEvent(user, "mfa.recovery_codes_regenerated", audit::kSuccess, client));
  TRY(tx.Commit());
  return codes;
}

// Removes a pending secret as well as a confirmed one. With nothing enrolled the deletes match no
// rows, and the call still revokes other sessions and records its event.
Status Service::DisableTOTP(const Principal& principal, const Client& client) {
  const std::string& user_id = principal.user.id;
  auto tx = TRY(db_.BeginWrite());
  TRY(tx.Exec("DELETE FROM totp_credentials WHERE user_id = ?", user_id));
  TRY(tx.Exec("DELETE FROM recovery_codes WHERE user_id = ?", user_id));
  TRY(RevokeOtherSessions(tx, principal, Now()));
  audit::Event disabled = UserEvent(principal.user, "mfa.totp_disabled", audit::kSuccess, client);
  disabled.actor_session_id = principal.session.id;
  RecordBestEffort(tx, disabled);
  return tx.Commit();
}

}  // namespace tallowmere::auth
