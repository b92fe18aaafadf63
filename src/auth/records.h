// What the accounts service hands out and takes in: sessions and the
// request's identity, sign-in input and results, second-factor state,
// invitations and administrators' access grants, and the error kinds.
#pragma once

#include <array>
#include <chrono>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/time.h"
#include "kernel/error.h"
#include "users/users.h"

namespace tallowmere::auth {

// Sign-in failures carry bare texts; the HTTP layer shows the first three
// alike, so that a client cannot tell which one it met.
inline const ErrorKind ErrInvalidCredentials{"invalid credentials"};
inline const ErrorKind ErrAccountLocked{"account temporarily locked"};
inline const ErrorKind ErrAccountDisabled{"account disabled"};
inline const ErrorKind ErrSessionInvalid{"session invalid or expired"};
inline const ErrorKind ErrSecondFactorInvalid{"second factor invalid"};
inline const ErrorKind ErrTooManyAttempts{"too many second-factor attempts"};
inline const ErrorKind ErrNotEnrolled{"no second factor enrolled"};
inline const ErrorKind ErrAlreadyEnabled{"second factor already enabled"};
inline const ErrorKind ErrInvitationInvalid{"auth: invitation is unknown, used, revoked or expired"};
inline const ErrorKind ErrGrantNotFound{"auth: no such grant"};
inline const ErrorKind ErrPasskeyChallenge{"passkey challenge invalid or expired"};
inline const ErrorKind ErrPasskeyVerify{"passkey verification failed"};
inline const ErrorKind ErrPasskeyNotFound{"passkey not found"};
inline const ErrorKind ErrPasskeysNotConfigured{"auth: passkeys not configured"};
inline const ErrorKind ErrPasskeyLimit{"auth: passkey limit reached"};
inline const ErrorKind ErrUnknownDeviceCode{"auth: unknown device code"};
inline const ErrorKind ErrDeviceExpired{"auth: device code expired"};
inline const ErrorKind ErrDeviceDenied{"auth: device sign-in denied"};
inline const ErrorKind ErrDevicePending{"auth: device sign-in pending"};
inline const ErrorKind ErrPollingTooFast{"auth: polling too fast"};
inline const ErrorKind ErrDeviceProfile{"auth: client profile not allowed for device sign-in"};
inline const ErrorKind ErrDeviceCodeUsed{"auth: device code already used"};
// A request refused for what it asks; the message is the refusal shown to
// the user, as "email address is not valid".
inline const ErrorKind ErrInvalidInput{"auth: invalid input"};

// The kinds of client a session is for, chosen at sign-in.
inline constexpr std::array<std::string_view, 6> kClientProfiles{"web", "desktop", "tablet", "phone", "tv", "cli"};
bool IsClientProfile(std::string_view profile);

// The client address and "User-Agent" of the request, for sessions and
// audit rows.
struct Client {
  std::string ip;
  std::string user_agent;
};

struct Session {
  std::string id;
  std::string user_id;
  std::string client_profile;
  db::Instant created_at;
  db::Instant expires_at;
  bool suspended = false;
  std::string suspend_reason;
};

// Who a valid token belongs to.
struct Principal {
  users::User user;
  Session session;
};

// A new session with its bearer token, which is stored nowhere.
struct IssuedSession {
  Session session;
  std::string token;
};

struct LoginInput {
  std::string login;  // user name or e-mail
  std::string password;
  std::string client_profile;
  std::string ip;
  std::string user_agent;
};

// A password sign-in that still needs a second factor.
struct MFAChallenge {
  std::string token;  // handed to the client once
  db::Instant expires_at;
  std::vector<std::string> methods;  // "totp", "recovery_code"
};

// Exactly one of the two is set.
struct LoginResult {
  std::optional<IssuedSession> session;
  std::optional<MFAChallenge> mfa;
};

// One entry of a user's own session list.
struct SessionInfo {
  std::string id;
  std::string client_profile;
  std::string ip;
  std::string user_agent;
  db::Instant created_at;
  db::Instant last_seen_at;
  db::Instant expires_at;
  bool current = false;  // the caller's own session
  bool suspended = false;
  std::string suspend_reason;

  boost::json::object ToJSON() const;
};

struct SecondFactorStatus {
  bool totp_enabled = false;
  int64_t recovery_codes_left = 0;
  int64_t passkey_count = 0;
  bool totp_pending_enrollment = false;
  int64_t recovery_codes_total = 0;

  boost::json::object ToJSON() const;
};

// What an authenticator app needs to start making codes.
struct TOTPEnrollment {
  std::string secret;  // base32
  std::string uri;     // otpauth://...

  boost::json::object ToJSON() const;
};

// A begun passkey ceremony: the id the client sends back with its answer,
// and the options for navigator.credentials.create or .get.
struct PasskeyBegin {
  std::string challenge_id;
  boost::json::object options;

  boost::json::object ToJSON() const;
};

// One entry of a user's passkey list.
struct PasskeyInfo {
  std::string id;
  std::string name;
  db::Instant created_at;
  db::Instant last_used_at;  // zero until the first sign-in with it
  bool backup_eligible = false;
  bool backed_up = false;

  boost::json::object ToJSON() const;
};

struct CreateUserInput {
  std::string username;
  std::string email;
  std::string display_name;
  std::string password;  // empty: issue a temporary one
  std::string role;      // empty: "user"
  std::string actor_id;  // who the audit row names; empty for self-registration
  std::string ip;
  std::string user_agent;
};

struct CreatedUser {
  users::User user;
  std::string temporary_password;  // shown once; empty when the caller chose one
};

struct Invitation {
  std::string id;
  std::string email;
  std::string role;
  std::string invited_by;
  std::string note;
  db::Instant created_at;
  db::Instant expires_at;
  db::Instant accepted_at;  // zero while not accepted
  std::string user_id;      // the account made from it
  bool revoked = false;
  std::string status;  // "pending", "accepted", "revoked" or "expired"

  boost::json::object ToJSON() const;
};

struct CreatedInvitation {
  Invitation invitation;
  std::string token;  // goes into the join link; stored only as its hash
};

// An administrator's read access to a user's files for one hour.
struct AccessGrant {
  std::string id;
  std::string admin_id;
  std::string admin_name;
  std::string user_id;
  std::string user_name;
  std::string node_id;  // empty: the whole account
  std::string reason;
  db::Instant created_at;
  db::Instant expires_at;
  bool revoked = false;
  int64_t uses = 0;
  db::Instant revoked_at{};  // zero: not revoked; read by the grant lists only

  // Whether `actor` was acting under this grant at `at`: the grant's own
  // administrator, from its creation until it expired or was revoked.
  bool Covers(std::string_view actor, db::Instant at) const;
  boost::json::object ToJSON() const;
};

// What a device that starts a sign-in shows and polls with.
struct DeviceCodes {
  std::string device_code;  // the device keeps it; only its hash is stored
  std::string user_code;    // "ABCD-EFGH", typed by the approving person
  db::Instant expires_at;
  std::chrono::seconds interval;
};

// The display form "ABCD-EFGH" of a typed user code (blanks, dashes and
// letter case do not matter), or "" when it cannot be one.
std::string NormalizeUserCode(std::string_view typed);

// A device sign-in as the approving person sees it.
struct DeviceRequest {
  std::string user_code;
  std::string client_profile;
  std::string device_name;
  std::string ip;
  db::Instant requested_at;
  db::Instant expires_at;
  std::string status;  // "pending", "approved", "denied", "consumed" or "expired"

  boost::json::object ToJSON() const;
};

}  // namespace tallowmere::auth
