// Row identifiers and secret tokens: random UUIDs, URL-safe random tokens
// and the digest under which a token is stored instead of the token itself.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tallowmere::ids {

// `n` bytes from the system's secure random source; aborts the process when
// that source fails, since nothing handed out afterwards would be safe.
std::string RandomBytes(size_t n);

// A new random version-4 UUID in lower-case text.
std::string New();

// `n` random bytes as unpadded base64url text: 32 bytes give 43 characters.
std::string Secret(size_t n);

// The raw 32-byte SHA-256 digest of the bytes.
std::string Sha256(std::string_view bytes);
// OpenSSL's SHA-256, for digests of one's own.
const EVP_MD* Sha256Algorithm();

// The SHA-256 digest of the token's bytes as 64 lower-case hex digits.
std::string Hash(std::string_view token);

}  // namespace tallowmere::ids
