// The accounts service: password sign-in with lockout, sessions behind
// opaque bearer tokens (only their SHA-256 is stored), the owner account,
// second factors (TOTP and recovery codes), passkeys, step-up checks and account
// administration (users, invitations, suspension, access grants).
//
// Its mutable state is the passkey relying party, replaced as a whole by an
// atomic swap, and a short-lived cache of validated sessions that every
// change of a session or user through the service clears: any number of
// requests may call it at once.
// Every change runs in one transaction that takes the write lock at its
// start and re-reads what it decides on; password hashes are computed or
// verified before that, so the lock is not held while Argon2 runs.
//
//   auto accounts = TRY(auth::Service::New(pool, {.argon2 = params, .session_ttl = 12h,
//                                                 .login_max_failures = 10, .lockout_duration = 15min,
//                                                 .ring = &ring}));
//   auto result = accounts->Login({.login = "alice", .password = pw, .client_profile = "web"});
//   if (result && result->mfa) ...;  // the client must complete the challenge with CompleteMFA
//   auto principal = accounts->Authenticate(token);  // ErrSessionInvalid for any bad token
#pragma once

#include <chrono>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit.h"
#include "auth/password.h"
#include "auth/records.h"
#include "db/db.h"
#include "kernel/error.h"
#include "keys/keys.h"
#include "users/users.h"

namespace tallowmere::webauthn {
class RelyingParty;
struct Ceremony;
}  // namespace tallowmere::webauthn

namespace tallowmere::auth {

class SessionCache;

struct Options {
  Argon2Params argon2 = kDefaultArgon2;  // cost of new password hashes
  std::chrono::nanoseconds session_ttl{};
  int64_t login_max_failures = 0;
  std::chrono::nanoseconds lockout_duration{};
  const keys::Ring* ring = nullptr;    // required; must outlive the service
  std::function<db::Instant()> now{};  // empty: the system clock
};

class Service {
 public:
  // Errors: "auth: options incomplete", "auth: key ring is required", and
  // "auth: argon2 parameters below the minimum" (ErrArgon2BelowMinimum).
  static Result<std::unique_ptr<Service>> New(db::Pool& pool, Options options);
  ~Service();

  // --- Sign-in and sessions

  // ErrInvalidCredentials, ErrAccountDisabled or ErrAccountLocked after one
  // full hash verification each; an unknown client profile is ErrInvalidInput.
  // A database failure is returned as it is.
  Result<LoginResult> Login(const LoginInput& input);
  // A session for a user whose identity the caller has established.
  Result<IssuedSession> IssueSession(std::string_view user_id, std::string_view client_profile, const Client& client,
                                     std::string_view reason);
  // A suspended session still authenticates; Principal::session says so.
  Result<Principal> Authenticate(std::string_view token);
  // The same without a copy: a recently seen principal is shared with the
  // cache of sessions.
  Result<std::shared_ptr<const Principal>> AuthenticateShared(std::string_view token);
  Status Logout(const Principal& principal, const Client& client);
  // Inside the caller's transaction.
  Status RevokeAllSessions(db::Tx& tx, std::string_view user_id);
  // The user's live sessions, most recently used first.
  Result<std::vector<SessionInfo>> ListSessions(const Principal& principal);
  // ErrSessionInvalid unless the session is the caller's user's and live.
  Status RevokeSession(const Principal& principal, std::string_view session_id, const Client& client);
  // users::ErrOwnerExists once there is an owner.
  Result<users::User> CreateOwner(std::string_view username, std::string_view email, std::string_view display_name,
                                  std::string_view password, std::string_view ip);
  // Sets a new password, unlocks and reactivates the owner and signs out
  // every session; `method` names how the operator proved who they are.
  // Answers the owner as it was before.
  Result<users::User> ResetOwnerPassword(std::string_view new_password, bool reset_second_factors,
                                         std::string_view method);

  // --- Second factors

