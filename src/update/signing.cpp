/*
 * Creates Ed25519 key pairs and signs and verifies data with them, taking and returning base64
 * text while working on raw bytes inside.
 */
#include <algorithm>

#include "kernel/base64.h"
#include "kernel/text.h"
#include "keys/ed25519.h"
#include "update/update.h"

namespace tallowmere::update {

Result<KeyPair> Keygen() {
  keys::SigningKeyBytes key = TRY(keys::NewEd25519Key());
  const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  // The 64 bytes are the seed followed by the public key, so the public half starts at byte 32.
  return KeyPair{.public_key = EncodeBase64(bytes.substr(32)), .private_key = EncodeBase64(bytes)};
}

Result<std::string> Sign(std::string_view private_key, std::string_view data) {
  std::optional<std::string> raw = DecodeBase64(TrimAsciiSpace(private_key));
  // The length must be checked before the copy into the fixed 64-byte array.
  if (!raw || raw->size() != 64) return Fail(Error::Msg("update: bad private key"));
  keys::SigningKeyBytes key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return EncodeBase64(TRY(keys::Ed25519Sign(key, data)));
}

Status Verify(std::string_view public_key, std::string_view data, std::string_view signature) {
  std::optional<std::string> key = DecodeBase64(TrimAsciiSpace(public_key));
  if (!key || key->size() != 32) return Fail(Error::Msg("update: bad public key"));
  std::optional<std::string> sig = DecodeBase64(TrimAsciiSpace(signature));
  // An undecodable signature is reported like one that does not match.
  if (!sig || !keys::Ed25519Verify(*key, data, *sig)) return Fail(Error(ErrSignatureInvalid));
  return {};
}

}  // namespace tallowmere::update
