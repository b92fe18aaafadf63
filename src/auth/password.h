// Password hashing with Argon2id into self-describing PHC text
// ("$argon2id$v=19$m=65536,t=3,p=2$<salt>$<key>", unpadded standard
// base64), verification that also says when a stored hash is weaker than
// the current parameters, and the password policy.
//
// Each hash holds `memory_kib` of memory while it runs; at most one hash per
// processor core runs at once, later ones wait their turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "kernel/error.h"

namespace tallowmere::auth {

inline const ErrorKind ErrArgon2BelowMinimum{"argon2 parameters below the minimum"};
// A stored hash that cannot be read; the message says what is wrong with it.
inline const ErrorKind ErrUnreadableHash{"unreadable password hash"};
inline const ErrorKind ErrWeakPassword{"password does not meet the policy"};

struct Argon2Params {
  uint32_t memory_kib = 0;
  uint32_t time = 0;  // passes
  uint8_t threads = 0;
  uint32_t salt_len = 0;  // bytes
  uint32_t key_len = 0;   // bytes

  // ErrArgon2BelowMinimum when any field is below kMinimumArgon2.
  Status Validate() const;
};

inline constexpr Argon2Params kDefaultArgon2{65536, 3, 2, 16, 32};
inline constexpr Argon2Params kMinimumArgon2{32768, 2, 1, 16, 32};

// The parameters of `security.argon2`: the built-in ones while all three
// values are 0, else those three with the built-in salt and key lengths.
Argon2Params Argon2FromConfig(const config::Security::Argon2& configured);

// A new random salt and the encoded hash of the password's bytes.
Result<std::string> HashPassword(std::string_view password, const Argon2Params& params);

struct Verification {
  bool match = false;
  // The stored hash is cheaper than `current`; act on it only after a match.
  bool needs_rehash = false;
};

// Compares in constant time. A hash that cannot be read is
// ErrUnreadableHash with one of the messages "unsupported hash format",
// "unsupported argon2 version", "malformed argon2 parameters",
// "malformed salt" or "malformed hash".
Result<Verification> VerifyPassword(std::string_view password, std::string_view encoded,
                                    const Argon2Params& current);

// The built-in parameters with the passes (3 to 10) that make one hash take
// at least `target` on this machine.
Result<Argon2Params> Calibrate(std::chrono::nanoseconds target);

// ErrWeakPassword with the reason appended unless the password is UTF-8 text
// of 12 to 256 characters that contains neither the user name nor the
// e-mail's local part (when longer than 3 bytes) and is not a common
// password.
Status ValidatePassword(std::string_view password, std::string_view username, std::string_view email);

}  // namespace tallowmere::auth
