// Known key material shared by the keys tests. Every expected value below was
// computed once outside this code, with the command shown beside it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "keys/keys.h"
#include "testutil/testutil.h"

namespace tallowmere::keys::testing {

// Master bytes 00 01 .. 1f under the id "0123456789abcdef"; the base64 from
// python3: base64.b64encode(bytes(range(32))).decode().rstrip("=").
inline constexpr const char* kKnownId = "0123456789abcdef";
inline constexpr const char* kKnownKeyFile = "v1:0123456789abcdef:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\n";

// MAC(kPurposeRecoveryCode, "abcd-efgh-2345") of the known ring:
//   K=$(openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:000102..1f
//        -kdfopt info:tallowmere/keys/v1/mac/mfa-recovery-code HKDF)
//   printf 'abcd-efgh-2345' | openssl mac -digest SHA256 -macopt hexkey:$K HMAC
// (and python3 hmac.new(K, b"abcd-efgh-2345", hashlib.sha256) agrees).
inline constexpr const char* kKnownRecoveryCodeMac = "3311582fd1b5ffb13f276aea29f83ae5e2a3742c665c4744fc059085412b4a5e";

// The cheapest wrapping cost, for tests that do not measure it.
inline constexpr KDFParams kCheap{64, 1, 1};

inline std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

inline void WriteKeyFileText(const std::filesystem::path& dir, const std::string& text, mode_t mode = 0600) {
  testutil::WriteFile(Path(dir), text);
  ::chmod(Path(dir).c_str(), mode);
}

inline Ring KnownRing(const testutil::TempDir& dir) {
  WriteKeyFileText(dir.path(), kKnownKeyFile);
  return Load(dir.path()).value();
}

}  // namespace tallowmere::keys::testing
