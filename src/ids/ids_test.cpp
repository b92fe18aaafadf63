/*
 * Checks the id, token, digest and text-encoding functions against fixed patterns and known
 * outputs. The random values can only be judged by their shape and by not repeating, while the
 * digests and encodings are compared with exact texts. The encoding vectors run in both
 * directions, and the last test feeds the decoders input they must refuse.
 */
#include "ids/ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "ids/encoding.h"

namespace tallowmere::ids {
namespace {

TEST(New, IsLowerCaseVersion4UuidWithRfcVariant) {
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    std::string id = New();
    ASSERT_TRUE(std::regex_match(id, uuid)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
}

TEST(Secret, LengthAndAlphabetFollowUnpaddedBase64Url) {
  const std::regex url_safe("^[A-Za-z0-9_-]*$");
  struct Case {
    size_t bytes;
    size_t chars;
  };
  // Without padding, n bytes take 8n/6 characters, rounded up: 32 bytes are 256 bits, which fill
  // 42 characters and leave 4 bits for a 43rd.
  for (Case c : {Case{0, 0}, Case{1, 2}, Case{24, 32}, Case{32, 43}, Case{64, 86}}) {
    std::string token = Secret(c.bytes);
    EXPECT_EQ(token.size(), c.chars) << c.bytes << " bytes";
    EXPECT_TRUE(std::regex_match(token, url_safe)) << token;
  }
  EXPECT_NE(Secret(32), Secret(32));
}

TEST(Hash, IsSha256InLowerCaseHex) {
  // Expected digests from python3: hashlib.sha256(s).hexdigest()
  EXPECT_EQ(Hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hash("\xc3\xbcn\xc3\xaf"), "e975a52994d88fc7c7bf16c547779c6d0e3cd954f3bdacba332c8858a5ff4d58");
}

TEST(Encoding, Base64MatchesReferenceWithoutPadding) {
  // Expected texts from python3: base64.b64encode / urlsafe_b64encode, "=" stripped.
  struct Case {
    std::string bytes, standard, url;
  };
  // The last case splits into the six-bit values 62, 63, 63, 62, the two on which the alphabets
  // differ.
  for (const Case& c : {Case{"", "", ""}, Case{"f", "Zg", "Zg"}, Case{"fo", "Zm8", "Zm8"}, Case{"foo", "Zm9v", "Zm9v"},
                        Case{"\xfb\xff\xfe", "+//+", "-__-"}}) {
    EXPECT_EQ(Base64Std(c.bytes), c.standard);
    EXPECT_EQ(Base64Url(c.bytes), c.url);
    EXPECT_EQ(DecodeBase64Std(c.standard), c.bytes);
    EXPECT_EQ(DecodeBase64Url(c.url), c.bytes);
  }
}

TEST(Encoding, Base32MatchesReferenceWithoutPadding) {
  // Expected texts from python3: base64.b32encode(s), "=" stripped.
  struct Case {
    std::string bytes, text;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "MY"}, Case{"fo", "MZXQ"}, Case{"foo", "MZXW6"},
                        Case{"foob", "MZXW6YQ"}, Case{"fooba", "MZXW6YTB"}, Case{"foobar", "MZXW6YTBOI"}}) {
    EXPECT_EQ(Base32(c.bytes), c.text);
    EXPECT_EQ(DecodeBase32(c.text), c.bytes);
  }
}

TEST(Encoding, DecodeRefusesForeignCharactersPaddingAndImpossibleLengths) {
  for (std::string_view bad : {"Zg==", "Zm9v-", "Z", "Zm9vZ", "Zm 9v", "-__-"}) {
    EXPECT_FALSE(DecodeBase64Std(bad).has_value()) << bad;
  }
  for (std::string_view bad : {"Zg==", "+//+", "Z", "Zm 9v"}) {
    EXPECT_FALSE(DecodeBase64Url(bad).has_value()) << bad;
  }
  // A last base32 group can have 2, 4, 5 or 7 characters, so 1, 3 and 6 are impossible:
  // "MZXW6YTBO" is 8 + 1. "my" fails on its case and "MZ1Q" on the digit 1, which the alphabet
  // lacks.
  for (std::string_view bad : {"M", "MZX", "MZXW6Y", "MY==", "my", "MZ1Q", "MZXW6YTBO"}) {
    EXPECT_FALSE(DecodeBase32(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tallowmere::ids
