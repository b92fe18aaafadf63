// Streaming SHA-256 through OpenSSL, for the blobs component and for
// uploads, which hash chunks as they arrive.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kernel/error.h"

namespace tallowmere::blobs {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // 64 lower-case hex digits; once.
  std::string Hex();

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace tallowmere::blobs

namespace tallowmere::blobs {

struct FileDigest {
  std::string sha256;
  int64_t size = 0;
};

// The SHA-256 and length of a file's bytes, read in one pass; a symbolic
// link is refused.
Result<FileDigest> HashFile(const std::filesystem::path& path);

}  // namespace tallowmere::blobs
