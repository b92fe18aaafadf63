// A WebAuthn relying party for discoverable credentials with user
// verification: the options a browser's navigator.credentials calls take,
// and the verification of what they answer (client data, authenticator
// data, "none" and "packed" self attestation, ES256, EdDSA and RS256
// signatures, the signature counter).
//
//   auto rp = TRY(webauthn::RelyingParty::New({"example.com", "Fernholt", {"https://example.com"}}));
//   webauthn::Begun begun = rp->BeginRegistration(user, now);   // options to the browser, ceremony kept
//   webauthn::Credential credential = TRY(rp->FinishRegistration(user, begun.ceremony, response_json, now));
//
// The relying party holds no mutable state; ceremonies and credentials are
// values the caller stores (as the JSON of ToJSON).
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"

namespace tallowmere::webauthn {

// A response that does not verify; the message says why.
inline const ErrorKind ErrRefused{"webauthn: response refused"};
// A relying-party identifier or origin that cannot be used.
inline const ErrorKind ErrConfig{"webauthn: invalid configuration"};
// A stored credential or ceremony that does not decode.
inline const ErrorKind ErrRecord{"webauthn: invalid record"};

using Clock = std::chrono::system_clock;

// COSE algorithm numbers the relying party accepts, in order of preference.
inline constexpr int64_t kES256 = -7;
inline constexpr int64_t kEdDSA = -8;
inline constexpr int64_t kRS256 = -257;

inline constexpr std::chrono::minutes kCeremonyTimeout{5};
// The longest credential id a browser may hand out.
inline constexpr size_t kMaxCredentialIdBytes = 1023;

struct Flags {
  bool user_present = false;
  bool user_verified = false;
  bool backup_eligible = false;
  bool backup_state = false;
};

// One registered credential as it is stored. Byte strings are raw bytes.
struct Credential {
  std::string id;
  std::string public_key;  // COSE_Key
  std::string attestation_type;    // "none" or "self"
  std::string attestation_format;  // "none" or "packed"
  std::vector<std::string> transports;
  Flags flags;
  struct Authenticator {
    std::string aaguid;  // 16 bytes; empty when the authenticator gives none
    uint32_t sign_count = 0;
    bool clone_warning = false;
    std::string attachment;  // "platform", "cross-platform" or empty
  } authenticator;
  struct Attestation {
    std::string client_data_json;
    std::string client_data_hash;
    std::string authenticator_data;
    int64_t public_key_algorithm = 0;
    std::string object;
  } attestation;
  boost::json::object extensions;  // the client's extension outputs at registration

  // Keys in a fixed order, byte strings as padded standard base64, empty
  // and zero optional values left out.
  boost::json::object ToJSON() const;
  static Result<Credential> FromJSON(std::string_view json);
};

// A user as the relying party sees one.
struct User {
  std::string handle;  // the user handle, raw bytes
  std::string name;
  std::string display_name;
  std::vector<Credential> credentials;
};

// The state of a begun ceremony, kept by the caller until it finishes.
struct Ceremony {
  std::string challenge;     // base64url, as the client data carries it
  std::string rp_id;
  std::string user_handle;   // registration only
  std::vector<std::string> allowed_credentials;  // empty: any discoverable credential
  Clock::time_point expires;
  std::string user_verification;  // "required"
  std::vector<int64_t> credential_params;
  boost::json::object extensions;
  std::string mediation;

  std::string ToJSON() const;
  static Result<Ceremony> FromJSON(std::string_view json);
};

// The options for the browser ({"publicKey": {...}}, binary values as
// base64url) and the ceremony to keep.
struct Begun {
  boost::json::object options;
  Ceremony ceremony;
};

struct Config {
  std::string rp_id;
  std::string display_name;
  std::vector<std::string> origins;
};

// The user and credential a discoverable sign-in presents; the resolver
// answers the user whose handle it is, or an error that refuses the sign-in.
using Resolver = std::function<Result<User>(std::string_view credential_id, std::string_view user_handle)>;

struct Assertion {
  User user;
  Credential credential;  // the stored record with the new counter and flags
};

class RelyingParty {
 public:
  // ErrConfig for an empty or malformed identifier, an empty origin list,
  // or an origin that is not "scheme://host[:port]" over http or https.
  static Result<std::shared_ptr<const RelyingParty>> New(Config config);

  const Config& config() const { return config_; }

  // Excludes the user's credentials, so that the browser refuses an
  // authenticator registered already.
  Begun BeginRegistration(const User& user, Clock::time_point now) const;
  // ErrRefused unless the response answers the ceremony for this user. User
  // verification is not judged here: the record's flags tell the caller.
  Result<Credential> FinishRegistration(const User& user, const Ceremony& ceremony, std::string_view response_json,
                                        Clock::time_point now) const;

  Begun BeginDiscoverableLogin(Clock::time_point now) const;
  // ErrRefused unless the assertion is signed by a credential of the user
  // the resolver finds for its user handle. A counter that does not move
  // forward sets the record's clone warning instead of failing.
  Result<Assertion> FinishDiscoverableLogin(const Resolver& resolve, const Ceremony& ceremony,
                                            std::string_view response_json, Clock::time_point now) const;

 private:
  explicit RelyingParty(Config config);
  Ceremony NewCeremony(Clock::time_point now) const;

  Config config_;
};

}  // namespace tallowmere::webauthn
