/*
 * Checks password hashing against a known result, then through round trips, parameter limits,
 * rehash advice, unreadable stored texts and calibration. The known text doubles as the stored
 * hash wherever a test needs fixed costs: 32768 KiB, 2 passes, 1 thread, a 16-byte salt and a
 * 32-byte key. Tests that make new hashes use the minimum parameters, the cheapest HashPassword
 * accepts.
 */
#include "auth/password.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/argon2id.h"
#include "ids/encoding.h"

namespace tallowmere::auth {
namespace {

using namespace std::chrono_literals;

// From the reference command-line tool, run while writing this test:
//   printf 'correct horse battery staple' | argon2 saltsaltsaltsalt -id -v 13 -t 2 -k 32768 -p 1 -l 32
constexpr std::string_view kKnownPassword = "correct horse battery staple";
constexpr std::string_view kKnownSalt = "saltsaltsaltsalt";
// The same 32 bytes as the last part of kKnownEncoded: e5 fd ba here is "5f26" there in base64.
// The two must change together.
constexpr std::string_view kKnownKeyHex = "e5fdba70557c7b6e27acba54022347f9bfe121f95b921d3e852c1775f62cca31";
constexpr std::string_view kKnownEncoded =
    "$argon2id$v=19$m=32768,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$5f26cFV8e24nrLpUAiNH+b/hIflbkh0+hSwXdfYsyjE";

// The minimum parameters with one change.
template <typename Change>
Argon2Params MinimumWith(Change change) {
  Argon2Params p = kMinimumArgon2;
  change(p);
  return p;
}

// Derivation and encoding are checked separately, so a failure shows whether the key or its text
// form is wrong.
TEST(Argon2idTest, DerivesAndEncodesAsTheReferenceTool) {
  std::string key = DeriveKey(kKnownPassword, kKnownSalt, 32768, 2, 1, 32).value();
  EXPECT_EQ(ids::HexLower(key), kKnownKeyHex);
  EXPECT_EQ(Encode({.memory_kib = 32768, .time = 2, .threads = 1, .salt = std::string(kKnownSalt), .key = key}),
            kKnownEncoded);

  // The current parameters equal the stored ones, and equal is not weaker, so no rehash is asked
  // for.
  Verification right = VerifyPassword(kKnownPassword, kKnownEncoded, kMinimumArgon2).value();
  EXPECT_TRUE(right.match);
  EXPECT_FALSE(right.needs_rehash);
  EXPECT_FALSE(VerifyPassword("correct horse battery stapler", kKnownEncoded, kMinimumArgon2)->match);
}

// Hashing applies no password policy: empty, very long and non-UTF-8 input must all work here,
// because only ValidatePassword refuses them.
TEST(PasswordTest, HashesVerifyWhateverThePasswordBytes) {
  struct Case {
    std::string_view name;
    std::string password;
    // For the long password only the last of 10,000 bytes differs, so cutting the input short
    // anywhere would make this match.
    std::string near_miss;
  } cases[] = {
      {"empty", "", " "},
      {"10,000 bytes", std::string(10000, 'p'), std::string(9999, 'p') + "q"},
      {"not UTF-8", "\xff\xfe\xc3(", "\xff\xfe\xc3)"},
      {"composed and decomposed", "caf\u00e9", "cafe\u0301"},  // no normalisation
  };
  for (const Case& c : cases) {
    std::string encoded = HashPassword(c.password, kMinimumArgon2).value();
    // Unpadded base64 carries 6 bits a character: a 16-byte salt needs 22 characters (128 / 6,
    // rounded up) and a 32-byte key 43.
    EXPECT_THAT(encoded, ::testing::MatchesRegex(R"(\$argon2id\$v=19\$m=32768,t=2,p=1\$[A-Za-z0-9+/]{22}\$)"
                                                 R"([A-Za-z0-9+/]{43})"))
        << c.name;
    EXPECT_TRUE(VerifyPassword(c.password, encoded, kMinimumArgon2)->match) << c.name;
    EXPECT_FALSE(VerifyPassword(c.near_miss, encoded, kMinimumArgon2)->match) << c.name;
  }
  // Each call draws its own salt, so equal passwords give different texts.
  EXPECT_NE(HashPassword("same", kMinimumArgon2).value(), HashPassword("same", kMinimumArgon2).value());
}

// Each case is one below a single minimum with the other fields exactly at it, so every comparison
// in Validate() is needed to pass.
TEST(PasswordTest, ParametersBelowTheMinimumAreRefused) {
  const Argon2Params cases[] = {
      MinimumWith([](Argon2Params& p) { p.memory_kib = 32767; }),
      MinimumWith([](Argon2Params& p) { p.time = 1; }),
      MinimumWith([](Argon2Params& p) { p.threads = 0; }),
      MinimumWith([](Argon2Params& p) { p.salt_len = 15; }),
      MinimumWith([](Argon2Params& p) { p.key_len = 31; }),
  };
  for (const Argon2Params& params : cases) {
    EXPECT_TRUE(params.Validate().error().Is(ErrArgon2BelowMinimum));
    Result<std::string> hashed = HashPassword("long enough password", params);
    ASSERT_FALSE(hashed);
    EXPECT_EQ(hashed.error().Message(), "argon2 parameters below the minimum");
  }
  EXPECT_TRUE(kMinimumArgon2.Validate());
  EXPECT_TRUE(kDefaultArgon2.Validate());
}

TEST(PasswordTest, ConfiguredParametersReplaceAllThreeOrNone) {
  Argon2Params none = Argon2FromConfig({});
  EXPECT_EQ(none.memory_kib, 65536u);
  EXPECT_EQ(none.time, 3u);
  EXPECT_EQ(none.threads, 2u);

  Argon2Params all = Argon2FromConfig({.memory_kib = 131072, .time = 4, .threads = 8});
  EXPECT_EQ(all.memory_kib, 131072u);
  EXPECT_EQ(all.time, 4u);
  EXPECT_EQ(all.threads, 8u);
  EXPECT_EQ(all.salt_len, 16u);
  EXPECT_EQ(all.key_len, 32u);

  // A partly filled configuration is not completed from the defaults; the zeros are kept so that
  // Validate() refuses them.
  Argon2Params memory_only = Argon2FromConfig({.memory_kib = 131072, .time = 0, .threads = 0});
  EXPECT_EQ(memory_only.time, 0u);
  EXPECT_TRUE(memory_only.Validate().error().Is(ErrArgon2BelowMinimum));
}

// Each row raises one current value above the stored hash. Threads are the exception that asks for
// no rehash. The last row also shows that `current` may lie below the minimum here, because
// verification only compares against it.
TEST(PasswordTest, AStoredHashCheaperThanTheCurrentParametersNeedsARehash) {
  struct Case {
    std::string_view name;
    Argon2Params current;
    bool rehash;
  } cases[] = {
      {"same", kMinimumArgon2, false},
      {"more memory now", MinimumWith([](Argon2Params& p) { p.memory_kib = 65536; }), true},
      {"more passes now", MinimumWith([](Argon2Params& p) { p.time = 3; }), true},
      {"longer salt now", MinimumWith([](Argon2Params& p) { p.salt_len = 32; }), true},
      {"longer key now", MinimumWith([](Argon2Params& p) { p.key_len = 64; }), true},
      {"more threads now", MinimumWith([](Argon2Params& p) { p.threads = 4; }), false},
      {"stored costs more", {8, 1, 1, 8, 4}, false},
  };
  for (const Case& c : cases) {
    Verification v = VerifyPassword(kKnownPassword, kKnownEncoded, c.current).value();
    EXPECT_TRUE(v.match) << c.name;
    EXPECT_EQ(v.needs_rehash, c.rehash) << c.name;
  }
  // Told even when the password is wrong; callers act on it only after a match.
  Verification wrong = VerifyPassword("wrong", kKnownEncoded, kDefaultArgon2).value();
  EXPECT_FALSE(wrong.match);
  // The defaults ask for 65536 KiB and 3 passes against the stored 32768 and 2.
  EXPECT_TRUE(wrong.needs_rehash);
}

// The cases follow the text from left to right: number of parts, version, parameters, salt, key. A
// valid text has six parts split at "$", the first one empty, so a trailing "$" or a leading "x"
// breaks the format. p=256 does not fit the 8-bit thread count, and m=4294967296 is one more than
// 32 bits hold.
TEST(PasswordTest, UnreadableStoredHashesSayWhatIsWrong) {
  const std::string salt = "$c2FsdHNhbHRzYWx0c2FsdA";
  const std::string key = "$5f26cFV8e24nrLpUAiNH+b/hIflbkh0+hSwXdfYsyjE";
  struct Case {
    std::string encoded;
    std::string_view message;
  } cases[] = {
      {"$argon2id$v=19$m=32768,t=2,p=1" + salt, "unsupported hash format"},  // five parts
      {"$argon2id$v=19$m=32768,t=2,p=1" + salt + key + "$", "unsupported hash format"},
      {"x$argon2id$v=19$m=32768,t=2,p=1" + salt + key, "unsupported hash format"},
      {"$argon2i$v=19$m=32768,t=2,p=1" + salt + key, "unsupported hash format"},
      {"", "unsupported hash format"},
      {"$argon2id$v=16$m=32768,t=2,p=1" + salt + key, "unsupported argon2 version"},
      {"$argon2id$v=019x$m=32768,t=2,p=1" + salt + key, "unsupported argon2 version"},
      {"$argon2id$19$m=32768,t=2,p=1" + salt + key, "unsupported argon2 version"},
      {"$argon2id$v=19$m=32768,t=2" + salt + key, "malformed argon2 parameters"},
      {"$argon2id$v=19$m=32768,t=2,p=256" + salt + key, "malformed argon2 parameters"},
      {"$argon2id$v=19$m=-1,t=2,p=1" + salt + key, "malformed argon2 parameters"},
      {"$argon2id$v=19$t=2,m=32768,p=1" + salt + key, "malformed argon2 parameters"},
      {"$argon2id$v=19$m=32768,t=2,p=1,x=3" + salt + key, "malformed argon2 parameters"},
      {"$argon2id$v=19$m=4294967296,t=2,p=1" + salt + key, "malformed argon2 parameters"},
      {"$argon2id$v=19$m=32768,t=2,p=1$c2Fsd!Nh" + key, "malformed salt"},
      {"$argon2id$v=19$m=32768,t=2,p=1$c2FsdA==" + key, "malformed salt"},  // padded
      {"$argon2id$v=19$m=32768,t=2,p=1" + salt + "$5f26cFV8e24n*", "malformed hash"},
  };
  for (const Case& c : cases) {
    Result<Verification> v = VerifyPassword(kKnownPassword, c.encoded, kMinimumArgon2);
    ASSERT_FALSE(v) << c.encoded;
    EXPECT_TRUE(v.error().Is(ErrUnreadableHash)) << c.encoded;
    EXPECT_EQ(v.error().Message(), c.message) << c.encoded;
  }
}

TEST(PasswordTest, CalibrationStartsFromTheBuiltInParameters) {
  // Any hash takes at least 0 ns, so the search stops at its starting value of 3 passes.
  Argon2Params quick = Calibrate(0ns).value();
  EXPECT_EQ(quick.time, 3u);
  EXPECT_EQ(quick.memory_kib, kDefaultArgon2.memory_kib);
  EXPECT_EQ(quick.threads, kDefaultArgon2.threads);
  EXPECT_EQ(quick.salt_len, kDefaultArgon2.salt_len);
  EXPECT_EQ(quick.key_len, kDefaultArgon2.key_len);
}

// No hash here takes 24 hours, so the target is never met and the result is the cap of 10, not an
// error. CalibratePasses is called directly because Calibrate always uses the 64 MiB default; 8
// KiB is below the minimum, which calibration does not enforce. A start at 10 stays there.
TEST(PasswordTest, CalibrationRaisesThePassesUpToTen) {
  const Argon2Params tiny{8, 3, 1, 16, 32};  // cheap enough to try every pass count
  EXPECT_EQ(CalibratePasses(tiny, 24h).value().time, 10u);
  EXPECT_EQ(CalibratePasses({8, 10, 1, 16, 32}, 24h).value().time, 10u);
}

}  // namespace
}  // namespace tallowmere::auth
