#include <cstring>

#include "ids/encoding.h"
#include "ids/ids.h"
#include "keys/crypto.h"
#include "keys/keys.h"

namespace tallowmere::keys {
namespace {

// HKDF info of a purpose key: the common prefix, for MAC and signing keys a
// sub-prefix, then the purpose label.
constexpr std::string_view kInfoPrefix = "tallowmere/keys/v1/";
constexpr std::string_view kMacSubPrefix = "mac/";
constexpr std::string_view kSigningSubPrefix = "sign/";

constexpr char kEnvelopeVersion = 1;

Result<Key> PurposeKey(const Ring::Master& master, std::string_view sub_prefix, std::string_view purpose) {
  std::string info(kInfoPrefix);
  info += sub_prefix;
  info += purpose;
  return DeriveKey(master, info);
}

}  // namespace

Result<std::string> Ring::Encrypt(std::string_view purpose, std::string_view plaintext) const {
  if (purpose.empty()) return Fail(ErrPurposeRequired);
  Key key = TRY(PurposeKey(master_, "", purpose));
  std::string nonce = ids::RandomBytes(kNonceSize);
  std::string sealed = TRY(Seal(key, nonce, plaintext, purpose));
  std::string envelope(1, kEnvelopeVersion);
  envelope.reserve(kEnvelopeOverhead + plaintext.size());
  envelope += nonce;
  envelope += sealed;
  return envelope;
}

Result<std::string> Ring::Decrypt(std::string_view purpose, std::string_view envelope) const {
  if (purpose.empty()) return Fail(ErrPurposeRequired);
  if (envelope.size() < kEnvelopeOverhead || envelope[0] != kEnvelopeVersion) return Fail(ErrMalformedCiphertext);
  Key key = TRY(PurposeKey(master_, "", purpose));
  return Open(key, envelope.substr(1, kNonceSize), envelope.substr(1 + kNonceSize), purpose, ErrDecryptionFailed);
}

Result<std::string> Ring::MAC(std::string_view purpose, std::string_view data) const {
  Key key = TRY(PurposeKey(master_, kMacSubPrefix, purpose));
  return ids::HexLower(TRY(HmacSha256(key, data)));
}

Result<SigningKeyBytes> Ring::SigningKey(std::string_view purpose) const {
  Key seed = TRY(PurposeKey(master_, kSigningSubPrefix, purpose));
  Key public_key = TRY(Ed25519PublicKey(seed));
  SigningKeyBytes out;
  std::memcpy(out.data(), seed.data(), seed.size());
  std::memcpy(out.data() + seed.size(), public_key.data(), public_key.size());
  return out;
}

}  // namespace tallowmere::keys
