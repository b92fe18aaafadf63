/*
 * Makes encoded Argon2id texts from passwords and checks passwords against them. Hashing takes its
 * costs from the caller's parameters, which must first reach the minimum; verification repeats the
 * derivation with the salt, costs and key length read from the stored text, so older hashes still
 * verify after the configured costs change.
 */
#include "auth/password.h"

#include <openssl/crypto.h>

#include "auth/argon2id.h"
#include "ids/ids.h"

namespace tallowmere::auth {

Status Argon2Params::Validate() const {
  const Argon2Params& min = kMinimumArgon2;
  if (memory_kib < min.memory_kib || time < min.time || threads < min.threads || salt_len < min.salt_len ||
      key_len < min.key_len) {
    return Fail(ErrArgon2BelowMinimum);
  }
  return {};
}

Argon2Params Argon2FromConfig(const config::Security::Argon2& configured) {
  // Only three zeros select the defaults: memory 131072 with time 0 is copied as it stands and
  // then fails Validate().
  if (configured.memory_kib == 0 && configured.time == 0 && configured.threads == 0) return kDefaultArgon2;
  Argon2Params params = kDefaultArgon2;
  params.memory_kib = configured.memory_kib;
  params.time = configured.time;
  params.threads = configured.threads;
  return params;
}

Result<std::string> HashPassword(std::string_view password, const Argon2Params& params) {
  TRY(params.Validate());
  std::string salt = ids::RandomBytes(params.salt_len);
  std::string key = TRY(DeriveKey(password, salt, params.memory_kib, params.time, params.threads, params.key_len));
  return Encode({.memory_kib = params.memory_kib, .time = params.time, .threads = params.threads,
                 .salt = std::move(salt), .key = std::move(key)});
}

Result<Verification> VerifyPassword(std::string_view password, std::string_view encoded,
                                    const Argon2Params& current) {
  StoredHash stored = TRY(Decode(encoded));
  std::string key = TRY(DeriveKey(password, stored.salt, stored.memory_kib, stored.time, stored.threads,
                                  stored.key.size()));
  // The size test comes first because CRYPTO_memcmp reads key.size() bytes from both buffers.
  // Threads are left out of needs_rehash, so a stored p=1 is not flagged when the current value is
  // 4.
  return Verification{
      .match = key.size() == stored.key.size() && CRYPTO_memcmp(key.data(), stored.key.data(), key.size()) == 0,
      .needs_rehash = stored.memory_kib < current.memory_kib || stored.time < current.time ||
                      stored.salt.size() < current.salt_len || stored.key.size() < current.key_len,
  };
}

Result<Argon2Params> Calibrate(std::chrono::nanoseconds target) { return CalibratePasses(kDefaultArgon2, target); }

}  // namespace tallowmere::auth
