// Password sign-in and the sessions it creates.

#include "audit/audit.h"
#include "auth/internal.h"
#include "auth/service.h"
#include "ids/ids.h"
#include "users/fold.h"

namespace tallowmere::auth {
namespace {

// Refused, failed and successful sign-ins share this action; the audit rows are told apart by
// their result and details.
constexpr std::string_view kLoginAction = "auth.login";

// Why an account may not sign in at all right now.
struct Refusal {
  // Points at one of the shared error kinds, while reason is the text that goes into the audit
  // details.
  const ErrorKind* kind;
  const char* reason;
};

// Disabled is tested first, so an account both disabled and locked reports disabled. The lock ends
// at its own instant: with locked_until at 12:00:00, a sign-in at 11:59:59 is refused and one at
// 12:00:00 goes on. A zero locked_until means no lock.
std::optional<Refusal> RefusalOf(const users::User& user, db::Instant now) {
  if (user.status != users::kStatusActive) return Refusal{&ErrAccountDisabled, "disabled"};
  if (!user.locked_until.IsZero() && now < user.locked_until) return Refusal{&ErrAccountLocked, "locked"};
  return std::nullopt;
}

// Records the refusal and answers its error.
Error Refuse(db::Querier& q, const users::User& user, const Refusal& refusal, const Client& client) {
  // The querier may be the pool or an open transaction; in a transaction the row lasts only if the
  // caller commits.
  RecordBestEffort(q, {.actor_user_id = user.id,
                       .action = std::string(kLoginAction),
                       .ip = client.ip,
                       .user_agent = client.user_agent,
                       .result = audit::kDenied,
                       .details = {{"reason", refusal.reason}}});
  return Error(*refusal.kind);
}

}  // namespace

Result<LoginResult> Service::Login(const LoginInput& input) {
  if (!IsClientProfile(input.client_profile)) return Fail(InvalidProfile(input.client_profile));
  // Returns before the account is looked up, so such input neither raises a failure count nor
  // writes an audit row. The password limit is in bytes, not characters.
  if (input.password.size() > kMaxPasswordBytes || users::TrimSpace(input.login).empty()) {
    VerifyAgainstDummy(input.password);
    return Fail(ErrInvalidCredentials);
  }
  const Client client{input.ip, input.user_agent};
  auto found = users::GetByLogin(db_, input.login);
  if (!found) {
    // Only a missing account becomes a credential failure. A database error is passed on as
    // itself, so an outage does not look like a wrong password.
    if (!found.error().Is(users::ErrNotFound)) return Fail(found.error());
    // The outcome is not used; the check makes an unknown login do verification work too, so it
    // does not answer noticeably sooner than a wrong password.
    VerifyAgainstDummy(input.password);
    RecordBestEffort(db_, {.action = std::string(kLoginAction),
                           .ip = client.ip,
                           .user_agent = client.user_agent,
                           .result = audit::kFailure,
                           .details = {{"reason", "unknown_login"}}});
    return Fail(ErrInvalidCredentials);
  }
  // One instant serves the whole sign-in, including FinishLogin: the lock checks, the end of a new
  // lockout and the session's times all agree, however long verification or the wait for the write
  // lock takes.
  const db::Instant now = Now();
  if (auto refusal = RefusalOf(*found, now)) {
    VerifyAgainstDummy(input.password);
    return Fail(Refuse(db_, *found, *refusal, client));
  }
  // Verification is slow by design, so it runs before the write transaction opens and other
  // writers need not wait for it. An error here, such as an unreadable stored hash, returns at
  // once with nothing counted.
  PasswordCheck check = TRY(CheckPassword(input.password, *found));
  return FinishLogin(input, *found, std::move(check), now);
}

// Everything after the verification runs under the write lock, against the
// account as it is now: another sign-in may have locked it, or a password
// change replaced the hash, while this one verified.
Result<LoginResult> Service::FinishLogin(const LoginInput& input, const users::User& verified_user, PasswordCheck check,
                                         db::Instant now) {
  const Client client{input.ip, input.user_agent};
  auto tx = TRY(db_.BeginWrite());
  auto user = users::GetByID(tx, verified_user.id);
  // The account may have been deleted since it was verified; that answers like an unknown login.
  if (!user) return Fail(user.error().Is(users::ErrNotFound) ? Error(ErrInvalidCredentials) : user.error());
  if (auto refusal = RefusalOf(*user, now)) {
    // The audit row is written inside the transaction, so it needs the commit below to last. A
    // failed commit is ignored because the refusal stands either way.
    Error refused = Refuse(tx, *user, *refusal, client);
    (void)tx.Commit();
    return Fail(refused);
  }
  // The earlier check speaks only for the hash it was made against. If that hash was replaced
  // meanwhile, the password is verified again, this time under the lock.
  if (user->password_hash != verified_user.password_hash) check = TRY(CheckPassword(input.password, *user));

  if (!check.match) {
    bool locked =
        TRY(users::RecordLoginFailure(tx, user->id, options_.login_max_failures, options_.lockout_duration, now));
    RecordBestEffort(tx, {.actor_user_id = user->id,
                          .action = std::string(kLoginAction),
                          .ip = client.ip,
                          .user_agent = client.user_agent,
                          .result = audit::kFailure,
                          .details = {{"reason", "bad_password"}}});
    if (locked) RecordLockout(tx, user->id, client, now + options_.lockout_duration);
    // The caller gets an error, but the failure count, any lockout and the audit rows must
    // survive, so this path commits before it fails.
    TRY(tx.Commit());
    return Fail(ErrInvalidCredentials);
  }

  // Best effort: if storing the renewed hash fails, the sign-in still goes ahead.
  if (check.rehash) (void)users::UpdatePasswordHash(tx, user->id, *check.rehash, false);
  TRY(users::RecordLoginSuccess(tx, user->id));
  LoginResult result;
  // Exactly one of mfa and session is set. With TOTP on, no session row is made here, though the
  // failure count has already been handled as a success.
  if (TRY(TotpEnabled(tx, user->id))) {
    result.mfa = TRY(BeginMFAPending(tx, user->id, now, input));
  } else {
    IssuedSession issued = TRY(CreateSession(tx, user->id, now, input.client_profile, client));
    RecordBestEffort(tx, {.actor_user_id = user->id,
                          .actor_session_id = issued.session.id,
                          .action = std::string(kLoginAction),
                          .ip = client.ip,
                          .user_agent = client.user_agent,
                          .result = audit::kSuccess,
                          .details = {{"client_profile", JSON(input.client_profile)}}});
    result.session = std::move(issued);
  }
  // Commits before the result is returned, so a caller never receives a token whose row was not
  // stored.
  TRY(tx.Commit());
  return result;
}

Result<IssuedSession> Service::IssueSession(std::string_view user_id, std::string_view client_profile,
                                            const Client& client, std::string_view reason) {
  if (!IsClientProfile(client_profile)) return Fail(InvalidProfile(client_profile));
  auto tx = TRY(db_.BeginWrite());
  IssuedSession issued = TRY(CreateSession(tx, user_id, Now(), client_profile, client));
  // Unlike the sign-in rows, this record is not best effort: if it fails, the function returns
  // before the commit and no session is issued without its audit row.
  TRY(audit::Record(tx, {.actor_user_id = std::string(user_id),
                         .actor_session_id = issued.session.id,
                         .action = "auth.session_issued",
                         .ip = client.ip,
                         .user_agent = client.user_agent,
                         .result = audit::kSuccess,
                         .details = {{"client_profile", JSON(client_profile)}, {"reason", JSON(reason)}}}));
  TRY(tx.Commit());
  return issued;
}

// Works inside the caller's transaction and leaves the commit to it. The client profile must
// already have been checked, as both callers do or have done for them by Login.
Result<IssuedSession> Service::CreateSession(db::Querier& tx, std::string_view user_id, db::Instant now,
                                             std::string_view client_profile, const Client& client) {
  // The plain token goes only into the returned IssuedSession; the table gets its hash, so a lost
  // token cannot be read back from the row.
  std::string token = ids::Secret(32);
  Session session{.id = ids::New(),
                  .user_id = std::string(user_id),
                  .client_profile = std::string(client_profile),
                  .created_at = now,
                  .expires_at = now + options_.session_ttl,
                  .suspended = false,
                  .suspend_reason = {}};
  TRY_CTX(tx.Exec("INSERT INTO sessions (id, user_id, token_hash, client_profile, ip, user_agent, created_at, "
                  "last_seen_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  session.id, session.user_id, ids::Hash(token), session.client_profile, Nullable(client.ip),
                  Nullable(Truncate(client.user_agent, kMaxUserAgentBytes)), now, now, session.expires_at),
          "auth: create session");
  return IssuedSession{std::move(session), std::move(token)};
}

}  // namespace tallowmere::auth