  Result<SecondFactorStatus> MFAStatus(std::string_view user_id);
  // Finishes a sign-in that Login answered with a challenge. Five wrong
  // codes, or presenting it after five minutes, end the challenge
  // (ErrTooManyAttempts); an unknown challenge is ErrSecondFactorInvalid.
  Result<IssuedSession> CompleteMFA(std::string_view challenge_token, std::string_view code, const Client& client);
  // A new pending secret, replacing an unconfirmed one; ErrAlreadyEnabled
  // while TOTP is on.
  Result<TOTPEnrollment> BeginTOTP(const users::User& user, std::string_view issuer);
  // Turns TOTP on, signs out every other session of the user, and answers
  // ten new recovery codes, shown once.
  Result<std::vector<std::string>> ConfirmTOTP(const Principal& principal, std::string_view code,
                                               const Client& client);
  Result<std::vector<std::string>> RegenerateRecoveryCodes(const users::User& user, const Client& client);
  // Removes TOTP and recovery codes and signs out every other session.
  Status DisableTOTP(const Principal& principal, const Client& client);
  // Re-checks the signed-in user's password before a sensitive change; a
  // wrong one counts towards the lockout (ErrInvalidCredentials), and while
  // the account is locked even the right one is refused alike.
  Status VerifyPasswordForStepUp(const Principal& principal, std::string_view password, const Client& client);

  // --- Passkeys

  // Replaces the relying party as a whole; a failed call keeps the one in
  // place. Ceremonies in flight finish against whichever is current then.
  Status ConfigurePasskeys(std::string_view rp_id, std::string_view display_name,
                           const std::vector<std::string>& origins);
  // Drops the relying party, when passkeys can no longer be offered.
  void DisablePasskeys();
  bool PasskeysConfigured() const;

  // Every ceremony fails with ErrPasskeysNotConfigured while there is no
  // relying party. At most 20 passkeys (ErrPasskeyLimit).
  Result<PasskeyBegin> BeginPasskeyRegistration(const users::User& user);
  // `response_json` is the browser's registration response. ErrPasskeyChallenge
  // for an unknown, spent, expired or foreign challenge; ErrPasskeyVerify for
  // a refused response, one without user verification, or a credential that
  // is registered already. An empty name becomes "Passkey".
  Result<PasskeyInfo> FinishPasskeyRegistration(const users::User& user, std::string_view challenge_id,
                                                std::string_view name, std::string_view response_json,
                                                const Client& client);
  // Oldest first.
  Result<std::vector<PasskeyInfo>> ListPasskeys(std::string_view user_id);
  // ErrPasskeyNotFound unless the passkey is the principal's.
  Status DeletePasskey(const Principal& principal, std::string_view passkey_id, const Client& client);
  // A sign-in with any discoverable credential, user verification required.
  Result<PasskeyBegin> BeginPasskeyLogin();
  // A session without a second factor. Of `input` only the client profile,
  // address and user agent count. A refused assertion, an unknown user handle
  // and a cloned authenticator are ErrPasskeyVerify; a disabled or locked
  // account ErrAccountDisabled or ErrAccountLocked.
  Result<IssuedSession> FinishPasskeyLogin(std::string_view challenge_id, std::string_view response_json,
                                           const LoginInput& input);

  // --- Device sign-in: a device shows a user code that a signed-in person
  // approves; the device polls with its device code for the session.

  // ErrDeviceProfile unless the profile is "tv", "phone", "tablet" or "desktop".
  Result<DeviceCodes> DeviceStart(std::string_view client_profile, std::string_view device_name,
                                  const Client& device);
  // The pending, unexpired request of a typed user code, else ErrUnknownDeviceCode.
  Result<DeviceRequest> DeviceLookup(std::string_view user_code);
  // Creates the device's session; a "tv" approver gets ErrDeviceProfile, and
  // a code that is no longer pending ErrUnknownDeviceCode.
  Result<DeviceRequest> DeviceApprove(const Principal& approver, std::string_view user_code, const Client& client);
  Status DeviceDeny(const Principal& denier, std::string_view user_code, const Client& client);
  // The approved session and its token, handed out once. ErrDevicePending,
  // ErrPollingTooFast (still counted), ErrDeviceDenied, ErrDeviceExpired,
  // ErrDeviceCodeUsed or ErrUnknownDeviceCode otherwise.
  Result<IssuedSession> DevicePoll(std::string_view device_code, std::string_view ip);
  // The periodic sweep: expires codes past their time (revoking sessions
  // never collected) and deletes finished ones a day after expiry. Answers
  // how many codes it expired.
  Result<int64_t> ExpireDeviceCodes();

