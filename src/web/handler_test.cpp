/*
 * Drives the handler with a small hand-made client and checks status, body and caching headers.
 * Most tests call it directly through Serve, which records one answer; the last one goes through a
 * real server and HTTP client. Expected header values are written out here, so a change in the
 * handler's own constants shows up as a failure.
 */
#include "web/handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/fixture_test.h"

namespace tallowmere::web {
namespace {

using http::testing::MakeRequest;
using http::testing::Recorder;

constexpr std::string_view kIndex = "<!doctype html><title>Sign in</title><div id=\"app\"></div>";
// Its length of 22 bytes appears as the total in the Content-Range check below.
constexpr std::string_view kScript = "console.log('client');";
constexpr std::string_view kManifest = R"({"name":"Fernholt"})";

// The fallback test picks the manifest and the script by index, 1 and 3, so keep their places when
// adding files. The list is not sorted by path; Tree sorts its own copy.
const File kClient[] = {
    {"index.html", kIndex, "text/html; charset=utf-8", "\"i1\""},
    {"manifest.webmanifest", kManifest, "application/manifest+json", "\"m1\""},
    {"icon-192.png", "\x89PNG", "image/png", "\"p1\""},
    {"assets/index-abc123.js", kScript, "text/javascript; charset=utf-8", "\"s1\""},
    {"assets/index-def456.css", "body{}", "text/css; charset=utf-8", "\"c1\""},
};

constexpr std::string_view kNoStore = "no-store";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// The recorder is told about HEAD at the start, and Finish has to run before its fields are read.
Recorder Serve(const http::Handler& handler, const std::string& method, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
  Recorder recorder(method == "HEAD");
  http::Request req = MakeRequest(method, target, std::move(headers));
  handler(req, recorder.writer);
  recorder.Finish();
  return recorder;
}

struct PathCase {
  std::string target;
  std::string_view body;
  std::string_view content_type;
  // Empty for files outside "assets/", which carry no caching header.
  std::string_view cache_control;
};

// An unknown path gets the index page with status 200, including a hashed script of another build
// and a file name with a slash after it. Doubled slashes are merged, and "%2e%2e" counts as "..",
// so the check covers decoded paths and not just the raw text.
TEST(WebHandler, AnswersFilesAndIndexPageByPath) {
  const std::string_view html = "text/html; charset=utf-8";
  const PathCase cases[] = {
      {"/", kIndex, html, kNoStore},
      {"/index.html", kIndex, html, kNoStore},
      {"/s/4f2Qm9xLr8TzA1bC", kIndex, html, kNoStore},
      {"/join/invitation-token", kIndex, html, kNoStore},
      {"/activate?code=ABCD", kIndex, html, kNoStore},
      {"/assets/index-abc123.js", kScript, "text/javascript; charset=utf-8", kImmutable},
      {"/assets//index-abc123.js", kScript, "text/javascript; charset=utf-8", kImmutable},
      {"/assets/index-old999.js", kIndex, html, kNoStore},
      {"/manifest.webmanifest", kManifest, "application/manifest+json", ""},
      {"/icon-192.png", "\x89PNG", "image/png", ""},
      {"/assets/index-abc123.js/", kIndex, html, kNoStore},
      {"/index.html/", kIndex, html, kNoStore},
      // Climbing above the root ends inside the tree.
      {"/assets/../manifest.webmanifest", kManifest, "application/manifest+json", ""},
      {"/%2e%2e/%2e%2e/assets/index-abc123.js", kScript, "text/javascript; charset=utf-8", kImmutable},
      {"/../../etc/passwd", kIndex, html, kNoStore},
      {"/assets/..%2f..%2f..%2findex.html", kIndex, html, kNoStore},
  };
  // One handler serves all the cases, so an answer must not depend on the requests before it.
  http::Handler handler = Handler(Tree(kClient));
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.target);
    Recorder r = Serve(handler, "GET", c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.Get("Content-Type"), c.content_type);
    EXPECT_EQ(r.headers.Get("Cache-Control"), c.cache_control);
  }
}

TEST(WebHandler, FolderIsNotListed) {
  http::Handler handler = Handler(Tree(kClient));
  // The two spellings must agree: a folder is the one kind of path that gets a 404 instead of the
  // index page.
  for (std::string target : {"/assets", "/assets/"}) {
    SCOPED_TRACE(target);
    Recorder r = Serve(handler, "GET", target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("index-abc123"), std::string::npos);
    // A 404 under "assets" must not inherit the year-long caching of the files in it.
    EXPECT_FALSE(r.headers.Has("Cache-Control"));
  }
}

