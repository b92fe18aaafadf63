#include "auth/common_passwords.h"

#include <algorithm>

namespace tallowmere::auth {
namespace {

// Lower-case and free of the separators the policy removes, so that
// "Password-1234" and "pass word 1234" are caught as "password1234".
constexpr std::string_view kCommonPasswords[] = {
    // digit runs
    "123456789012", "1234567890123", "12345678901234", "111111111111", "000000000000", "123123123123",
    // keyboard rows
    "qwertyuiop123", "1qaz2wsx3edc", "qwertyqwerty", "asdfghjkl123", "zxcvbnm12345", "1q2w3e4r5t6y",
    // a short word typed twice
    "passwordpassword", "monkeymonkey", "letmeinletmein", "abc123abc123",
    // a common word and four or five digits
    "iloveyou1234", "sunshine1234", "football12345", "princess1234", "welcome12345", "baseball1234",
    "dragon123456", "superman1234",
    // "password" with digits or symbols
    "password1234", "password12345", "passw0rd1234", "p4ssw0rd1234", "p@ssw0rd1234", "password123!",
    // a single-board computer and a home server
    "raspberrypi", "raspberrypi4", "raspberrypi400", "homeserver123", "homeserver2024", "homelab12345",
    // this server's own names
    "tallowmere", "tallowmere1", "fernholt", "fernholt123",
};

}  // namespace

bool IsCommonPassword(std::string_view candidate) {
  return std::ranges::find(kCommonPasswords, candidate) != std::end(kCommonPasswords);
}

}  // namespace tallowmere::auth
