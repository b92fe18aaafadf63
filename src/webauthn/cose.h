// Credential public keys in COSE_Key form (RFC 9053) as OpenSSL keys, and
// the verification of signatures made with them. Internal to webauthn.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "kernel/error.h"

namespace tallowmere::webauthn {

class PublicKey {
 public:
  // ErrRefused for a key of another algorithm or curve, an RSA modulus under
  // 2,048 bits, or a point off its curve.
  static Result<PublicKey> FromCOSE(std::string_view cose);

  int64_t Algorithm() const { return algorithm_; }
  // ErrRefused unless `signature` signs `message` (DER ECDSA for ES256,
  // raw Ed25519, PKCS #1 v1.5 with SHA-256 for RS256).
  Status Verify(std::string_view message, std::string_view signature) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  PublicKey(int64_t algorithm, EVP_PKEY* key) : algorithm_(algorithm), key_(key, Free{}) {}

  int64_t algorithm_;
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace tallowmere::webauthn