TEST(WebHandler, RefusesMethodsOtherThanGetAndHead) {
  http::Handler handler = Handler(Tree(kClient));
  for (std::string method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    // One page and one file, because the method is refused before the path is looked at.
    for (std::string target : {"/", "/assets/index-abc123.js"}) {
      SCOPED_TRACE(method + " " + target);
      Recorder r = Serve(handler, method, target);
      EXPECT_EQ(r.status, 405);
      EXPECT_EQ(r.body, "method not allowed\n");
      EXPECT_EQ(r.headers.Get("Allow"), "GET, HEAD");
    }
  }
}

TEST(WebHandler, HeadAnswersLikeGetWithoutBody) {
  http::Handler handler = Handler(Tree(kClient));
  for (std::string target : {"/", "/activate", "/assets/index-abc123.js"}) {
    SCOPED_TRACE(target);
    Recorder get = Serve(handler, "GET", target);
    Recorder head = Serve(handler, "HEAD", target);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // The headers must describe the body that GET would send, its length included. The pages set
    // no ETag, so for them that comparison holds with the header missing on both sides.
    for (std::string_view name : {"Content-Type", "Cache-Control", "Content-Length", "ETag"}) {
      EXPECT_EQ(head.headers.Get(name), get.headers.Get(name)) << name;
    }
  }
}

TEST(WebHandler, FilesAnswerConditionalAndRangeRequests) {
  http::Handler handler = Handler(Tree(kClient));
  Recorder full = Serve(handler, "GET", "/assets/index-abc123.js");
  EXPECT_EQ(full.headers.Get("ETag"), "\"s1\"");

  // The tag is compared with its quotes, as it is stored in File::etag.
  Recorder cached = Serve(handler, "GET", "/assets/index-abc123.js", {{"If-None-Match", "\"s1\""}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");

  // Both ends of a byte range are inclusive, so 0-6 asks for 7 bytes: "console".
  Recorder part = Serve(handler, "GET", "/assets/index-abc123.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 0-6/22");
}

TEST(WebHandler, TreeWithoutIndexPageAnswersFallbackPageEverywhere) {
  // Three ways to have no usable index: no files, files without an index page, and an index page
  // that is empty.
  const File no_index[] = {kClient[1], kClient[3]};
  const File empty_index[] = {{"index.html", "", "text/html; charset=utf-8", "\"e\""}, kClient[3]};
  const std::vector<std::pair<std::string, std::span<const File>>> trees = {
      {"no files", {}}, {"no index.html", no_index}, {"empty index.html", empty_index}};
  for (const auto& [name, files] : trees) {
    http::Handler handler = Handler(Tree(files));
    // Two of the trees do hold the script, yet its path gets the fallback page too: the index is
    // checked before any file is looked up.
    for (std::string target : {"/", "/index.html", "/assets/index-abc123.js", "/manifest.webmanifest", "/s/x"}) {
      SCOPED_TRACE(name + ": " + target);
      Recorder r = Serve(handler, "GET", target);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.headers.Get("Cache-Control"), kNoStore);
      EXPECT_NE(r.body.find("<title>Client not built</title>"), std::string::npos);
      EXPECT_NE(r.body.find("<h1>The web client has not been built</h1>"), std::string::npos);
      EXPECT_NE(r.body.find("/api/v1"), std::string::npos);
    }
    // The method check comes first, so even a tree without an index page refuses POST.
    EXPECT_EQ(Serve(handler, "POST", "/").status, 405);
  }
}

TEST(WebHandler, ServesOverTheWire) {
  // Covers what the recorder cannot: the headers and the empty HEAD body as a client receives
  // them.
  http::testing::TestServer server(Handler(Tree(kClient)));
  http::testing::Reply script = http::testing::Fetch(server.Url("/assets/index-abc123.js"));
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, kScript);
  EXPECT_EQ(script.Header("Cache-Control"), kImmutable);

  http::testing::FetchOptions head_request;
  head_request.method = "HEAD";
  http::testing::Reply head = http::testing::Fetch(server.Url("/"), head_request);
  EXPECT_EQ(head.code, CURLE_OK);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The length is that of the page, although no body was sent.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(kIndex.size()));
}

}  // namespace
}  // namespace tallowmere::web
