// The Argon2id derivation and the stored text form of a hash. Internal to the
// auth component.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/password.h"
#include "kernel/error.h"

namespace tallowmere::auth {

// What an encoded hash holds: the cost it was made with, its salt and key
// (raw bytes).
struct StoredHash {
  uint32_t memory_kib = 0;
  uint32_t time = 0;
  uint8_t threads = 0;
  std::string salt;
  std::string key;
};

std::string Encode(const StoredHash& hash);
Result<StoredHash> Decode(std::string_view encoded);

// `key_len` bytes of Argon2id, version 19, waiting for a free hash slot.
Result<std::string> DeriveKey(std::string_view password, std::string_view salt, uint32_t memory_kib, uint32_t time,
                              uint8_t threads, size_t key_len);

// `params` with the passes raised one by one from its own until one hash
// takes at least `target`, but never past 10.
Result<Argon2Params> CalibratePasses(Argon2Params params, std::chrono::nanoseconds target);

}  // namespace tallowmere::auth