  // --- Account administration

  // Refusals of the input are ErrInvalidInput; a taken name users::ErrTaken;
  // a weak password ErrWeakPassword.
  Result<CreatedUser> CreateUser(const CreateUserInput& input);
  Result<users::User> RegisterOpen(std::string_view username, std::string_view display_name, std::string_view email,
                                   std::string_view password, const Client& client);
  // Keeps the caller's session and signs out every other one.
  Status ChangePassword(const Principal& principal, std::string_view current_password, std::string_view new_password,
                        const Client& client);
  // The mass-change guard's brake; a session already suspended keeps its
  // first reason.
  Status SuspendSession(std::string_view session_id, std::string_view reason);
  // From another session of the same user, with the password.
  Status LiftSuspension(const Principal& principal, std::string_view session_id, std::string_view password,
                        const Client& client);

  Result<CreatedInvitation> CreateInvitation(const Principal& caller, std::string_view email, std::string_view role,
                                             std::string_view note, const Client& client);
  // The pending invitation of a token, or ErrInvitationInvalid.
  Result<Invitation> LookupInvitation(std::string_view token);
  // Creates the account and spends the invitation in one transaction; it
  // does not sign the new user in.
  Result<users::User> AcceptInvitation(std::string_view token, std::string_view username, std::string_view display_name,
                                       std::string_view password, const Client& client);
  // The newest 200.
  Result<std::vector<Invitation>> ListInvitations();
  Status RevokeInvitation(const Principal& caller, std::string_view invitation_id, const Client& client);

  Result<AccessGrant> CreateAccessGrant(const Principal& caller, std::string_view user_id, std::string_view node_id,
                                        std::string_view reason, std::string_view password, const Client& client);
  // The newest live grant of the administrator on the user's files.
  Result<std::optional<AccessGrant>> ActiveGrant(std::string_view admin_id, std::string_view user_id);
  Status RecordGrantUse(std::string_view grant_id);
  // ErrGrantNotFound unless the grant exists and is not revoked yet.
  Status RevokeAccessGrant(const Principal& caller, std::string_view grant_id, const Client& client);
  // The newest 200 grants on the user's files, or of everyone for "".
  Result<std::vector<AccessGrant>> ListAccessGrants(std::string_view user_id);

 private:
  // The outcome of verifying a password against a user's stored hash.
  struct PasswordCheck {
    bool match = false;
    std::optional<std::string> rehash;  // the password hashed anew when the stored cost is outdated
  };
  // A new account checked and hashed, ready to insert.
  struct PreparedUser {
    users::NewUser user;
    std::string temporary_password;
  };

  Service(db::Pool& pool, Options options, std::string dummy_hash);

  db::Instant Now() const { return options_.now(); }
  // Clears the session cache once `tx` commits; for every change to a
  // session or user that a cached principal could still show.
  void ForgetSessionsAfter(db::Tx& tx);
  void ForgetSessions();
  Result<std::shared_ptr<const Principal>> LoadSession(std::string_view token_hash, db::Instant now);

  // Spends one full verification on a password that has no hash to match.
  void VerifyAgainstDummy(std::string_view password) const;
  Result<PasswordCheck> CheckPassword(std::string_view password, const users::User& user) const;
  Result<LoginResult> FinishLogin(const LoginInput& input, const users::User& verified_user, PasswordCheck check,
                                  db::Instant now);
  Result<IssuedSession> CreateSession(db::Querier& tx, std::string_view user_id, db::Instant now,
                                      std::string_view client_profile, const Client& client);
  // Every session of the principal's user but the principal's own.
  Status RevokeOtherSessions(db::Tx& tx, const Principal& principal, db::Instant now);

