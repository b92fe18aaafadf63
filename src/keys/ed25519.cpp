/*
 * Creates Ed25519 key pairs and signs and verifies with OpenSSL's one-shot calls. A signing key
 * holds the seed in its first 32 bytes and the public key right behind it; signing reads only the
 * seed, and verifying takes the public key alone. No state is kept between calls.
 */
#include "keys/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "keys/crypto.h"

namespace tallowmere::keys {
namespace {

using RawKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using SignCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const unsigned char* Unsigned(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Drops OpenSSL's reason and names only the operation, as in "keys: ed25519 signing failed".
Error Failed(std::string_view operation) {
  ERR_clear_error();
  return Error::Msg(std::string("keys: ed25519 ") + std::string(operation) + " failed");
}

}  // namespace

Result<SigningKeyBytes> NewEd25519Key() {
  Key seed;
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) return Fail(Failed("key generation"));
  Key public_key = TRY(Ed25519PublicKey(seed));
  SigningKeyBytes key;
  std::copy(seed.begin(), seed.end(), key.begin());
  // Ed25519Sign relies on this layout when it passes the first 32 bytes as the private key.
  std::copy(public_key.begin(), public_key.end(), key.begin() + 32);
  return key;
}

Result<std::string> Ed25519Sign(const SigningKeyBytes& key, std::string_view message) {
  RawKey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32), EVP_PKEY_free);
  SignCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string signature(64, '\0');
  size_t length = signature.size();
  // The digest argument is null because Ed25519 does its own hashing, and the whole message goes
  // in at once.
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, Unsigned(message),
                     message.size()) != 1 ||
      length != 64) {
    return Fail(Failed("signing"));
  }
  return signature;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Must come first: the calls below are told 32 and 64 bytes and would read past a shorter view.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  RawKey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Unsigned(public_key), 32), EVP_PKEY_free);
  SignCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool valid = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                     EVP_DigestVerify(ctx.get(), Unsigned(signature), 64, Unsigned(message), message.size()) == 1;
  // A rejected signature can leave entries in the queue, which a later OpenSslError would report
  // as its own reason.
  ERR_clear_error();
  return valid;
}

}  // namespace tallowmere::keys
