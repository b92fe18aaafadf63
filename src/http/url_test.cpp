/*
 * Table-driven checks of CleanPath and the two unescape functions, each row pairing an input with
 * what it should give. Every unescape row runs through both PathUnescape and QueryUnescape, so it
 * shows where the two modes agree and where they part. The input is streamed into each
 * expectation, which names the row that failed.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tallowmere::http {
namespace {

TEST(CleanPathTest, GivesTheCanonicalForm) {
  struct Case {
    const char* path;
    const char* clean;
  };
  // In "/a/bb/../c/./../d" the first ".." drops "bb", "." adds nothing and the second ".." drops
  // "c", leaving "/a/d".
  for (const Case& c : {Case{"", "/"}, Case{"/", "/"}, Case{"//", "/"}, Case{"a", "/a"},
                        Case{"/api/v1/media/0123456789abcdefghijklmnop/thumbnail", "/api/v1/media/0123456789abcdefghijklmnop/thumbnail"},
                        Case{"/a/b/", "/a/b/"}, Case{"//a//b//", "/a/b/"}, Case{"/a/./b/.", "/a/b"},
                        Case{"/a/b/..", "/a"}, Case{"/a/b/../", "/a/"}, Case{"/a/../../b", "/b"},
                        Case{"/..", "/"}, Case{"/../..//", "/"}, Case{"/a/bb/../c/./../d", "/a/d"},
                        Case{"/a/...", "/a/..."}, Case{"/a/..b/", "/a/..b/"}}) {
    EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
  }
}

// Runs between escapes are copied whole: each place an escape or a broken
// one can stand, in a path and in a query (where "+" is a space).
TEST(UnescapeTest, DecodesEscapesAndRefusesBrokenOnes) {
  struct Case {
    const char* text;
    std::optional<std::string> path, query;
  };
  // An empty optional, which is not equal to the empty string that "" decodes to.
  const std::optional<std::string> refused;
  for (const Case& c : {Case{"", "", ""}, Case{"plain", "plain", "plain"}, Case{"a+b", "a+b", "a b"},
                        Case{"++", "++", "  "}, Case{"%41", "A", "A"}, Case{"x%2Fy", "x/y", "x/y"},
                        Case{"%2b+%2B", "+++", "+ +"}, Case{"%e2%82%AC end", "\xe2\x82\xac end", "\xe2\x82\xac end"},
                        Case{"tail%20", "tail ", "tail "}, Case{"%", refused, refused}, Case{"ab%", refused, refused},
                        Case{"ab%4", refused, refused}, Case{"%zz", refused, refused}, Case{"%4g", refused, refused},
                        Case{"ok%41%", refused, refused}}) {
    EXPECT_EQ(PathUnescape(c.text), c.path) << c.text;
    EXPECT_EQ(QueryUnescape(c.text), c.query) << c.text;
  }
}

}  // namespace
}  // namespace tallowmere::http
