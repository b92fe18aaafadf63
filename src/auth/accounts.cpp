// New accounts, password changes, step-up checks and session suspension.
#include "audit/audit.h"
#include "auth/internal.h"
#include "auth/service.h"
#include "ids/ids.h"
#include "kernel/text.h"
#include "mfa/mfa.h"
#include "users/fold.h"

namespace tallowmere::auth {
namespace {

// A random temporary password could by chance contain the user name; a few
// draws always find one the policy takes.
constexpr int kTemporaryPasswordDraws = 8;

// The match is exact and case-sensitive. Everything else, such as "support" or "Owner", is refused
// by PrepareUser.
bool IsAssignableRole(std::string_view role) { return role == "user" || role == "admin" || role == "guest"; }

// Two recovery codes joined by "-": four groups of five, 23 characters.
Result<std::string> TemporaryPassword(std::string_view username, std::string_view email) {
  // Replaced by the policy's own error after each refused draw, so the caller learns why the last
  // one failed.
  Error last = Error::Msg("auth: no temporary password");
  for (int draw = 0; draw < kTemporaryPasswordDraws; ++draw) {
    // A failing generator ends the function at once; only a policy refusal leads to another draw.
    std::vector<std::string> codes = TRY(mfa::NewRecoveryCodes(2));
    std::string password = codes[0] + "-" + codes[1];
    auto valid = ValidatePassword(password, username, email);
    if (valid) return password;
    last = valid.error();
  }
  return Fail(last);
}

}  // namespace

// Does the checks and the slow password hashing before the callers open a write transaction, so no
// other writer waits on a hash. The plain temporary password travels in temporary_password, which
// stays empty when the input brought its own.
Result<Service::PreparedUser> Service::PrepareUser(const CreateUserInput& input) const {
  // From here on the names returned by the check are used instead of the raw input, so the
  // password policy sees the same names that go into the user record.
  AccountNames names = TRY(CheckNewAccount(input.username, input.email, input.display_name));
  std::string role = input.role.empty() ? "user" : input.role;
  if (!IsAssignableRole(role)) return Fail(ErrInvalidInput, "role " + Quote(input.role) + " is not assignable here");

  PreparedUser prepared;
  std::string password = input.password;
  if (password.empty()) {
    prepared.temporary_password = TRY(TemporaryPassword(names.username, names.email));
    password = prepared.temporary_password;
  }
  TRY(ValidatePassword(password, names.username, names.email));
  prepared.user = {
      .id = ids::New(),
      .username = names.username,
      .email = names.email,
      .display_name = names.display_name,
      .password_hash = TRY(HashPassword(password, options_.argon2)),
      .is_owner = false,
      .roles = {role}};
  return prepared;
}

// Works inside the caller's transaction and leaves the commit to it. Any error returned here,
// including a failed audit write, makes the callers return before Commit, so neither the user nor
// its event remains.
Result<users::User> Service::InsertUser(db::Querier& tx, const PreparedUser& prepared, const CreateUserInput& input) {
  users::User user = TRY(users::Create(tx, prepared.user));
  const bool temporary = !prepared.temporary_password.empty();
  if (temporary) {
    // The flag is set both in the row and on the returned object, which would otherwise disagree
    // with the table.
    TRY(tx.Exec("UPDATE users SET must_change_password = 1 WHERE id = ?", user.id));
    user.must_change_password = true;
  }
  TRY(audit::Record(tx, {.actor_user_id = input.actor_id,
                         .action = "user.create",
                         .object_type = "user",
                         .object_id = user.id,
                         .ip = input.ip,
                         .user_agent = input.user_agent,
                         .result = audit::kSuccess,
                         .details = {{"role", JSON(prepared.user.roles.front())}, {"temporary_password", temporary}}}));
  return user;
}

// The temporary password is handed back only after the commit succeeded. The user record holds
// just its hash, so this return value is the one chance to show it.
Result<CreatedUser> Service::CreateUser(const CreateUserInput& input) {
  PreparedUser prepared = TRY(PrepareUser(input));
  auto tx = TRY(db_.BeginWrite());
  users::User user = TRY(InsertUser(tx, prepared, input));
  TRY(tx.Commit());
  return CreatedUser{std::move(user), prepared.temporary_password};
}

// Leaves two events for one registration: "user.create" from InsertUser, with no actor because
// nobody was signed in, and "user.self_registered" with the new user as its own actor. The role is
// fixed to "user", whatever the caller wants.
Result<users::User> Service::RegisterOpen(std::string_view username, std::string_view display_name,
                                          std::string_view email, std::string_view password, const Client& client) {
  // Nobody would ever see a temporary password issued here.
  TRY(ValidatePassword(password, users::TrimSpace(username), email));
  const CreateUserInput input{.username = std::string(username),
                              .email = std::string(email),
                              .display_name = std::string(display_name),
                              .password = std::string(password),
                              .role = "user",
                              .actor_id = {},
                              .ip = client.ip,
                              .user_agent = client.user_agent};
  PreparedUser prepared = TRY(PrepareUser(input));
  auto tx = TRY(db_.BeginWrite());
  users::User user = TRY(InsertUser(tx, prepared, input));
  // Has to follow InsertUser, which supplies the id, and precede the commit, as it writes through
  // tx. Its outcome is not checked here.
  RecordBestEffort(tx, {.actor_user_id = user.id,
                        .action = "user.self_registered",
                        .object_type = "user",
                        .object_id = user.id,
                        .ip = client.ip,
                        .user_agent = client.user_agent,
                        .result = audit::kSuccess});
  TRY(tx.Commit());
  return user;
}

// Checks the lock first, then the password, then counts a mismatch towards the lockout. A match
// returns without touching the failure count. An error from VerifyPassword itself, such as an
// unreadable hash, is passed on as it is and not counted as a wrong guess.
Status Service::VerifyPasswordForStepUp(const Principal& principal, std::string_view password, const Client& client) {
  audit::Event failure{.actor_user_id = principal.user.id,
                       .actor_session_id = principal.session.id,
                       .action = "auth.step_up",
                       .ip = client.ip,
                       .user_agent = client.user_agent,
                       .result = audit::kFailure};
  TRY(RefuseWhileLocked(principal, password, failure));
  Verification verified = TRY(VerifyPassword(password, principal.user.password_hash, options_.argon2));
  if (verified.match) return {};
  TRY(CountPasswordFailure(principal, client, failure));
  return Fail(ErrInvalidCredentials);
}

// Takes the event by value, so marking it as denied leaves the caller's own copy unchanged for
// later use.
Status Service::RefuseWhileLocked(const Principal& principal, std::string_view password,
                                  audit::Event refusal) const {
  // Read afresh: another request may have locked the account meanwhile.
  const users::User user = TRY(users::GetByID(db_, principal.user.id));
  // The lock ends exactly at locked_until: with 12:00:00 stored, a request at 11:59:59 is refused
  // and one at 12:00:00 goes through.
  if (user.locked_until.IsZero() || !(Now() < user.locked_until)) return {};
  VerifyAgainstDummy(password);
  refusal.result = audit::kDenied;
  refusal.details["reason"] = "locked";
  RecordBestEffort(db_, refusal);
  // The same error as for a wrong password, so the reply does not tell that the account is locked;
  // the audit event does.
  return Fail(ErrInvalidCredentials);
}

// The failure count, the failure event and a possible lockout event are committed together. The
// returned status only tells whether the recording worked; callers must still refuse the request
// themselves.
Status Service::CountPasswordFailure(const Principal& principal, const Client& client,
                                     const audit::Event& failure) const {
  // Read once, so the lock and the end time reported with it are computed from the same instant.
  const db::Instant now = Now();
  auto tx = TRY(db_.BeginWrite());
  bool locked = TRY(
      users::RecordLoginFailure(tx, principal.user.id, options_.login_max_failures, options_.lockout_duration, now));
  RecordBestEffort(tx, failure);
  if (locked) RecordLockout(tx, principal.user.id, client, now + options_.lockout_duration);
  return tx.Commit();
}

// Verifying the current password, checking the policy and hashing the new one all happen before
// the write transaction opens. The state they relied on may have changed by then, so the session
// and the old hash are checked again inside it.
Status Service::ChangePassword(const Principal& principal, std::string_view current_password,
                               std::string_view new_password, const Client& client) {
  TRY(VerifyPasswordForStepUp(principal, current_password, client));
  TRY(ValidatePassword(new_password, principal.user.username, principal.user.email));
  std::string hash = TRY(HashPassword(new_password, options_.argon2));

  auto tx = TRY(db_.BeginWrite());
  // Another change may have won while this one was hashing: it signed this
  // session out, or replaced the hash the current password was checked on.
  db::Row live = TRY(tx.QueryRow("SELECT COUNT(*) FROM sessions WHERE id = ? AND revoked_at IS NULL AND expires_at > ?",
                                 principal.session.id, TextBefore(Now())));
  if (live.Int(0) == 0) return Fail(ErrSessionInvalid);
  // Replaces the hash only if the row still holds the one in the principal. A caller who lost the
  // race is refused here without a failure being counted.
  if (!TRY(users::ReplacePasswordHash(tx, principal.user.id, principal.user.password_hash, hash, true))) {
    return Fail(ErrInvalidCredentials);
  }
  // Done in the same transaction as the new hash, so the new password never takes effect while the
  // other sessions live on.
  TRY(RevokeOtherSessions(tx, principal, Now()));
  TRY(audit::Record(tx, {.actor_user_id = principal.user.id,
                         .actor_session_id = principal.session.id,
                         .action = "user.password_changed",
                         .ip = client.ip,
                         .user_agent = client.user_agent,
                         .result = audit::kSuccess}));
  return tx.Commit();
}

// Suspending twice keeps the first time and reason, because the update only matches a session not
// yet suspended. An unknown id matches nothing and still counts as success.
Status Service::SuspendSession(std::string_view session_id, std::string_view reason) {
  TRY(db_.Exec("UPDATE sessions SET suspended_at = ?, suspend_reason = ? WHERE id = ? AND suspended_at IS NULL", Now(),
               Nullable(Truncate(reason, kMaxSuspendReasonBytes)), session_id));
  return {};
}

Status Service::LiftSuspension(const Principal& principal, std::string_view session_id, std::string_view password,
                               const Client& client) {
  // Comes before the password check, so this refusal never adds to the failure count.
  if (session_id == principal.session.id) {
    return Fail(ErrInvalidInput, "auth: confirm from a different signed-in device");
  }
  // The result is left open and filled in by whoever ends the request: denied by
  // RefuseWhileLocked, failure by RequireCallerPassword, success below.
  audit::Event lift{.actor_user_id = principal.user.id,
                    .actor_session_id = principal.session.id,
                    .action = "guard.lift",
                    .object_type = "session",
                    .object_id = std::string(session_id),
                    .ip = client.ip,
                    .user_agent = client.user_agent};
  TRY(RequireCallerPassword(principal, password, client, lift));

  auto tx = TRY(db_.BeginWrite());
  db::ExecResult lifted =
      TRY(tx.Exec("UPDATE sessions SET suspended_at = NULL, suspend_reason = NULL "
                  "WHERE id = ? AND user_id = ? AND suspended_at IS NOT NULL",
                  session_id, principal.user.id));
  // An unknown session, one of another user and one that is not suspended all match no row and get
  // the same answer, so the caller cannot tell them apart.
  if (lifted.rows_affected == 0) return Fail(ErrSessionInvalid);
  lift.result = audit::kSuccess;
  TRY(audit::Record(tx, lift));
  return tx.Commit();
}

// Unlike VerifyPasswordForStepUp, this also answers ErrInvalidCredentials when the stored hash
// could not be checked, and it adds the reason to the event the caller prepared.
Status Service::RequireCallerPassword(const Principal& caller, std::string_view password, const Client& client,
                                      audit::Event failure) const {
  TRY(RefuseWhileLocked(caller, password, failure));
  auto verified = VerifyPassword(password, caller.user.password_hash, options_.argon2);
  if (verified && verified->match) return {};
  failure.result = audit::kFailure;
  failure.details["reason"] = "bad_password";
  // A wrong password counts towards the lockout as at sign-in, so a stolen
  // session cannot guess it here without limit.
  if (verified) {
    TRY(CountPasswordFailure(caller, client, failure));
  } else {
    // The check itself failed, which says nothing about the password, so the attempt is audited
    // but not counted.
    RecordBestEffort(db_, failure);
  }
  return Fail(ErrInvalidCredentials);
}

}  // namespace tallowmere::auth
