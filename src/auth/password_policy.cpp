/*
 * Tests a password for encoding, length, names and presence in the common list, in that order, and
 * reports the first rule it breaks. The name and list checks share one lowercased copy, so
 * capitals cannot hide a match.
 */
#include <fmt/format.h>

#include <algorithm>

#include "auth/common_passwords.h"
#include "auth/internal.h"
#include "auth/password.h"
#include "kernel/text.h"
#include "users/fold.h"

namespace tallowmere::auth {
namespace {

constexpr size_t kMinCharacters = 12;
constexpr size_t kMaxCharacters = 256;
// Names this short would match too many passwords by chance.
constexpr size_t kShortestComparedName = 4;

std::string WithoutSeparators(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '-' || c == '.' || c == '_'; });
  return text;
}

Status Weak(std::string_view reason) { return Fail(Error(ErrWeakPassword).WithDetail(reason)); }

}  // namespace

Status ValidatePassword(std::string_view password, std::string_view username, std::string_view email) {
  // Browsers and apps send UTF-8; bytes that are not could never be typed
  // again at a sign-in form.
  if (!ValidUTF8(password)) return Weak("must be valid UTF-8 text");
  size_t characters = CountRunes(password);
  if (characters < kMinCharacters) return Weak(fmt::format("at least {} characters", kMinCharacters));
  if (characters > kMaxCharacters) return Weak(fmt::format("at most {} characters", kMaxCharacters));
  // The character limit alone is not enough: 129 two-byte letters pass it but take 258 bytes.
  if (password.size() > kMaxPasswordBytes) {
    return Weak(fmt::format("at most {} bytes; characters outside ASCII take two to four each", kMaxPasswordBytes));
  }

  std::string lowered = users::Lower(password);
  std::string name = users::Lower(users::TrimSpace(username));
  // The minimum length, in bytes, also keeps an empty name out; find() would report an empty
  // string as present in every password.
  if (name.size() >= kShortestComparedName && lowered.find(name) != std::string::npos) {
    return Weak("must not contain the username");
  }
  std::string address = users::Lower(email);
  if (size_t at = address.find('@'); at != std::string::npos) {
    std::string_view local(address.data(), at);
    if (local.size() >= kShortestComparedName && lowered.find(local) != std::string::npos) {
      return Weak("must not contain the email address");
    }
  }
  // The whole password is looked up, not parts of it: "Password-1234" becomes "password1234" and
  // is refused, while "password12345x" passes.
  if (IsCommonPassword(WithoutSeparators(lowered))) return Weak("it is one of the most commonly used passwords");
  return {};
}

}  // namespace tallowmere::auth
