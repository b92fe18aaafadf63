/*
 * Checks the coder in both directions on published values and its refusal of malformed text.
 */
#include "kernel/base64.h"

#include <gtest/gtest.h>

namespace tallowmere {
namespace {

TEST(Base64Test, RoundTripsWithPadding) {
  // Values from RFC 4648, section 10.
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff", 2), "AP8="}};
  for (const auto& c : cases) {
    // The last case has an explicit length, which keeps its leading zero byte.
    EXPECT_EQ(EncodeBase64(c.bytes), c.text);
    EXPECT_EQ(DecodeBase64(c.text), c.bytes) << c.text;
  }
}

TEST(Base64Test, RefusesMalformedText) {
  // Covers wrong lengths, three or misplaced "=", blanks, and the URL-safe characters "_" and "-".
  for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v=", "Zg=a", "Zm 9v", "Zm9\n", "Zm9_", "Zm-v"}) {
    EXPECT_FALSE(DecodeBase64(text)) << text;
  }
}

}  // namespace
}  // namespace tallowmere
