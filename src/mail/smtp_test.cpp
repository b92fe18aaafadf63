#include "mail/smtp.h"

#include <gtest/gtest.h>

namespace tallowmere::mail {
namespace {

TEST(EncodeDataTest, EndsLinesWithCrLfAndStuffsDots) {
  struct Case {
    std::string message;
    std::string wire;
  } cases[] = {
      {"", ".\r\n"},
      {"a\nb\n", "a\r\nb\r\n.\r\n"},
      {"a\r\nb", "a\r\nb\r\n.\r\n"},
      {"a\rb\r\n\r\n", "a\r\nb\r\n\r\n.\r\n"},
      // A lone "." would end the data early; ".." would lose a dot.
      {".\n", "..\r\n.\r\n"},
      {"x\n.\ny", "x\r\n..\r\ny\r\n.\r\n"},
      {"..\r\n.end", "...\r\n..end\r\n.\r\n"},
      {"mid.dle .", "mid.dle .\r\n.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeData(c.message), c.wire) << c.message;
}

}  // namespace
}  // namespace tallowmere::mail
