/*
 * Splits an authenticator's byte string into its fixed fields, an optional credential and an
 * optional extensions map. The fixed prefix is read by offset; after it a view of the remaining
 * bytes is shortened as each variable part is taken, so the parts have to be read in the order
 * they are laid out. Flag bits decide which variable parts are expected, and parsing succeeds only
 * when nothing remains at the end.
 */
#include "webauthn/authdata.h"

#include "webauthn/cbor.h"

namespace tallowmere::webauthn {
namespace {

constexpr uint8_t kUserPresent = 0x01;
constexpr uint8_t kUserVerified = 0x04;
constexpr uint8_t kBackupEligible = 0x08;
constexpr uint8_t kBackupState = 0x10;
constexpr uint8_t kAttested = 0x40;
constexpr uint8_t kExtensions = 0x80;

constexpr size_t kFixedBytes = 37;  // hash, flags, counter
constexpr size_t kAAGUIDBytes = 16;

Error AuthDataRefused(std::string_view reason) { return Error(ErrRefused, "webauthn: authenticator data " + std::string(reason)); }

// The cast to uint8_t stops a signed char from filling the upper bits with ones. Bytes 01 02 give
// 0x0102, or 258; more than four bytes would push the first ones out.
uint32_t BigEndian(std::string_view bytes) {
  uint32_t value = 0;
  for (char c : bytes) value = (value << 8) | static_cast<uint8_t>(c);
  return value;
}

// The CBOR map at the front of `rest`, taken off it.
Result<std::string> TakeMap(std::string_view& rest, std::string_view what) {
  // The decoded item serves only to check the type and find the length. The caller gets the raw
  // bytes, which PublicKey::FromCOSE can decode again.
  auto decoded = cbor::DecodeFirst(rest);
  if (!decoded) return Fail(AuthDataRefused(std::string(what) + ": " + decoded.error().Message()));
  if (!cbor_isa_map(decoded->item.get())) return Fail(AuthDataRefused(std::string(what) + " is not a CBOR map"));
  std::string item(rest.substr(0, decoded->length));
  rest.remove_prefix(decoded->length);
  return item;
}

}  // namespace

Result<AuthenticatorData> ParseAuthenticatorData(std::string_view bytes) {
  if (bytes.size() < kFixedBytes) return Fail(AuthDataRefused("too short"));
  AuthenticatorData data;
  data.rp_id_hash = std::string(bytes.substr(0, 32));
  const auto flags = static_cast<uint8_t>(bytes[32]);
  data.flags = {.user_present = (flags & kUserPresent) != 0,
                .user_verified = (flags & kUserVerified) != 0,
                .backup_eligible = (flags & kBackupEligible) != 0,
                .backup_state = (flags & kBackupState) != 0};
  data.attested = (flags & kAttested) != 0;
  data.sign_count = BigEndian(bytes.substr(33, 4));
  std::string_view rest = bytes.substr(kFixedBytes);

  if (data.attested) {
    // The 2 is the length field of the credential id, read just below.
    if (rest.size() < kAAGUIDBytes + 2) return Fail(AuthDataRefused("credential cut short"));
    data.aaguid = std::string(rest.substr(0, kAAGUIDBytes));
    const size_t id_length = BigEndian(rest.substr(kAAGUIDBytes, 2));
    rest.remove_prefix(kAAGUIDBytes + 2);
    if (id_length == 0 || id_length > kMaxCredentialIdBytes) return Fail(AuthDataRefused("credential id length out of range"));
    if (rest.size() < id_length) return Fail(AuthDataRefused("credential id cut short"));
    data.credential_id = std::string(rest.substr(0, id_length));
    rest.remove_prefix(id_length);
    data.public_key = TRY(TakeMap(rest, "credential key"));
  }
  if (flags & kExtensions) data.extensions = TRY(TakeMap(rest, "extensions"));
  // This also catches parts whose flag is not set: flags 0x01 followed by one more byte end here.
  if (!rest.empty()) return Fail(AuthDataRefused("has bytes left over"));
  return data;
}

}  // namespace tallowmere::webauthn
