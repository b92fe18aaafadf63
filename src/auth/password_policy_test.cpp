/*
 * Runs ValidatePassword over one table of inputs and compares the exact refusal text, so both the
 * limits and the order of the checks are pinned. A row with an empty reason must be accepted.
 */
#include <gtest/gtest.h>

#include "auth/password.h"
#include "testutil/testutil.h"

namespace tallowmere::auth {
namespace {

using testutil::Repeat;

// Sign-in reads at most 256 bytes, so a longer password could never be used.
constexpr std::string_view kOverBytes = "at most 256 bytes; characters outside ASCII take two to four each";

// Several rows break two rules and show which is reported. 10,000 bytes exceed both upper limits
// but get the character message, and "alice.smith.rules" contains both names but gets the username
// message. "Raspberry Pi" has 12 characters with its blank and 11 without, so length is measured
// before separators are dropped and the common list needs entries shorter than the minimum length.
TEST(PasswordPolicyTest, ChecksLengthNamesAndCommonPasswordsInOrder) {
  struct Case {
    std::string_view name;
    std::string password;
    std::string_view username;
    std::string_view email;
    std::string_view reason;  // empty: accepted
  } cases[] = {
      {"empty", "", "alice", "", "at least 12 characters"},
      {"11 characters", "kettle-orbi", "alice", "", "at least 12 characters"},
      {"12 characters", "kettle-orbit", "alice", "", ""},
      {"11 letters in 22 bytes", Repeat("\u00e9", 11), "alice", "", "at least 12 characters"},
      {"256 characters", std::string(256, 'k'), "alice", "", ""},
      {"257 characters", std::string(257, 'k'), "alice", "", "at most 256 characters"},
      {"10,000 bytes", std::string(10000, 'k'), "alice", "", "at most 256 characters"},
      {"128 two-byte letters", Repeat("\u00fc", 128), "alice", "", ""},
      {"129 two-byte letters", Repeat("\u00fc", 129), "alice", "", kOverBytes},
      {"256 two-byte letters", Repeat("\u00e9", 256), "alice", "", kOverBytes},
      {"64 four-byte symbols", Repeat("\U0001F511", 64), "alice", "", ""},
      {"not UTF-8", "kettle-orbit-\xff", "alice", "", "must be valid UTF-8 text"},
      {"cut-off sequence", "kettle-orbit-\xc3", "alice", "", "must be valid UTF-8 text"},
      {"user name in capitals", "my-name-is-ALICE-ok", "alice", "", "must not contain the username"},
      {"user name with spaces", "my-name-is-alice-ok", "  Alice ", "", "must not contain the username"},
      {"non-ASCII user name", "\u00dcBER-J\u00dcRGEN-2024", "j\u00fcrgen", "", "must not contain the username"},
      {"three-letter user name", "bobbobbobbob1", "bob", "", ""},
      {"e-mail local part", "i-am-CAROL.SMITH-ok", "zed", "Carol.Smith@example.com",
       "must not contain the email address"},
      {"three-byte local part", "abcabcabcabc9", "zed", "abc@example.com", ""},
      {"e-mail without @", "i-am-carolsmith-ok", "zed", "carolsmith", ""},
      {"user name before e-mail", "alice.smith.rules", "alice", "alice.smith@example.com",
       "must not contain the username"},
      {"common with capitals and hyphen", "Password-1234", "zed", "", "it is one of the most commonly used passwords"},
      {"common with spaces", "pass word 1234", "zed", "", "it is one of the most commonly used passwords"},
      {"short entry through separators", "Raspberry Pi", "zed", "", "it is one of the most commonly used passwords"},
      {"keyboard row", "1qaz-2wsx-3edc", "zed", "", "it is one of the most commonly used passwords"},
      {"common entry with more", "password12345x", "zed", "", ""},
  };
  for (const Case& c : cases) {
    Status got = ValidatePassword(c.password, c.username, c.email);
    if (c.reason.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an accepted password.
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
      continue;
    }
    // Ends the test on an unexpected acceptance, since the lines below read the error.
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrWeakPassword)) << c.name;
    // The full message is the kind's text, a colon and a blank, then the reason; changing either
    // text or the joint breaks this.
    EXPECT_EQ(got.error().Message(), "password does not meet the policy: " + std::string(c.reason)) << c.name;
  }
}

}  // namespace
}  // namespace tallowmere::auth
