// The stored forms of credentials and ceremonies.
#include <boost/json/serialize.hpp>

#include "ids/encoding.h"
#include "webauthn/fields.h"
#include "webauthn/webauthn.h"

namespace tallowmere::webauthn {
namespace {

// An empty string counts as all zero too, since nothing other than a zero byte is found in it.
bool AllZero(std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; }

boost::json::array TextArray(const std::vector<std::string>& texts) {
  return boost::json::array(texts.begin(), texts.end());
}

// Leaves empty values out of the object; the readers in Fields treat an absent member as empty.
void PutBytes(boost::json::object& o, std::string_view key, std::string_view bytes) {
  if (!bytes.empty()) o[key] = EncodeStdPadded(bytes);
}

}  // namespace

// The member names and the padded base64 have to match what FromJSON reads. Most empty or zero
// values are left out, but id, publicKey, flags, authenticator and attestation are written
// whatever they hold.
boost::json::object Credential::ToJSON() const {
  boost::json::object o;
  o["id"] = EncodeStdPadded(id);
  o["publicKey"] = EncodeStdPadded(public_key);
  if (!attestation_type.empty()) o["attestationType"] = attestation_type;
  if (!attestation_format.empty()) o["attestationFormat"] = attestation_format;
  if (!transports.empty()) o["transport"] = TextArray(transports);
  o["flags"] = {{"userPresent", flags.user_present},
                {"userVerified", flags.user_verified},
                {"backupEligible", flags.backup_eligible},
                {"backupState", flags.backup_state}};
  boost::json::object device;
  // An AAGUID of sixteen zero bytes is dropped like an empty one, so the two cannot be told apart
  // once the record is read back.
  if (!AllZero(authenticator.aaguid)) PutBytes(device, "AAGUID", authenticator.aaguid);
  // Zero is left out because Fields::Int gives 0 for an absent member.
  if (authenticator.sign_count != 0) device["signCount"] = authenticator.sign_count;
  if (authenticator.clone_warning) device["cloneWarning"] = true;
  if (!authenticator.attachment.empty()) device["attachment"] = authenticator.attachment;
  o["authenticator"] = std::move(device);
  boost::json::object proof;
  PutBytes(proof, "clientDataJSON", attestation.client_data_json);
  PutBytes(proof, "clientDataHash", attestation.client_data_hash);
  PutBytes(proof, "authenticatorData", attestation.authenticator_data);
  if (attestation.public_key_algorithm != 0) proof["publicKeyAlgorithm"] = attestation.public_key_algorithm;
  PutBytes(proof, "object", attestation.object);
  o["attestation"] = std::move(proof);
  if (!extensions.empty()) o["extensions"] = extensions;
  return o;
}

// Reads the record one nested object at a time and stops at the first bad member, so no
// half-filled credential is returned. Each nested object gets its own Fields, whose label tells in
// the error message where the member was.
Result<Credential> Credential::FromJSON(std::string_view json) {
  const boost::json::object o = TRY(ParseObject(json, ErrRecord, "webauthn: credential"));
  const Fields top(o, ErrRecord, "webauthn: credential");
  Credential c;
  c.id = TRY(top.Bytes("id", Encoding::kBase64StdPadded));
  c.public_key = TRY(top.Bytes("publicKey", Encoding::kBase64StdPadded));
  // Absent members read as empty, so this one test covers both a missing and an empty id or key.
  if (c.id.empty() || c.public_key.empty()) return Fail(ErrRecord, "webauthn: credential without id or key");
  c.attestation_type = TRY(top.Text("attestationType"));
  c.attestation_format = TRY(top.Text("attestationFormat"));
  c.transports = TRY(top.Texts("transport"));

  // Kept in a named variable because the Fields below only refers to it; a temporary would be gone
  // before the first read. The same holds for device and proof.
  const boost::json::object flags = TRY(top.Object("flags"));
  const Fields f(flags, ErrRecord, "webauthn: credential flags");
  c.flags = {.user_present = TRY(f.Bool("userPresent")),
             .user_verified = TRY(f.Bool("userVerified")),
             .backup_eligible = TRY(f.Bool("backupEligible")),
             .backup_state = TRY(f.Bool("backupState"))};

  const boost::json::object device = TRY(top.Object("authenticator"));
  const Fields d(device, ErrRecord, "webauthn: credential authenticator");
  c.authenticator.aaguid = TRY(d.Bytes("AAGUID", Encoding::kBase64StdPadded));
  const int64_t count = TRY(d.Int("signCount"));
  // Checked while still 64 bits wide: 4294967295 is the largest count accepted, and 4294967296
  // would become 0 in the cast below.
  if (count < 0 || count > UINT32_MAX) return Fail(ErrRecord, "webauthn: credential signCount out of range");
  c.authenticator.sign_count = static_cast<uint32_t>(count);
  c.authenticator.clone_warning = TRY(d.Bool("cloneWarning"));
  c.authenticator.attachment = TRY(d.Text("attachment"));

  const boost::json::object proof = TRY(top.Object("attestation"));
  const Fields a(proof, ErrRecord, "webauthn: credential attestation");
  // The algorithm is a plain number, and 0 stands for absent, which matches its omission in
  // ToJSON. The other four are bytes.
  c.attestation = {.client_data_json = TRY(a.Bytes("clientDataJSON", Encoding::kBase64StdPadded)),
                   .client_data_hash = TRY(a.Bytes("clientDataHash", Encoding::kBase64StdPadded)),
                   .authenticator_data = TRY(a.Bytes("authenticatorData", Encoding::kBase64StdPadded)),
                   .public_key_algorithm = TRY(a.Int("publicKeyAlgorithm")),
                   .object = TRY(a.Bytes("object", Encoding::kBase64StdPadded))};
  c.extensions = TRY(top.Object("extensions"));
  return c;
}

// Writes every member, empty or not. The user handle and the credential ids are raw bytes and go
// out as base64url, unlike the padded base64 of a stored credential, while the challenge is
// written as the text it already is.
std::string Ceremony::ToJSON() const {
  boost::json::array allowed;
  for (const std::string& id : allowed_credentials) allowed.emplace_back(ids::Base64Url(id));
  // The cast drops fractions of a millisecond, so 1500.9 ms is stored as 1500 and the expiry read
  // back can be slightly earlier than the one in memory.
  const auto expires_ms = std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch()).count();
  return boost::json::serialize(boost::json::object{
      {"challenge", challenge},
      {"rp_id", rp_id},
      {"user_handle", ids::Base64Url(user_handle)},
      {"allowed_credentials", std::move(allowed)},
      {"expires_unix_ms", expires_ms},
      {"user_verification", user_verification},
      {"credential_params", boost::json::array(credential_params.begin(), credential_params.end())},
      {"extensions", extensions},
      {"mediation", mediation}});
}

