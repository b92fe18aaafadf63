#include "users/fold.h"

#include <gtest/gtest.h>

namespace tallowmere::users {
namespace {

TEST(FoldTest, TrimSpaceDropsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"  alice \t\n", "alice"},
      {"\u00a0\u3000bob\u2003", "bob"},   // no-break, ideographic and em spaces
      {"a b", "a b"},                     // inner space stays
      {" \xff ", "\xff"},                 // an invalid byte is not space
      {"caf\u00e9 ", "caf\u00e9"},        // a multi-byte last letter stays whole
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(FoldTest, LowerMapsEveryScriptAndKeepsInvalidBytes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"Alice@Example.COM", "alice@example.com"},
      {"J\u00dcRGEN", "j\u00fcrgen"},          // Ü
      {"\u0394\u0397\u039c\u0397\u03a4\u03a1\u0397\u03a3", "\u03b4\u03b7\u03bc\u03b7\u03c4\u03c1\u03b7\u03c3"},
      {"\u212a", "k"},                         // Kelvin sign lower-cases to ASCII k
      {"AB\xc3(CD", "ab\xc3(cd"},              // cut-off sequence passes through
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Lower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tallowmere::users
