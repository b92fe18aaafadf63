/*
 * Checks one-time passwords, their provisioning URI and recovery codes through the public
 * functions alone. Time is passed in as a value, so results are fixed except where a secret or
 * recovery code is drawn at random. Codes are compared with published vectors and with oathtool,
 * and Verify is then tested with codes made by Code itself.
 */
#include "mfa/mfa.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "testutil/testutil.h"

namespace tallowmere::mfa {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

// The 20-byte ASCII secret of the RFC 4226 and RFC 6238 test vectors.
constexpr std::string_view kRfcSecret = "12345678901234567890";

sys_seconds At(int64_t unix_seconds) { return sys_seconds(seconds(unix_seconds)); }

TEST(HotpTest, MatchesRfc4226Vectors) {
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  for (uint64_t counter = 0; counter < 10; ++counter) {
    EXPECT_EQ(Code(kRfcSecret, counter), expected[counter]) << "counter " << counter;
  }
}

TEST(TotpTest, MatchesRfc6238Sha1VectorsInSixDigits) {
  // The RFC lists eight digits; six digits are the last six of those.
  struct Case {
    int64_t unix_time;
    // Time divided by 30 and rounded down: 59 gives 1. 1111111109 and 1111111111 lie two seconds
    // apart on either side of a step boundary. The last case does not fit in 32 bits.
    int64_t step;
    const char* code;
  } cases[] = {{59, 1, "287082"},
               {1111111109, 37037036, "081804"},
               {1111111111, 37037037, "050471"},
               {1234567890, 41152263, "005924"},
               {2000000000, 66666666, "279037"},
               {20000000000, 666666666, "353130"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Step(At(c.unix_time)), c.step) << c.unix_time;
    EXPECT_EQ(Code(kRfcSecret, static_cast<uint64_t>(c.step)), c.code) << c.unix_time;
  }
}

TEST(TotpTest, AgreesWithOathtool) {
  SKIP_WITHOUT("oathtool");
  std::string secret = NewSecret().value();
  // 30 is the first second of step 1, and 4102444799 is the last second of its step.
  for (int64_t unix_time : {int64_t{30}, int64_t{1700000000}, int64_t{4102444799}}) {
    // Base32 text has only letters and digits, so it needs no quoting in the shell.
    std::string command = "oathtool --totp --base32 -N @" + std::to_string(unix_time) + " " + EncodeSecret(secret);
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    ASSERT_EQ(::pclose(pipe), 0);
    // fgets keeps the line break, so one is added to the expected code.
    EXPECT_EQ(std::string(line), Code(secret, static_cast<uint64_t>(Step(At(unix_time)))) + "\n") << unix_time;
  }
}

TEST(VerifyTest, AcceptsOneStepEitherSideAndNoFurther) {
  const sys_seconds now = At(1700000000);
  // 1700000000 lies 20 seconds into step 56666666. Verify returns the step that matched, which a
  // caller can pass as last_used_step next time.
  const int64_t s = Step(now);
  auto code_at = [&](int64_t step) { return Code(kRfcSecret, static_cast<uint64_t>(step)); };
  EXPECT_EQ(Verify(kRfcSecret, code_at(s - 1), now, 0), s - 1);
  EXPECT_EQ(Verify(kRfcSecret, code_at(s), now, 0), s);
  EXPECT_EQ(Verify(kRfcSecret, code_at(s + 1), now, 0), s + 1);
  EXPECT_EQ(Verify(kRfcSecret, code_at(s - 2), now, 0), std::nullopt);
  EXPECT_EQ(Verify(kRfcSecret, code_at(s + 2), now, 0), std::nullopt);
}

TEST(VerifyTest, NeverAcceptsAStepAtOrBeforeTheLastUsedOne) {
  const sys_seconds now = At(1700000000);
  const int64_t s = Step(now);
  EXPECT_EQ(Verify(kRfcSecret, Code(kRfcSecret, s), now, s), std::nullopt);
  EXPECT_EQ(Verify(kRfcSecret, Code(kRfcSecret, s - 1), now, s), std::nullopt);
  // A used step does not block the one after it, even though that step still lies ahead of the
  // clock.
  EXPECT_EQ(Verify(kRfcSecret, Code(kRfcSecret, s + 1), now, s), s + 1);
}

TEST(VerifyTest, ReadsBlanksAndRefusesOtherShapes) {
  const sys_seconds now = At(1700000000);
  const int64_t s = Step(now);
  const std::string code = Code(kRfcSecret, s);
  const std::string spaced = code.substr(0, 3) + " " + code.substr(3);
  // A tab at the end is accepted as well as spaces around and inside the code.
  for (const std::string& typed : {"  " + code + "\t", spaced, " " + spaced + " "}) {
    EXPECT_EQ(Verify(kRfcSecret, typed, now, 0), s) << '"' << typed << '"';
  }
  std::string letters = code;
  letters[2] = 'a';
  // Five digits, seven digits, a letter among six characters, nothing at all, and six spaces that
  // leave nothing once removed.
  for (const std::string& typed : {code.substr(0, 5), code + "0", letters, std::string(), std::string("      ")}) {
    EXPECT_EQ(Verify(kRfcSecret, typed, now, 0), std::nullopt) << '"' << typed << '"';
  }
}

TEST(UriTest, EscapesLabelAsPathSegmentAndQueryAsForm) {
  EXPECT_EQ(URI("Fernholt", "alice", kRfcSecret),
            "otpauth://totp/Fernholt:alice?algorithm=SHA1&digits=6&issuer=Fernholt&period=30"
            "&secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  // A space becomes %20 in the label but + in the query, and a slash is escaped in both. The & and
  // @ stay as they are in the label, where they separate nothing.
  EXPECT_EQ(URI("My Home/Server", "bob@home&co", kRfcSecret),
            "otpauth://totp/My%20Home%2FServer:bob@home&co?algorithm=SHA1&digits=6&issuer=My+Home%2FServer"
            "&period=30&secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  // The accented letter is two bytes in UTF-8 and each is escaped. A bare ? in the account would
  // start the query early, so it becomes %3F.
  EXPECT_EQ(URI("Caf\xc3\xa9", "a?b", kRfcSecret).substr(0, 35), "otpauth://totp/Caf%C3%A9:a%3Fb?algo");
}

TEST(SecretTest, IsTwentyRandomBytesInThirtyTwoBase32Characters) {
  std::string a = NewSecret().value(), b = NewSecret().value();
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
  std::string text = EncodeSecret(a);
  // 20 bytes are 160 bits, and at 5 bits a character that is exactly 32, with no remainder to pad.
  EXPECT_EQ(text.size(), 32u);
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
}

TEST(RecoveryCodeTest, NewCodesHaveTheShapeAndAreDistinct) {
  std::vector<std::string> codes = NewRecoveryCodes(10).value();
  ASSERT_EQ(codes.size(), 10u);
  std::set<std::string> distinct(codes.begin(), codes.end());
  EXPECT_EQ(distinct.size(), 10u);
  for (const std::string& code : codes) {
    // Ten characters and the hyphen in the middle.
    ASSERT_EQ(code.size(), 11u) << code;
    EXPECT_EQ(code[5], '-') << code;
    EXPECT_EQ(NormalizeRecoveryCode(code).find_first_not_of("abcdefghjkmnpqrstuvwxyz23456789"), std::string::npos);
    EXPECT_TRUE(LooksLikeRecoveryCode(code)) << code;
  }
}

TEST(RecoveryCodeTest, EveryLetterOfTheAlphabetTurnsUp) {
  // 31 letters over 2,000 draws: a missing one would mean a broken draw.
  std::set<char> seen;
  // 200 codes of ten characters give the 2,000 draws. The chance that a given letter never appears
  // is (30/31)^2000, far below one in a billion.
  std::vector<std::string> codes = NewRecoveryCodes(200).value();
  for (const std::string& code : codes) {
    for (char c : NormalizeRecoveryCode(code)) seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 31u);
}

TEST(RecoveryCodeTest, NormalisesTypingVariants) {
  // Case, hyphen, inner blanks and a trailing line break all vanish, so each spelling ends as the
  // same ten characters.
  for (const char* typed : {"abcde-fghjk", "ABCDE-FGHJK", "abcde fghjk", "abcdefghjk", "  AbCdE - fGhJk \n"}) {
    EXPECT_EQ(NormalizeRecoveryCode(typed), "abcdefghjk") << typed;
    EXPECT_TRUE(LooksLikeRecoveryCode(typed)) << typed;
  }
}

TEST(RecoveryCodeTest, LookAlikesAndOtherLengthsAreNotRecoveryShaped) {
  // The first five end in i, l, o, 0 or 1, which the alphabet leaves out. Then come a one-time
  // password, codes of nine and eleven characters, and empty text. The underscore is not removed
  // like a hyphen, so it counts as a wrong character.
  for (const char* typed : {"abcde-fghji", "abcde-fghjl", "abcde-fghjo", "abcde-fghj0", "abcde-fghj1", "123456",
                            "abcde-fghj", "abcde-fghjkm", "", "abcde_fghjk"}) {
    EXPECT_FALSE(LooksLikeRecoveryCode(typed)) << typed;
  }
}

}  // namespace
}  // namespace tallowmere::mfa
