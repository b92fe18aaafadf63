// Second-factor codes without storage or clock: time-based one-time
// passwords (RFC 6238 over the HOTP of RFC 4226, HMAC-SHA1, 6 digits, 30 s
// steps), their provisioning URI, and single-use recovery codes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"

namespace tallowmere::mfa {

inline constexpr size_t kSecretBytes = 20;
inline constexpr int64_t kStepSeconds = 30;
inline constexpr size_t kCodeDigits = 6;

// A new secret of kSecretBytes random bytes.
Result<std::string> NewSecret();

// RFC 4648 base32 without padding, as authenticator apps take it.
std::string EncodeSecret(std::string_view secret);

// The number of whole 30-second steps since the Unix epoch.
int64_t Step(std::chrono::sys_seconds now);

// The HOTP value of the counter: exactly six digits.
std::string Code(std::string_view secret, uint64_t counter);

// The step whose code `code` is, trying the steps just before, at and just
// after `now`; steps up to `last_used_step` never match, so an accepted code
// cannot be replayed. Blanks around and inside the code are ignored.
std::optional<int64_t> Verify(std::string_view secret, std::string_view code, std::chrono::sys_seconds now,
                              int64_t last_used_step);

// "otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6&issuer=...&period=30&secret=..."
std::string URI(std::string_view issuer, std::string_view account, std::string_view secret);

// `count` codes of ten characters from an alphabet without look-alikes,
// written "abcde-fghjk".
Result<std::vector<std::string>> NewRecoveryCodes(size_t count);

// The form codes are compared in: trimmed, lower-case, without "-" and blanks.
std::string NormalizeRecoveryCode(std::string_view text);

// Whether the text, once normalised, could be a recovery code rather than a
// one-time password.
bool LooksLikeRecoveryCode(std::string_view text);

}  // namespace tallowmere::mfa
