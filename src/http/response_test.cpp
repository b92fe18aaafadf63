/*
 * Tests the response and request sides a handler works with. Response tests write through a
 * ResponseState, call Finish and then compare the status, headers and body that the Recorder
 * holds. The others call AppendField directly, store typed values in a Request, or feed
 * Request::New good and bad targets.
 */
#include <gtest/gtest.h>

#include "http/fixture_test.h"
#include "http/json_response.h"

namespace tallowmere::http {
namespace {

using testing::MakeRequest;
using testing::Recorder;

TEST(ResponseStateTest, StatusIsDecidedOnceAndHeadersAreTakenThen) {
  std::vector<std::string> logs;
  Recorder rec;
  // The log function gathers the messages in `logs`, so that the test can see the second
  // WriteHeader being reported.
  ResponseState w(rec, false, [&](std::string_view m) { logs.emplace_back(m); });
  EXPECT_FALSE(w.HeaderWritten());
  w.Header().Set("X-Before", "1");
  w.WriteHeader(201);
  EXPECT_TRUE(w.HeaderWritten());
  w.Header().Set("X-After", "1");  // too late
  w.WriteHeader(500);
  ASSERT_TRUE(w.Write("body"));
  w.Finish();
  EXPECT_EQ(rec.status, 201);
  EXPECT_TRUE(rec.headers.Has("X-Before"));
  EXPECT_FALSE(rec.headers.Has("X-After"));
  // The length was not known at WriteHeader: it is the four bytes of "body", added later although
  // the handler's own headers were already taken.
  EXPECT_EQ(rec.headers.Get("Content-Length"), "4");
  EXPECT_EQ(logs, std::vector<std::string>{"http: superfluous WriteHeader call"});
}

// A value cannot end its line and start a field or a body of its own.
TEST(AppendFieldTest, LineBreaksAndNulsInAValueBecomeSpaces) {
  struct Case {
    std::string_view value;
    std::string_view line;
  };
  using namespace std::string_view_literals;
  // The nul case needs the sv suffix: a plain literal would be measured up to its first nul and
  // lose "inside".
  const Case cases[] = {
      {"plain", "X-Test: plain\r\n"},
      {"", "X-Test: \r\n"},
      {"a\r\nSet-Cookie: x=1", "X-Test: a  Set-Cookie: x=1\r\n"},
      {"\nlead", "X-Test:  lead\r\n"},
      {"nul\0inside"sv, "X-Test: nul inside\r\n"},
      {"trail\r", "X-Test: trail \r\n"},
  };
  for (const Case& c : cases) {
    std::string out = "HTTP/1.1 200 OK\r\n";
    AppendField(out, "X-Test", c.value);
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\n" + std::string(c.line)) << c.value;
  }
}

TEST(ResponseStateTest, FirstWriteImpliesOk) {
  Recorder rec;
  ASSERT_TRUE(rec.writer.Write("x"));
  EXPECT_TRUE(rec.writer.HeaderWritten());
  rec.Finish();
  EXPECT_EQ(rec.status, 200);
  EXPECT_TRUE(rec.ended);
  EXPECT_FALSE(rec.aborted);
}

const Key<std::string> kRequestId{"request id"};
const Key<int> kPrincipal{"principal"};

// Written in pieces: the text is whole, once, with its one newline, at
// every size around a piece's edge.
TEST(WriteJSONTest, AnyLengthArrivesWholeWithOneNewline) {
  // Two quotes and a newline add 3 bytes: 16 * 1024 - 4 gives 16383 bytes, 16 * 1024 - 3 gives
  // exactly 16384, and 16 * 1024 goes past it.
  for (size_t length : {size_t{0}, size_t{16 * 1024 - 4}, size_t{16 * 1024 - 3}, size_t{16 * 1024}, size_t{200'000}}) {
    SCOPED_TRACE(length);
    Recorder rec;
    const boost::json::value value(std::string(length, 'x'));
    WriteJSON(rec.writer, 200, value);
    rec.Finish();
    EXPECT_EQ(rec.status, 200);
    EXPECT_EQ(rec.headers.Get("Content-Type"), "application/json");
    // Compared inside EXPECT_TRUE so that a failure prints the size and not up to 200,000
    // characters.
    EXPECT_TRUE(rec.body == "\"" + std::string(length, 'x') + "\"\n") << rec.body.size();
  }
}

TEST(RequestTest, TypedValuesAreKeptPerKey) {
  Request r = MakeRequest("GET", "/");
  EXPECT_EQ(r.Get(kRequestId), nullptr);
  r.Set(kRequestId, std::string("abc"));
  r.Set(kPrincipal, 42);
  r.Set(kPrincipal, 43);
  ASSERT_NE(r.Get(kRequestId), nullptr);
  EXPECT_EQ(*r.Get(kRequestId), "abc");
  EXPECT_EQ(*r.Get(kPrincipal), 43);
}

TEST(RequestTest, TargetsParseOrFail) {
  auto absolute = Request::New("GET", "http://example.com:8080/a%20b?x=1&y=%zz&&z=3");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->Host(), "example.com:8080");
  EXPECT_EQ(absolute->Path(), "/a b");
  EXPECT_EQ(absolute->RawQuery(), "x=1&y=%zz&&z=3");
  EXPECT_EQ(absolute->Query("x"), "1");
  EXPECT_EQ(absolute->Query("y"), std::nullopt);  // a bad escape drops only its pair
  EXPECT_EQ(absolute->Query("z"), "3");
  // In order: empty, no leading slash, a space, a cut-off escape, and an absolute form with an
  // empty host.
  for (const char* bad : {"", "relative", "/a b", "/%4", "http:///x"}) {
    EXPECT_FALSE(Request::New("GET", bad)) << bad;
  }
  EXPECT_FALSE(Request::New("G ET", "/"));
}

}  // namespace
}  // namespace tallowmere::http
