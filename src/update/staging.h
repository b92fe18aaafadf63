// The staging folder's files; internal to update.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "update/update.h"

namespace tallowmere::update {

// Lower-case hex SHA-256 fed piece by piece.
class Sha256 {
 public:
  Sha256() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Add(std::string_view piece) { EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()); }
  std::string Hex() {
    unsigned char digest[32];
    EVP_DigestFinal_ex(ctx_.get(), digest, nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

std::filesystem::path StagingFolder(const std::filesystem::path& data_dir);
std::filesystem::path PendingPath(const std::filesystem::path& data_dir);
// Replaces "pending.json" whole (mode 0600).
Status WritePending(const std::filesystem::path& data_dir, const Staged& staged);
// Removes the record's executable when it lies in the staging folder;
// a record pointing elsewhere is not followed.
void RemoveStagedExecutable(const std::filesystem::path& data_dir, const Staged& staged);
// The given key, or the built-in one, as 32 raw bytes.
Result<std::string> BuiltInOr(std::string_view configured);

}  // namespace tallowmere::update
