// The second-factor challenge between a correct password and a session.
#include "audit/audit.h"
#include "auth/internal.h"
#include "auth/service.h"
#include "ids/ids.h"
#include "keys/keys.h"
#include "mfa/mfa.h"
#include "users/users.h"

namespace tallowmere::auth {
namespace {

// The end is excluded: CompleteMFA needs now < expires_at, so a challenge opened at 12:00:00 is
// already refused at 12:05:00.
constexpr std::chrono::minutes kSecondFactorLifetime{5};
constexpr int64_t kChallengeAttempts = 5;
// Wrong codes in a row, across challenges, that lock the account: every
// correct password opens a fresh challenge, so its own limit alone would
// not bound the guessing.
constexpr int64_t kAccountCodeFailures = 10;
// Measured on the text as it was sent, before NormalizeRecoveryCode, so separators count towards
// the 32.
constexpr size_t kMaxCodeBytes = 32;

}  // namespace

// Takes a Querier so that it can run on the pool, as in MFAStatus, or inside a caller's
// transaction. A NULL and an empty confirmed_at both mean an enrolment that was begun but not
// confirmed, and such a row does not turn the second factor on.
Result<bool> Service::TotpEnabled(db::Querier& q, std::string_view user_id) {
  db::Row row = TRY(q.QueryRow(
      "SELECT COUNT(*) FROM totp_credentials WHERE user_id = ? AND COALESCE(confirmed_at, '') <> ''", user_id));
  return row.Int(0) > 0;
}

// The queries run one by one without a transaction, so the figures may come from slightly
// different moments. An error from TotpEnabled fails the whole call, because reading it as "off"
// would misstate whether the account has a second factor.
Result<SecondFactorStatus> Service::MFAStatus(std::string_view user_id) {
  SecondFactorStatus status;
  status.totp_enabled = TRY(TotpEnabled(db_, user_id));
  // The later counts only inform; one that fails reads as none.
  auto count = [&](std::string_view sql) -> int64_t {
    auto row = db_.QueryRow(sql, user_id);
    return row ? row->Int(0) : 0;
  };
  status.totp_pending_enrollment =
      count("SELECT COUNT(*) FROM totp_credentials WHERE user_id = ? AND COALESCE(confirmed_at, '') = ''") > 0;
  // The same condition under which VerifySecondFactor spends a code, so this figure drops by one
  // per spent code while the total stays.
  status.recovery_codes_left =
      count("SELECT COUNT(*) FROM recovery_codes WHERE user_id = ? AND COALESCE(used_at, '') = ''");
  status.recovery_codes_total = count("SELECT COUNT(*) FROM recovery_codes WHERE user_id = ?");
  status.passkey_count = count("SELECT COUNT(*) FROM webauthn_credentials WHERE user_id = ?");
  return status;
}

// Nothing here commits: if `tx` is a transaction, the challenge exists only once the caller
// commits it. The plain token is in the returned value alone; the row keeps its hash, which
// CompleteMFA computes again to find it.
Result<MFAChallenge> Service::BeginMFAPending(db::Querier& tx, std::string_view user_id, db::Instant now,
                                              const LoginInput& input) {
  MFAChallenge challenge{
      .token = ids::Secret(32), .expires_at = now + kSecondFactorLifetime, .methods = {"totp", "recovery_code"}};
  TRY_CTX(tx.Exec("INSERT INTO mfa_pending (id, user_id, token_hash, client_profile, ip, user_agent, created_at, "
                  "expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  ids::New(), user_id, ids::Hash(challenge.token), input.client_profile, Nullable(input.ip),
                  Nullable(Truncate(input.user_agent, kMaxUserAgentBytes)), now, challenge.expires_at),
          "auth: mfa pending");
  // The password was right but there is no session yet, so the event carries a stage in its
  // details and no session id.
  RecordBestEffort(tx,
                   {.actor_user_id = std::string(user_id),
                    .action = "auth.login",
                    .ip = input.ip,
                    .user_agent = input.user_agent,
                    .result = audit::kSuccess,
                    .details = {{"stage", "password_ok_mfa_pending"}, {"client_profile", JSON(input.client_profile)}}});
  return challenge;
}

// The whole check runs under the write lock: the attempt count and the
// replay guard are read and raised in one transaction, so two requests
// with the same code cannot both succeed.
Result<IssuedSession> Service::CompleteMFA(std::string_view challenge_token, std::string_view code,
                                           const Client& client) {
  // Refused before any database work and without using up an attempt. The error is the one an
  // unknown token gets, so the answer does not tell the two apart.
  if (challenge_token.empty() || challenge_token.size() > kMaxTokenBytes || code.empty() ||
      code.size() > kMaxCodeBytes) {
    return Fail(ErrSecondFactorInvalid);
  }
  // One instant serves the expiry, the account lock, the code check and the new session, so they
  // cannot disagree about the time.
  const db::Instant now = Now();
  auto tx = TRY(db_.BeginWrite());
  auto row =
      tx.QueryRow("SELECT id, user_id, client_profile, attempts, expires_at FROM mfa_pending WHERE token_hash = ?",
                  ids::Hash(challenge_token));
  if (!row) return Fail(row.error().Is(db::ErrNoRows) ? Error(ErrSecondFactorInvalid) : row.error());
  const std::string id = row->Text(0);
  const std::string user_id = row->Text(1);
  const std::string client_profile = row->Text(2);
  const int64_t attempts = row->Int(3);
  // The deletion has to be committed before the failure is returned, or the row would stay. A
  // later try with the same token finds nothing and gets ErrSecondFactorInvalid instead.
  if (!(now < row->Time(4)) || attempts >= kChallengeAttempts) {
    TRY(tx.Exec("DELETE FROM mfa_pending WHERE id = ?", id));
    TRY(tx.Commit());
    return Fail(ErrTooManyAttempts);
  }

  // While locked no code is tried, not even the right one.
  const users::User user = TRY(users::GetByID(tx, user_id));
  // The challenge goes too, so once the lock has passed the person starts again from the password.
  // At exactly locked_until the account is open again.
  if (!user.locked_until.IsZero() && now < user.locked_until) {
    TRY(tx.Exec("DELETE FROM mfa_pending WHERE id = ?", id));
    TRY(tx.Commit());
    return Fail(ErrAccountLocked);
  }

  // Two kinds of failure: an error (database, decryption) leaves here without raising the attempt
  // count, while an empty optional means a wrong code and goes to FailChallenge.
  std::optional<std::string> method = TRY(VerifySecondFactor(tx, user_id, code, now));
  if (!method) return FailChallenge(tx, id, user_id, attempts + 1, client, now);
  TRY(users::RecordSecondFactorSuccess(tx, user_id));
  // Spending the code, dropping the challenge and creating the session share one commit. If
  // CreateSession fails, none of them is committed and the challenge can be tried again.
  TRY(tx.Exec("DELETE FROM mfa_pending WHERE id = ?", id));
  IssuedSession issued = TRY(CreateSession(tx, user_id, now, client_profile, client));
  RecordBestEffort(tx, {.actor_user_id = user_id,
                        .actor_session_id = issued.session.id,
                        .action = "auth.mfa",
                        .ip = client.ip,
                        .user_agent = client.user_agent,
                        .result = audit::kSuccess,
                        .details = {{"method", JSON(*method)}, {"client_profile", JSON(client_profile)}}});
  TRY(tx.Commit());
  return issued;
}

// Ends the transaction that CompleteMFA began: it commits the raised count and then returns an
// error, never a session. `attempt` already includes the code that just failed.
Result<IssuedSession> Service::FailChallenge(db::Tx& tx, std::string_view challenge_id, std::string_view user_id,
                                             int64_t attempt, const Client& client, db::Instant now) {
  TRY(tx.Exec("UPDATE mfa_pending SET attempts = ? WHERE id = ?", attempt, challenge_id));
  RecordBestEffort(tx, {.actor_user_id = std::string(user_id),
                        .action = "auth.mfa",
                        .ip = client.ip,
                        .user_agent = client.user_agent,
                        .result = audit::kFailure,
                        .details = {{"attempt", attempt}}});
  const bool locked = TRY(
      users::RecordSecondFactorFailure(tx, user_id, kAccountCodeFailures, options_.lockout_duration, now));
  if (locked) RecordLockout(tx, user_id, client, now + options_.lockout_duration);
  const bool exhausted = attempt >= kChallengeAttempts;
  // A lock can come before the challenge is used up. With four wrong codes on each of two
  // challenges, the second wrong one on a third is the tenth in a row: attempt is 2, yet the
  // challenge is deleted.
  if (exhausted || locked) TRY(tx.Exec("DELETE FROM mfa_pending WHERE id = ?", challenge_id));
  if (exhausted) {
    RecordBestEffort(tx, {.actor_user_id = std::string(user_id),
                          .action = "auth.mfa_lockout",
                          .ip = client.ip,
                          .user_agent = client.user_agent,
                          .result = audit::kSuccess});
  }
  TRY(tx.Commit());
  // The lock outranks the used-up challenge: a fifth wrong code that is also the tenth in a row is
  // answered with ErrAccountLocked.
  if (locked) return Fail(ErrAccountLocked);
  return Fail(exhausted ? ErrTooManyAttempts : ErrSecondFactorInvalid);
}

// Returns the name of the method that matched, or an empty optional for a wrong code. The shape of
// the code picks the path, so one that looks like a recovery code is never tried as TOTP.
Result<std::optional<std::string>> Service::VerifySecondFactor(db::Querier& tx, std::string_view user_id,
                                                               std::string_view code, db::Instant now) {
  if (mfa::LooksLikeRecoveryCode(code)) {
    std::string mac = TRY(options_.ring->MAC(keys::kPurposeRecoveryCode, mfa::NormalizeRecoveryCode(code)));
    // Finding and spending the code are one update. Zero rows means an unknown code, one already
    // used or another user's, and the caller cannot tell which.
    db::ExecResult spent = TRY(tx.Exec(
        "UPDATE recovery_codes SET used_at = ? WHERE user_id = ? AND code_mac = ? AND COALESCE(used_at, '') = ''", now,
        user_id, mac));
    if (spent.rows_affected != 1) return std::optional<std::string>();
    return std::optional<std::string>("recovery_code");
  }
  auto row = tx.QueryRow(
      "SELECT secret_enc, last_used_step FROM totp_credentials WHERE user_id = ? AND COALESCE(confirmed_at, '') <> ''",
      user_id);
  if (!row) {
    if (row.error().Is(db::ErrNoRows)) return std::optional<std::string>();
    return Fail(row.error());
  }
  std::string secret = TRY(options_.ring->Decrypt(keys::kPurposeTotpSecret, row->Bytes(0)));
  std::optional<int64_t> step = mfa::Verify(secret, code, UnixSeconds(now), row->Int(1));
  if (!step) return std::optional<std::string>();
  // The stored step goes into the next Verify call as its last used one; without this write the
  // same code could be accepted again.
  TRY(tx.Exec("UPDATE totp_credentials SET last_used_step = ? WHERE user_id = ?", *step, user_id));
  return std::optional<std::string>("totp");
}

}  // namespace tallowmere::auth
