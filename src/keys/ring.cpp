/*
 * Derives a key per purpose from the master key and uses it to seal, open, MAC or make a signing
 * key. The constructor fills a table with the keys of the known labels, and nothing changes it
 * afterwards, so the const methods read it without a lock. PurposeKey is the one way to a key: it
 * searches that table and derives what is not there.
 */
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
// Sub-prefixes keep the uses of one label apart: "blob-key" gives the infos ".../v1/blob-key",
// ".../v1/mac/blob-key" and ".../v1/sign/blob-key", hence three unrelated keys.
constexpr std::string_view kMacSubPrefix = "mac/";
constexpr std::string_view kSigningSubPrefix = "sign/";

constexpr char kEnvelopeVersion = 1;

std::string Info(std::string_view sub_prefix, std::string_view purpose) {
  std::string info(kInfoPrefix);
  info += sub_prefix;
  info += purpose;
  return info;
}

}  // namespace

Ring::Ring(std::string id, const Master& master) : id_(std::move(id)), master_(master) {
  for (std::string_view sub_prefix : {std::string_view(), kMacSubPrefix, kSigningSubPrefix}) {
    for (std::string_view purpose : kPurposes) {
      // One that fails here is tried again, and its failure told, when used.
      if (Result<Key> key = DeriveKey(master_, Info(sub_prefix, purpose))) {
        // The table keeps views, not copies, which works because both point to literals. A label
        // passed in by a caller must not be stored this way.
        derived_.push_back({sub_prefix, purpose, *key});
      }
    }
  }
}

Result<Ring::Master> Ring::PurposeKey(std::string_view sub_prefix, std::string_view purpose) const {
  for (const Derived& d : derived_) {
    if (d.purpose == purpose && d.sub_prefix == sub_prefix) return d.key;
  }
  // Reached for labels outside kPurposes and for any whose derivation failed in the constructor;
  // the result is not kept.
  return DeriveKey(master_, Info(sub_prefix, purpose));
}

Result<std::string> Ring::Encrypt(std::string_view purpose, std::string_view plaintext) const {
  if (purpose.empty()) return Fail(ErrPurposeRequired);
  Key key = TRY(PurposeKey("", purpose));
  std::string nonce = ids::RandomBytes(kNonceSize);
  // The label is also the associated data, so Decrypt must be given the same purpose.
  std::string sealed = TRY(Seal(key, nonce, plaintext, purpose));
  std::string envelope(1, kEnvelopeVersion);
  // 1 + 12 + 16 bytes around the text: 5 bytes of plaintext make a 34-byte envelope.
  envelope.reserve(kEnvelopeOverhead + plaintext.size());
  envelope += nonce;
  envelope += sealed;
  return envelope;
}

Result<std::string> Ring::Decrypt(std::string_view purpose, std::string_view envelope) const {
  if (purpose.empty()) return Fail(ErrPurposeRequired);
  // The size test comes first so that envelope[0] and both substr calls stay in range. An empty
  // plaintext gives exactly 29 bytes and is accepted.
  if (envelope.size() < kEnvelopeOverhead || envelope[0] != kEnvelopeVersion) return Fail(ErrMalformedCiphertext);
  Key key = TRY(PurposeKey("", purpose));
  return Open(key, envelope.substr(1, kNonceSize), envelope.substr(1 + kNonceSize), purpose, ErrDecryptionFailed);
}

Result<std::string> Ring::MAC(std::string_view purpose, std::string_view data) const {
  Key key = TRY(PurposeKey(kMacSubPrefix, purpose));
  return ids::HexLower(TRY(HmacSha256(key, data)));
}

Result<SigningKeyBytes> Ring::SigningKey(std::string_view purpose) const {
  Key seed = TRY(PurposeKey(kSigningSubPrefix, purpose));
  Key public_key = TRY(Ed25519PublicKey(seed));
  SigningKeyBytes out;
  std::memcpy(out.data(), seed.data(), seed.size());
  // The public key fills bytes 32 to 63, right after the seed.
  std::memcpy(out.data() + seed.size(), public_key.data(), public_key.size());
  return out;
}

}  // namespace tallowmere::keys
