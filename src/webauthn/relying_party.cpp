
/*
 * Runs the server's half of WebAuthn registration and of login without a typed user name. New
 * checks a Config and returns a shared, constant object; each Begin method pairs options for the
 * browser with a Ceremony, which the caller keeps and passes to the matching Finish method. Finish
 * takes the response apart, compares it with the ceremony, the configuration and the signature,
 * and returns a record for the caller to store. The object holds nothing but its configuration, so
 * all that links the two halves travels in the Ceremony. TRY hands the first failure straight back
 * to the caller.
 */
#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>

#include "ids/encoding.h"
#include "ids/ids.h"
#include "kernel/text.h"
#include "webauthn/authdata.h"
#include "webauthn/cbor.h"
#include "webauthn/cose.h"
#include "webauthn/fields.h"
#include "webauthn/webauthn.h"

namespace tallowmere::webauthn {
namespace {

constexpr size_t kChallengeBytes = 32;
constexpr std::string_view kRequired = "required";
// BeginRegistration sends these in order of preference and copies them into the ceremony, against
// which FinishRegistration checks the new key.
constexpr std::array<int64_t, 3> kAlgorithms{kES256, kEdDSA, kRS256};

Error Refused(std::string_view reason) { return Error(ErrRefused, "webauthn: " + std::string(reason)); }

int64_t Milliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// ASCII letters, digits, "-" and "." in non-empty labels, the last one not
// all digits: browsers accept no IP address as a relying-party id.
bool IsHostName(std::string_view host) {
  // Emptiness is tested first because front() and back() need at least one character. The other
  // tests find empty labels at the start, at the end and in the middle.
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
    return false;
  }
  const std::string_view last = host.substr(host.rfind('.') + 1);
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Capitals fail here, so New lowercases the id before calling.
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

Status CheckOrigin(std::string_view origin) {
  auto url = boost::urls::parse_absolute_uri(origin);
  const bool well_formed = url && (url->scheme() == "https" || url->scheme() == "http") && url->has_authority() &&
                           !url->host().empty() && !url->has_userinfo() && url->path().empty() &&
                           !url->has_query() && !url->has_fragment();
  if (!well_formed) return Fail(ErrConfig, "webauthn: origin " + Quote(origin) + " is not an http(s)://host[:port] origin");
  return {};
}

// What every response carries: its credential id and the client data,
// checked against the ceremony.
struct Response {
  std::string raw_id;
  boost::json::object body;       // "response"
  // The decoded bytes just as the client sent them. Signatures cover a hash of these bytes, so
  // parsing and writing the JSON again would break verification.
  std::string client_data_json;
  std::string attachment;         // "authenticatorAttachment"
  boost::json::object extensions; // "clientExtensionResults"
};

// Only takes the response apart and checks that it agrees with itself; comparing it with the
// ceremony is left to CheckClientData and the Finish methods.
Result<Response> ParseResponse(std::string_view json) {
  const boost::json::object o = TRY(ParseObject(json, ErrRefused, "webauthn: response"));
  const Fields f(o, ErrRefused, "webauthn: response");
  if (TRY(f.Text("type")) != "public-key") return Fail(Refused("response type is not public-key"));
  Response r;
  r.raw_id = TRY(f.Bytes("rawId", Encoding::kBase64Url));
  if (r.raw_id.empty() || r.raw_id.size() > kMaxCredentialIdBytes) {
    return Fail(Refused("credential id length out of range"));
  }
  // The id is compared with a fresh encoding of the decoded bytes, so it must be the exact
  // unpadded base64url text of rawId.
  if (TRY(f.Text("id")) != ids::Base64Url(r.raw_id)) return Fail(Refused("id and rawId differ"));
  r.body = TRY(f.Object("response"));
  r.client_data_json = TRY(Fields(r.body, ErrRefused, "webauthn: response").Bytes("clientDataJSON", Encoding::kBase64Url));
  r.attachment = TRY(f.Text("authenticatorAttachment"));
  r.extensions = TRY(f.Object("clientExtensionResults"));
  return r;
}

// The client data must be what this ceremony asked for, on one of our
// origins, and not from inside a frame of another site.
Status CheckClientData(std::string_view client_data_json, std::string_view type, const Ceremony& ceremony,
                       const std::vector<std::string>& origins) {
  const boost::json::object o = TRY(ParseObject(client_data_json, ErrRefused, "webauthn: client data"));
  const Fields f(o, ErrRefused, "webauthn: client data");
  // Keeps a login response from being used to register, and the other way round.
  if (TRY(f.Text("type")) != type) return Fail(Refused("client data is not of type " + std::string(type)));
  // Both sides are base64url text, so nothing is decoded; NewCeremony made the challenge in the
  // encoding browsers use here.
  if (TRY(f.Text("challenge")) != ceremony.challenge) return Fail(Refused("challenge does not match"));
  const std::string origin = TRY(f.Text("origin"));
  if (std::find(origins.begin(), origins.end(), origin) == origins.end()) {
    return Fail(Refused("origin " + Quote(origin) + " is not allowed"));
  }
  if (TRY(f.Bool("crossOrigin"))) return Fail(Refused("cross-origin request"));
  return {};
}

// Presence is required for both kinds of ceremony, while verification is up to the caller:
// registration passes false, login passes true when its ceremony says "required". The
// authenticator reports a SHA-256 of the relying-party id, so the configured id is hashed for the
// comparison.
Status CheckAuthenticatorData(const AuthenticatorData& data, std::string_view rp_id, bool require_verification) {
  if (data.rp_id_hash != ids::Sha256(rp_id)) return Fail(Refused("relying-party id hash does not match"));
  if (!data.flags.user_present) return Fail(Refused("user not present"));
  if (require_verification && !data.flags.user_verified) return Fail(Refused("user not verified"));
  if (data.flags.backup_state && !data.flags.backup_eligible) return Fail(Refused("backed up but not eligible"));
  return {};
}

// The limit is inclusive: a response at exactly ceremony.expires still counts, one millisecond
// later it does not.
Status CheckLive(const Ceremony& ceremony, Clock::time_point now) {
  if (now > ceremony.expires) return Fail(Refused("ceremony timed out"));
  return {};
}

// "none" carries nothing; "packed" self attestation is signed by the new
// credential's own key.
Result<std::string> VerifyAttestation(std::string_view format, const cbor_item_t* statement,
                                      const PublicKey& key, std::string_view auth_data,
                                      std::string_view client_data_hash) {
  if (!statement || !cbor_isa_map(statement)) return Fail(Refused("attestation statement is not a map"));
  if (format == "none") {
    if (cbor_map_size(statement) != 0) return Fail(Refused("\"none\" attestation with a statement"));
    return std::string("none");
  }
  if (format != "packed") return Fail(Refused("attestation format " + Quote(format) + " is not accepted"));
  // Either member marks an attestation signed by something other than the credential key, which
  // the self check below cannot verify.
  if (cbor::Find(statement, "x5c") || cbor::Find(statement, "ecdaaKeyId")) {
    return Fail(Refused("packed attestation with a certificate is not accepted"));
  }
  std::optional<int64_t> alg = cbor::Int(cbor::Find(statement, "alg"));
  std::optional<std::string> sig = cbor::Bytes(cbor::Find(statement, "sig"));
  // An empty optional differs from any number, so a missing "alg" is refused along with a wrong
  // one. The test of sig must precede its use below.
  if (alg != key.Algorithm() || !sig) return Fail(Refused("packed self attestation does not fit the key"));
  // WebAuthn signs the raw authenticator data followed by the hash of the client data, in that
  // order.
  std::string signed_bytes(auth_data);
  signed_bytes += client_data_hash;
  if (!key.Verify(signed_bytes, *sig)) return Fail(Refused("attestation signature does not verify"));
  return std::string("self");
}

}  // namespace

// Lowercases the id first, with plain ASCII ranges that no locale can change, then validates, then
// builds. The id's hash must match what the browser's side computed, so "Files.Example.COM" has to
// become "files.example.com". The first fault found is the one reported.
Result<std::shared_ptr<const RelyingParty>> RelyingParty::New(Config config) {
  std::transform(config.rp_id.begin(), config.rp_id.end(), config.rp_id.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (!IsHostName(config.rp_id)) return Fail(ErrConfig, "webauthn: relying-party id " + Quote(config.rp_id) + " is not a host name");
  if (config.origins.empty()) return Fail(ErrConfig, "webauthn: no origins");
  for (const std::string& origin : config.origins) TRY(CheckOrigin(origin));
  if (config.display_name.empty()) return Fail(ErrConfig, "webauthn: empty display name");
  return std::shared_ptr<const RelyingParty>(new RelyingParty(std::move(config)));
}

RelyingParty::RelyingParty(Config config) : config_(std::move(config)) {}

// Fills what both kinds of ceremony share. Members left empty mean no restriction or not
// applicable: a login knows no user yet, and an empty allowed_credentials admits any credential.
// The 32 random bytes become 43 characters of unpadded base64url.
Ceremony RelyingParty::NewCeremony(Clock::time_point now) const {
  return Ceremony{.challenge = ids::Base64Url(ids::RandomBytes(kChallengeBytes)),
                  .rp_id = config_.rp_id,
                  .user_handle = {},
                  .allowed_credentials = {},
                  .expires = now + kCeremonyTimeout,
                  .user_verification = std::string(kRequired),
                  .credential_params = {},
                  .extensions = {},
                  .mediation = {}};
}

Begun RelyingParty::BeginRegistration(const User& user, Clock::time_point now) const {
  Ceremony ceremony = NewCeremony(now);
  // Remembered so that FinishRegistration can refuse to attach the answer to another user.
  ceremony.user_handle = user.handle;
  ceremony.credential_params.assign(kAlgorithms.begin(), kAlgorithms.end());
  boost::json::array params, excluded;
  for (int64_t alg : kAlgorithms) params.push_back({{"type", "public-key"}, {"alg", alg}});
  // An authenticator that already holds one of these credentials declines to make another for the
  // same user.
  for (const Credential& credential : user.credentials) {
    boost::json::object descriptor{{"type", "public-key"}, {"id", ids::Base64Url(credential.id)}};
    if (!credential.transports.empty()) {
      descriptor["transports"] = boost::json::array(credential.transports.begin(), credential.transports.end());
    }
    excluded.push_back(std::move(descriptor));
  }
  // A resident key is required because BeginDiscoverableLogin names no credentials, so the
  // authenticator must be able to find this one by itself.
  boost::json::object options{
      {"rp", {{"name", config_.display_name}, {"id", config_.rp_id}}},
      {"user", {{"name", user.name}, {"displayName", user.display_name}, {"id", ids::Base64Url(user.handle)}}},
      {"challenge", ceremony.challenge},
      {"pubKeyCredParams", std::move(params)},
      {"timeout", Milliseconds(kCeremonyTimeout)},
      {"excludeCredentials", std::move(excluded)},
      {"authenticatorSelection",
       {{"residentKey", kRequired}, {"requireResidentKey", true}, {"userVerification", kRequired}}},
      {"attestation", "none"}};
  return Begun{boost::json::object{{"publicKey", std::move(options)}}, std::move(ceremony)};
}

// Checks go from the ceremony to the client data, the authenticator data, the key and finally the
// attestation signature, and a record is built only after all of them pass. Nothing is stored
// here; the caller adds the returned credential to the user.
Result<Credential> RelyingParty::FinishRegistration(const User& user, const Ceremony& ceremony,
                                                    std::string_view response_json, Clock::time_point now) const {
  TRY(CheckLive(ceremony, now));
  if (ceremony.user_handle != user.handle) return Fail(Refused("ceremony of another user"));
  const Response response = TRY(ParseResponse(response_json));
  TRY(CheckClientData(response.client_data_json, "webauthn.create", ceremony, config_.origins));
  const Fields body(response.body, ErrRefused, "webauthn: response");
  const std::string object = TRY(body.Bytes("attestationObject", Encoding::kBase64Url));

  auto decoded = cbor::Decode(object);
  if (!decoded) return Fail(Refused("attestation object: " + decoded.error().Message()));
  // A bare pointer into the tree that decoded owns, so decoded must stay in scope until
  // VerifyAttestation has read "attStmt".
  const cbor_item_t* attestation = decoded->get();
  std::optional<std::string> format = cbor::Text(cbor::Find(attestation, "fmt"));
  std::optional<std::string> auth_bytes = cbor::Bytes(cbor::Find(attestation, "authData"));
  if (!format || !auth_bytes) return Fail(Refused("attestation object without fmt or authData"));

  const AuthenticatorData data = TRY(ParseAuthenticatorData(*auth_bytes));
  // Missing user verification does not fail a registration; it is recorded in the credential's
  // flags for the caller to see.
  TRY(CheckAuthenticatorData(data, config_.rp_id, false));
  if (!data.attested) return Fail(Refused("registration without a credential"));
  // rawId comes from the outer JSON, this id from the authenticator's own data. They must name the
  // same credential, as later logins look it up by id.
  if (data.credential_id != response.raw_id) return Fail(Refused("credential id differs from rawId"));
  const PublicKey key = TRY(PublicKey::FromCOSE(data.public_key));
  const auto& offered = ceremony.credential_params;
  // Judged by what this ceremony offered, not by the current kAlgorithms.
  if (std::find(offered.begin(), offered.end(), key.Algorithm()) == offered.end()) {
    return Fail(Refused("credential algorithm was not offered"));
  }
  const std::string client_data_hash = ids::Sha256(response.client_data_json);
  const std::string attestation_type =
      TRY(VerifyAttestation(*format, cbor::Find(attestation, "attStmt"), key, *auth_bytes, client_data_hash));

  Credential credential;
  credential.id = data.credential_id;
  // Stays in COSE form, because each login passes it to PublicKey::FromCOSE again.
  credential.public_key = data.public_key;
  credential.attestation_type = attestation_type;
  credential.attestation_format = *format;
  credential.transports = TRY(body.Texts("transports"));
  credential.flags = data.flags;
  // This first counter value is what the next login's counter is compared with.
  credential.authenticator = {.aaguid = data.aaguid,
                              .sign_count = data.sign_count,
                              .clone_warning = false,
                              .attachment = response.attachment};
  credential.attestation = {.client_data_json = response.client_data_json,
                            .client_data_hash = client_data_hash,
                            .authenticator_data = *auth_bytes,
                            .public_key_algorithm = key.Algorithm(),
                            .object = object};
  credential.extensions = response.extensions;
  return credential;
}

// Sends neither a user nor a list of credentials. The authenticator offers those it holds for
// rpId, and the user handle in its answer tells whose account it is.
Begun RelyingParty::BeginDiscoverableLogin(Clock::time_point now) const {
  Ceremony ceremony = NewCeremony(now);
  boost::json::object options{{"challenge", ceremony.challenge},
                              {"timeout", Milliseconds(kCeremonyTimeout)},
                              {"rpId", config_.rp_id},
                              {"userVerification", kRequired}};
  return Begun{boost::json::object{{"publicKey", std::move(options)}}, std::move(ceremony)};
}

Result<Assertion> RelyingParty::FinishDiscoverableLogin(const Resolver& resolve, const Ceremony& ceremony,
                                                        std::string_view response_json, Clock::time_point now) const {
  TRY(CheckLive(ceremony, now));
  const Response response = TRY(ParseResponse(response_json));
  const auto& allowed = ceremony.allowed_credentials;
  // An empty list allows any credential, which is how BeginDiscoverableLogin leaves it.
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), response.raw_id) == allowed.end()) {
    return Fail(Refused("credential not allowed"));
  }
  const Fields body(response.body, ErrRefused, "webauthn: response");
  const std::string user_handle = TRY(body.Bytes("userHandle", Encoding::kBase64Url));
  if (user_handle.empty()) return Fail(Refused("assertion without a user handle"));
  const std::string auth_bytes = TRY(body.Bytes("authenticatorData", Encoding::kBase64Url));
  const std::string signature = TRY(body.Bytes("signature", Encoding::kBase64Url));

  // The lookup has to come before the signature check, because the public key is in the record of
  // the user it returns. At this point the id and handle are still unproven claims.
  User user = TRY(resolve(response.raw_id, user_handle));
  if (user.handle != user_handle) return Fail(Refused("user handle does not match the user"));
  // An iterator into user.credentials, so user must not be moved or changed until the record has
  // been copied below.
  auto stored = std::find_if(user.credentials.begin(), user.credentials.end(),
                             [&](const Credential& c) { return c.id == response.raw_id; });
  if (stored == user.credentials.end()) return Fail(Refused("credential does not belong to the user"));

  TRY(CheckClientData(response.client_data_json, "webauthn.get", ceremony, config_.origins));
  const AuthenticatorData data = TRY(ParseAuthenticatorData(auth_bytes));
  TRY(CheckAuthenticatorData(data, config_.rp_id, ceremony.user_verification == kRequired));
  const PublicKey key = TRY(PublicKey::FromCOSE(stored->public_key));
  TRY(key.Verify(auth_bytes + ids::Sha256(response.client_data_json), signature));

  // A copy: the returned user keeps the old record, and the caller must save the returned
  // credential for the new counter to matter next time.
  Credential updated = *stored;
  // A counter that does not move forward means two authenticators share the
  // key; an authenticator that keeps no counter always says zero.
  const uint32_t known = updated.authenticator.sign_count;
  // With 2 stored, a count of 3 is taken over, while 2, 1 or 0 sets the warning and leaves 2 in
  // place. The login still succeeds, so reacting to the warning is up to the caller. Nothing here
  // clears a warning once set.
  if (data.sign_count > known || (data.sign_count == 0 && known == 0)) {
    updated.authenticator.sign_count = data.sign_count;
  } else {
    updated.authenticator.clone_warning = true;
  }
  // user_verified is not copied, so the record keeps its earlier value.
  updated.flags.user_present = data.flags.user_present;
  updated.flags.backup_eligible = data.flags.backup_eligible;
  updated.flags.backup_state = data.flags.backup_state;
  return Assertion{std::move(user), std::move(updated)};
}

}  // namespace tallowmere::webauthn