// Mirrors ToJSON member by member. Unknown members are ignored, and apart from the challenge an
// absent member gives an empty value and no error.
Result<Ceremony> Ceremony::FromJSON(std::string_view json) {
  const boost::json::object o = TRY(ParseObject(json, ErrRecord, "webauthn: ceremony"));
  const Fields f(o, ErrRecord, "webauthn: ceremony");
  Ceremony c;
  c.challenge = TRY(f.Text("challenge"));
  c.rp_id = TRY(f.Text("rp_id"));
  c.user_handle = TRY(f.Bytes("user_handle", Encoding::kBase64Url));
  for (const std::string& id : TRY(f.Texts("allowed_credentials"))) {
    // Fields::Texts only checks that the items are texts, so each id is decoded here, and one bad
    // id fails the whole ceremony.
    std::optional<std::string> raw = ids::DecodeBase64Url(id);
    if (!raw) return Fail(ErrRecord, "webauthn: ceremony: allowed credential is not base64url");
    c.allowed_credentials.push_back(std::move(*raw));
  }
  // An absent expiry reads as 0 and becomes the clock's epoch.
  c.expires = Clock::time_point(std::chrono::milliseconds(TRY(f.Int("expires_unix_ms"))));
  c.user_verification = TRY(f.Text("user_verification"));
  // Fields has no reader for lists of integers, so this member is taken from the object directly.
  // If it is absent or not an array, the list stays empty.
  const boost::json::value* params = o.if_contains("credential_params");
  if (params && params->is_array()) {
    for (const boost::json::value& alg : params->get_array()) {
      // The parser yields int64 for integers that fit, such as -7 or -257. Doubles, texts and
      // numbers above INT64_MAX fail the record.
      if (!alg.is_int64()) return Fail(ErrRecord, "webauthn: ceremony: credential parameter is not an integer");
      c.credential_params.push_back(alg.get_int64());
    }
  }
  c.extensions = TRY(f.Object("extensions"));
  c.mediation = TRY(f.Text("mediation"));
  // Tested after the other reads, so a member of the wrong type is reported before a missing
  // challenge.
  if (c.challenge.empty()) return Fail(ErrRecord, "webauthn: ceremony without a challenge");
  return c;
}

}  // namespace tallowmere::webauthn