  Result<bool> TotpEnabled(db::Querier& q, std::string_view user_id);
  Result<MFAChallenge> BeginMFAPending(db::Querier& tx, std::string_view user_id, db::Instant now,
                                       const LoginInput& input);
  // Counts a wrong code against the challenge and the account and answers
  // its error.
  Result<IssuedSession> FailChallenge(db::Tx& tx, std::string_view challenge_id, std::string_view user_id,
                                      int64_t attempt, const Client& client, db::Instant now);
  // The method that accepted the code ("totp" or "recovery_code"), or none.
  Result<std::optional<std::string>> VerifySecondFactor(db::Querier& tx, std::string_view user_id,
                                                        std::string_view code, db::Instant now);
  Result<std::vector<std::string>> IssueRecoveryCodes(db::Querier& tx, std::string_view user_id, db::Instant now);

  // A user as the relying party sees one (passkeys.cpp).
  struct WAUser;
  struct TakenChallenge;
  Result<std::shared_ptr<const webauthn::RelyingParty>> CurrentRelyingParty() const;
  // The user's handle, made on first use when `create` is set, and the
  // stored credentials.
  Result<WAUser> LoadWAUser(db::Querier& q, const users::User& user, bool create);
  Result<std::string> StoreChallenge(std::string_view user_id, std::string_view purpose,
                                     const webauthn::Ceremony& ceremony);
  // Spends the challenge inside the caller's transaction.
  Result<TakenChallenge> TakeChallenge(db::Querier& tx, std::string_view challenge_id, std::string_view purpose);
  // The audit row and error of a response the relying party refused; the
  // challenge stays spent.
  Error RefusePasskey(db::Tx& tx, const Error& cause, audit::Event event);

  // Issues the device's session and marks the code approved; answers the
  // session id.
  Result<std::string> ApproveFound(const Principal& approver, const DeviceRequest& request);
  // Hands out the token of an approved code once.
  Result<IssuedSession> ConsumeDeviceCode(std::string_view id, std::string_view session_id,
                                          std::string_view sealed_token, std::string_view ip);
  // Expires a code still in `status`, revoking the session of an approval
  // never collected; failures are ignored.
  void ExpireDeviceCode(std::string_view id, std::string_view status, std::string_view session_id);
  void RevokeSessionByID(std::string_view session_id);

  Result<PreparedUser> PrepareUser(const CreateUserInput& input) const;
  Result<users::User> InsertUser(db::Querier& tx, const PreparedUser& prepared, const CreateUserInput& input);
  Result<Invitation> UsableInvitation(db::Querier& q, std::string_view token);
  // ErrInvalidCredentials, after recording `failure` with reason
  // "bad_password" and counting a wrong password towards the lockout,
  // unless the password is the signed-in caller's.
  Status RequireCallerPassword(const Principal& caller, std::string_view password, const Client& client,
                               audit::Event failure) const;
  // ErrInvalidCredentials, after one dummy verification and the refusal
  // recorded as denied, while the account is locked: its password is not
  // checked then, so guessing stops with the lock.
  Status RefuseWhileLocked(const Principal& principal, std::string_view password, audit::Event refusal) const;
  // Counts a wrong password of a signed-in user towards the lockout and
  // records `failure`, and "auth.lockout" when it locked the account.
  Status CountPasswordFailure(const Principal& principal, const Client& client, const audit::Event& failure) const;

  db::Pool& db_;
  Options options_;
  std::string dummy_hash_;
  std::atomic<std::shared_ptr<const webauthn::RelyingParty>> relying_party_;
  std::unique_ptr<SessionCache> session_cache_;
};

}  // namespace tallowmere::auth
