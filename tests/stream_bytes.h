// Bytes for transfers that must arrive whole: a stream that neither deflates
// nor repeats, and the SHA-256 of what went by.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tallowmere::testing {

class Noise {
 public:
  void Fill(char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      x_ ^= x_ << 13, x_ ^= x_ >> 7, x_ ^= x_ << 17;
      out[i] = static_cast<char>(x_);
    }
  }

 private:
  uint64_t x_ = 0x9E3779B97F4A7C15ull;
};

class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string Hex() {
    unsigned char out[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    std::string hex;
    constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < n; ++i) hex += {kHex[out[i] >> 4], kHex[out[i] & 15]};
    return hex;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace tallowmere::testing
