/*
 * Drives a Router with whole requests and checks which registered pattern answered. Routes
 * registered through Named echo a label and their path values in response headers, so a recorded
 * answer shows both the route chosen and what it extracted. A parameterised fixture runs a table
 * of requests against one shared set of patterns, while the plain tests build their own routers
 * for rejected patterns, specificity, replaced fallbacks and a root catch-all. Each request is
 * served into a recorder, which is finished before its status and headers are read.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/fixture_test.h"

namespace tallowmere::http {
namespace {

using testing::MakeRequest;
using testing::Recorder;

// Each route answers with its name in "X-Route" and its path values in "X-Values".
Handler Named(std::string name) {
  // The name is captured by value because the router runs the handler after Named has returned; a
  // reference would dangle.
  return [name](Request& r, ResponseWriter& w) {
    w.Header().Set("X-Route", name);
    std::string values;
    // Only these two wildcard names are reported, so a table pattern with another name needs it
    // added here. An empty value is skipped, which is why "/files/" expects "" and not "path=;".
    for (const char* key : {"id", "path"}) {
      if (!r.PathValue(key).empty()) values += std::string(key) + "=" + std::string(r.PathValue(key)) + ";";
    }
    w.Header().Set("X-Values", values);
  };
}

// Sends no Host header of its own, so the tests use it with patterns that name no host. The
// recorder is finished before it is returned, so callers read a complete answer.
std::unique_ptr<Recorder> ServeOne(const Router& router, const char* method, const char* target) {
  Request req = MakeRequest(method, target);
  auto rec = std::make_unique<Recorder>(std::string_view(method) == "HEAD");
  router.Serve(req, rec->writer);
  rec->Finish();
  return rec;
}

struct RouteCase {
  const char* method;
  const char* target;
  const char* host;
  int status;
  const char* route;     // X-Route, or "" when no route ran
  const char* expected;  // X-Values, Allow for 405, Location for 301
};

class RouterTableTest : public ::testing::TestWithParam<RouteCase> {
 protected:
  // GoogleTest builds a new fixture for each table row, so the whole set is registered anew every
  // time. Each pattern doubles as its route name, which lets a row name its winner by the pattern
  // itself.
  void SetUp() override {
    for (const char* p : {"GET /api/v1/nodes/root", "GET /api/v1/nodes/{id}", "GET /api/v1/nodes/{id}/children",
                          "POST /api/v1/nodes/{id}/children", "GET /api/v1/me", "/api/", "GET /files/{path...}",
                          "GET /exact/{$}", "GET /tree/", "example.com/host", "GET /host", "PUT /upload/{id}",
                          "DELETE /upload/{id}", "HEAD /probe", "GET /probe"}) {
      ASSERT_TRUE(router_.Handle(p, Named(p))) << p;
    }
  }
  Router router_;
};

// X-Route is checked before the status splits the cases, so redirects, 404 and 405 must also prove
// that no registered handler ran.
TEST_P(RouterTableTest, Routes) {
  const RouteCase& c = GetParam();
  Request req = MakeRequest(c.method, c.target, {{"Host", c.host}});
  Recorder rec(std::string_view(c.method) == "HEAD");
  router_.Serve(req, rec.writer);
  rec.Finish();
  EXPECT_EQ(rec.status, c.status);
  EXPECT_EQ(rec.headers.Get("X-Route"), c.route);
  if (c.status == 405) {
    EXPECT_EQ(rec.headers.Get("Allow"), c.expected);
  } else if (c.status == 301) {
    EXPECT_EQ(rec.headers.Get("Location"), c.expected);
  } else {
    EXPECT_EQ(rec.headers.Get("X-Values"), c.expected);
  }
}

// All rows share the patterns from SetUp, so adding one there can change the winner of rows that
// look unrelated. For "/api/v1/nodes/root/other" neither the literal "root" nor "{id}" leads to a
// pattern ending in "other", so the match falls back to "/api/". That pattern takes any method,
// which is also why PATCH on "/api/v1/me" gets 200 and not 405.
INSTANTIATE_TEST_SUITE_P(
    Patterns, RouterTableTest,
    ::testing::Values(
        // The literal beats the wildcard; GET serves HEAD.
        RouteCase{"GET", "/api/v1/nodes/root", "h", 200, "GET /api/v1/nodes/root", ""},
        RouteCase{"GET", "/api/v1/nodes/42", "h", 200, "GET /api/v1/nodes/{id}", "id=42;"},
        RouteCase{"HEAD", "/api/v1/nodes/42", "h", 200, "GET /api/v1/nodes/{id}", "id=42;"},
        RouteCase{"POST", "/api/v1/nodes/42/children", "h", 200, "POST /api/v1/nodes/{id}/children", "id=42;"},
        // A segment that is a literal elsewhere still fills a wildcard deeper down.
        RouteCase{"GET", "/api/v1/nodes/root/children", "h", 200, "GET /api/v1/nodes/{id}/children", "id=root;"},
        RouteCase{"GET", "/api/v1/nodes/root/other", "h", 200, "/api/", ""},
        // An escaped slash stays inside its segment and is decoded in the value.
        RouteCase{"GET", "/api/v1/nodes/a%2Fb", "h", 200, "GET /api/v1/nodes/{id}", "id=a/b;"},
        // Other methods and trailing slashes fall to the method-less subtree.
        RouteCase{"PATCH", "/api/v1/me", "h", 200, "/api/", ""},
        RouteCase{"GET", "/api/v1/me/", "h", 200, "/api/", ""},
        RouteCase{"GET", "/api", "h", 301, "", "/api/"},
        RouteCase{"GET", "/tree", "h", 301, "", "/tree/"},
        RouteCase{"GET", "/tree?q=1", "h", 301, "", "/tree/?q=1"},
        RouteCase{"GET", "/tree/deep/leaf", "h", 200, "GET /tree/", ""},
        // A rest wildcard takes the decoded rest, also when it is empty.
        RouteCase{"GET", "/files/a/b%2Fc/d.txt", "h", 200, "GET /files/{path...}", "path=a/b/c/d.txt;"},
        RouteCase{"GET", "/files/", "h", 200, "GET /files/{path...}", ""},
        RouteCase{"GET", "/exact/", "h", 200, "GET /exact/{$}", ""},
        RouteCase{"GET", "/exact/more", "h", 404, "", ""},
        // A host pattern wins for its host, whatever the port.
        RouteCase{"GET", "/host", "example.com", 200, "example.com/host", ""},
        RouteCase{"GET", "/host", "example.com:8080", 200, "example.com/host", ""},
        RouteCase{"GET", "/host", "other.org", 200, "GET /host", ""},
        // HEAD has its own pattern next to GET's.
        RouteCase{"HEAD", "/probe", "h", 200, "HEAD /probe", ""},
        RouteCase{"GET", "/probe", "h", 200, "GET /probe", ""},
        // Only other methods match: 405 with the sorted list.
        RouteCase{"GET", "/upload/7", "h", 405, "", "DELETE, PUT"},
        RouteCase{"POST", "/probe", "h", 405, "", "GET, HEAD"},
        RouteCase{"GET", "/nowhere", "h", 404, "", ""},
        // Unclean paths are redirected to their clean form.
        RouteCase{"GET", "/api/v1/x/../me", "h", 301, "", "/api/v1/me"},
        RouteCase{"GET", "//api/v1/me?a=b", "h", 301, "", "/api/v1/me?a=b"}));

// Each case starts from an empty router, so only its first pattern can cause the conflict. "GET
// /a/{x}" and "GET /{y}/b" both match "/a/b", but "/a/c" fits only the first and "/c/b" only the
// second, so neither is more specific. Wildcard names don't tell patterns apart, as the "{x...}"
// and "{y...}" pair shows.
TEST(RouterTest, RejectsConflictingAndMalformedPatterns) {
  struct Case {
    const char* first;
    const char* second;
    const ErrorKind* kind;
  };
  for (const Case& c : {Case{"GET /a/{x}", "GET /{y}/b", &ErrPatternConflict},
                        Case{"/a", "/a", &ErrPatternConflict},
                        Case{"GET /a/{x...}", "GET /a/{y...}", &ErrPatternConflict},
                        Case{"/x", "G@T /x", &ErrBadPattern},
                        Case{"/x", "GET a", &ErrBadPattern},
                        Case{"/x", "/a/{x}{y}", &ErrBadPattern},
                        Case{"/x", "/a/b{x}", &ErrBadPattern},
                        Case{"/x", "/a/{rest...}/b", &ErrBadPattern},
                        Case{"/x", "/{$}/b", &ErrBadPattern},
                        Case{"/x", "/{id}/{id}", &ErrBadPattern},
                        Case{"/x", "/{}", &ErrBadPattern},
                        Case{"/x", "{host}/x", &ErrBadPattern}}) {
    Router router;
    ASSERT_TRUE(router.Handle(c.first, Named("first")));
    Status s = router.Handle(c.second, Named("second"));
    // Fatal on purpose: the next line reads the error, which needs a failed status.
    ASSERT_FALSE(s) << c.second;
    EXPECT_TRUE(s.error().Is(*c.kind)) << c.second << ": " << s.error().Message();
  }
}

// Overlap alone is no conflict as long as one pattern is more specific. A host settles it by
// itself: "example.com/a/b" takes any method and is still accepted beside "GET /a/b". "HEAD
// /a/{x}" is refused because it has the narrower method and "GET /a/b" the narrower path, and both
// match HEAD on "/a/b".
TEST(RouterTest, AcceptsPatternsOfDifferentSpecificity) {
  Router router;
  for (const char* p : {"/a/{x}", "GET /a/{x}", "HEAD /a/b", "GET /a/b", "example.com/a/b", "/a/", "/"}) {
    EXPECT_TRUE(router.Handle(p, Named(p))) << p;
  }
  EXPECT_FALSE(router.Handle("GET /a/b", Named("again")));
  // A more general method with a more specific path overlaps both ways.
  EXPECT_FALSE(router.Handle("HEAD /a/{x}", Named("overlap")));
}

TEST(RouterTest, CustomNotFoundAndMethodNotAllowed) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /only-get", Named("get")));
  router.SetNotFound([](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/problem+json");
    w.WriteHeader(404);
  });
  router.SetMethodNotAllowed([](Request&, ResponseWriter& w) {
    // Copying Allow from inside the handler proves that it was set before the handler ran; reading
    // Allow afterwards could not show that order.
    w.Header().Set("X-Seen-Allow", std::string(w.Header().Get("Allow")));
    w.WriteHeader(405);
  });

  auto missing = ServeOne(router, "GET", "/missing");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->headers.Get("Content-Type"), "application/problem+json");

  auto wrong = ServeOne(router, "DELETE", "/only-get");
  EXPECT_EQ(wrong->status, 405);
  // HEAD is listed although only a GET pattern was registered, because that pattern serves HEAD
  // too.
  EXPECT_EQ(wrong->headers.Get("X-Seen-Allow"), "GET, HEAD");
}

// A "/" pattern without a method matches whatever the others leave, so POST on "/healthz" reaches
// "web" instead of getting 405.
TEST(RouterTest, WebRootTakesWhatTheApiDoesNotMatch) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /healthz", Named("health")));
  ASSERT_TRUE(router.Handle("/api/", Named("catch-all")));
  ASSERT_TRUE(router.Handle("/", Named("web")));
  struct Case {
    const char* method;
    const char* target;
    const char* route;
  };
  for (const Case& c : {Case{"GET", "/healthz", "health"}, Case{"POST", "/healthz", "web"},
                        Case{"GET", "/s/abc", "web"}, Case{"DELETE", "/api/v1/anything", "catch-all"},
                        Case{"GET", "/", "web"}}) {
    EXPECT_EQ(ServeOne(router, c.method, c.target)->headers.Get("X-Route"), c.route) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace tallowmere::http
