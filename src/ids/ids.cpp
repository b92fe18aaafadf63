#include "ids/ids.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

#include "ids/encoding.h"
#include "kernel/error.h"

namespace tallowmere::ids {
// Without a working random source no token, id or key would be safe to hand out.
std::string RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    Fatal(std::string("ids: the system's secure random source is unavailable: ") + reason);
  }
  return bytes;
}

std::string New() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = HexLower(b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

std::string Secret(size_t n) { return Base64Url(RandomBytes(n)); }

// Fetched once: fetching by name on every digest was half of hashing a token.
const EVP_MD* Sha256Algorithm() {
  static const EVP_MD* const algorithm = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!fetched) Fatal("ids: SHA-256 is unavailable");
    return fetched;
  }();
  return algorithm;
}

std::string Sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, Sha256Algorithm(), nullptr) != 1) {
    Fatal("ids: SHA-256 is unavailable");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string Hash(std::string_view token) { return HexLower(Sha256(token)); }

}  // namespace tallowmere::ids
