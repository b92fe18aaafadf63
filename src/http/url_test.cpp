#include "http/url.h"

#include <gtest/gtest.h>

namespace tallowmere::http {
namespace {

TEST(CleanPathTest, GivesTheCanonicalForm) {
  struct Case {
    const char* path;
    const char* clean;
  };
  for (const Case& c : {Case{"", "/"}, Case{"/", "/"}, Case{"//", "/"}, Case{"a", "/a"},
                        Case{"/api/v1/media/0123456789abcdefghijklmnop/thumbnail", "/api/v1/media/0123456789abcdefghijklmnop/thumbnail"},
                        Case{"/a/b/", "/a/b/"}, Case{"//a//b//", "/a/b/"}, Case{"/a/./b/.", "/a/b"},
                        Case{"/a/b/..", "/a"}, Case{"/a/b/../", "/a/"}, Case{"/a/../../b", "/b"},
                        Case{"/..", "/"}, Case{"/../..//", "/"}, Case{"/a/bb/../c/./../d", "/a/d"},
                        Case{"/a/...", "/a/..."}, Case{"/a/..b/", "/a/..b/"}}) {
    EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
  }
}

}  // namespace
}  // namespace tallowmere::http
