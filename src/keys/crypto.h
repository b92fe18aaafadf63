// The primitives behind the key ring, each one call into OpenSSL or
// libargon2. Internal to the keys component.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kernel/error.h"

namespace tallowmere::keys {

struct KDFParams;

using Key = std::array<unsigned char, 32>;

// A key id is 16 hex digits: 8 random bytes.
inline constexpr size_t kKeyIdLength = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;


// HKDF-SHA256 without salt, 32 bytes of output.
Result<Key> DeriveKey(std::span<const unsigned char> input_key, std::string_view info);

// AES-256-GCM: returns the ciphertext followed by the 16-byte tag.
Result<std::string> Seal(const Key& key, std::string_view nonce, std::string_view plaintext,
                         std::string_view additional_data);
// Opens what Seal produced; a failed authentication is the error `mismatch`.
Result<std::string> Open(const Key& key, std::string_view nonce, std::string_view sealed,
                         std::string_view additional_data, const ErrorKind& mismatch);

// HMAC-SHA256, the raw 32 bytes.
Result<std::string> HmacSha256(const Key& key, std::string_view data);

// The 32-byte Ed25519 public key of a private key seed.
Result<Key> Ed25519PublicKey(const Key& seed);

// Argon2id raw hash, 32 bytes.
Result<Key> Argon2id(std::string_view password, std::string_view salt, const KDFParams& params);

}  // namespace tallowmere::keys
