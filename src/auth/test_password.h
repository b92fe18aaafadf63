// Password hashes for tests, at the cheapest cost the service accepts.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "auth/password.h"

namespace tallowmere::auth::testing {

// Hashing is the slow part of the tests that make accounts; one hash per
// password serves every account that shares it, for the whole process.
inline const std::string& CachedHash(const std::string& password) {
  static std::mutex mu;
  static std::map<std::string, std::string> hashes;
  std::lock_guard lock(mu);
  auto [at, fresh] = hashes.try_emplace(password);
  if (fresh) at->second = HashPassword(password, kMinimumArgon2).value();
  return at->second;
}

}  // namespace tallowmere::auth::testing
