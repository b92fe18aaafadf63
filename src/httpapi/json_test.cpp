/*
 * Checks the JSON helpers through handlers served by the test exchange, comparing status, headers
 * and body text. Decoding cases run DecodeJSON into Body, whose defaults show which members were
 * touched, while ChunkReader drives ReadJSONValue directly to control where reads end. The
 * streaming test sends the same values through WriteJSON and JSONStream and wants identical bytes.
 */
#include "httpapi/json.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <deque>

#include "httpapi/test_exchange.h"

namespace tallowmere::httpapi {

// Serves both as an array element when decoding and as a described struct when writing. The 32-bit
// size gives the range check a narrower target than the parser's 64-bit integers.
struct Item {
  std::string name;
  int32_t size = 0;
};
BOOST_DESCRIBE_STRUCT(Item, (), (name, size))

struct Body {
  // "unset" here and "old" in note differ from what an empty string or a cleared optional would
  // give, so a test can tell a member left alone from one overwritten.
  std::string username = "unset";
  bool remember = false;
  std::optional<std::string> note = "old";
  std::vector<Item> items;
  int64_t count = 0;
  double ratio = 0;
  boost::json::value extra;
};
BOOST_DESCRIBE_STRUCT(Body, (), (username, remember, note, items, count, ratio, extra))

namespace {

using testing::Call;
using testing::Received;

// Decodes `body` through a real request and handler; `decoded` is set when
// DecodeJSON accepted it.
Received Decode(const std::string& body, std::optional<Body>& decoded) {
  http::Handler handler = [&](http::Request& req, http::ResponseWriter& w) {
    Body target;
    // The target is copied out only on success, so a refused body leaves `decoded` empty even if
    // some members were filled before the error.
    if (DecodeJSON(w, req, target)) decoded = target;
  };
  return testing::Serve(handler, Call("POST", "/api/v1/x").Body(body));
}

TEST(DecodeJSON, RefusesWhatDoesNotFitTheTarget) {
  // Some cases fail for reasons that are easy to miss. 1e3 is a whole number but parses as a
  // double, so an integer member refuses it. 3000000000 fits int64 but not int32, whose maximum is
  // 2147483647. 18446744073709551615 is the largest uint64 and parses as one, yet does not fit
  // int64. The last case has its huge number in a free-form member, which no typed conversion
  // would check.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty body", ""},
      {"only blanks", "  \n "},
      {"cut off", R"({"username":"a")"},
      {"not JSON", "username=a"},
      {"unknown key", R"({"username":"a","admin":true})"},
      {"string as number", R"({"username":5})"},
      {"text as bool", R"({"remember":"yes"})"},
      {"fraction as integer", R"({"count":1.5})"},
      {"exponent as integer", R"({"count":1e3})"},
      {"quoted integer", R"({"count":"3"})"},
      {"integer beyond int32", R"({"items":[{"name":"a","size":3000000000}]})"},
      {"integer beyond int64", R"({"count":18446744073709551615})"},
      {"unknown nested key", R"({"items":[{"nme":"a"}]})"},
      {"object as array", R"({"items":{}})"},
      {"array as object", "[]"},
      {"trailing comma", R"({"username":"a",})"},
      {"invalid UTF-8", "{\"username\":\"\xff\"}"},
      {"number beyond a double", R"({"ratio":1e400})"},
      {"negative number beyond a double", R"({"ratio":-1e400})"},
      {"number beyond a double in a free-form value",
       R"({"items":[{"name":".txt","size":12}],"extra":{"":[null,1e33333333]}})"},
  };
  for (const auto& [name, body] : cases) {
    std::optional<Body> decoded;
    Received r = Decode(body, decoded);
    EXPECT_FALSE(decoded) << name;
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/problem+json") << name;
    // The text is the same for every case: DecodeJSON does not pass on which rule the body broke.
    EXPECT_EQ(r.body,
              R"({"type":"urn:tallowmere:error:bad_request","title":"Bad Request","status":400,)"
              R"("detail":"The request body is not valid JSON for this endpoint."})"
              "\n")
        << name;
  }
}

TEST(DecodeJSON, FillsNestedMembersAndKeepsLeftOutOnes) {
  std::optional<Body> decoded;
  // -9007199254740993 is -(2^53 + 1), which a double cannot hold, so a detour through floating
  // point would change it. The whole number 2 must be accepted for the double, and the second item
  // leaves out its size to show that defaults hold inside array elements too.
  Received r = Decode(R"({"remember":true,"items":[{"name":"a","size":-3},{"name":"b"}],"count":-9007199254740993,)"
                      R"("ratio":2,"extra":{"any":[1,"x"]}})",
                      decoded);
  ASSERT_TRUE(decoded) << r.body;
  EXPECT_EQ(r.body, "") << "nothing written: the handler goes on";
  EXPECT_EQ(decoded->username, "unset");
  EXPECT_TRUE(decoded->remember);
  EXPECT_EQ(decoded->note, "old");
  ASSERT_EQ(decoded->items.size(), 2u);
  EXPECT_EQ(decoded->items[0].name, "a");
  EXPECT_EQ(decoded->items[0].size, -3);
  EXPECT_EQ(decoded->items[1].size, 0);
  EXPECT_EQ(decoded->count, -9007199254740993);
  EXPECT_EQ(decoded->ratio, 2.0);
  EXPECT_EQ(boost::json::serialize(decoded->extra), R"({"any":[1,"x"]})");
}

TEST(DecodeJSON, NullClearsOptionalsAndLeavesOtherMembers) {
  std::optional<Body> decoded;
  // All three keys are null, but only note is an optional: it loses "old", while username and
  // count keep their defaults.
  Decode(R"({"username":null,"note":null,"count":null})", decoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->username, "unset");
  EXPECT_EQ(decoded->note, std::nullopt);
  EXPECT_EQ(decoded->count, 0);
}

TEST(DecodeJSON, UsesTheFirstValueOnly) {
  // The first body goes on with a second valid object, the second with text that is no JSON at
  // all; neither may change the result or cause a refusal.
  for (const std::string body : {R"({"username":"a"} {"username":"b"})", R"({"username":"a"}trailing garbage)"}) {
    std::optional<Body> decoded;
    Received r = Decode(body, decoded);
    ASSERT_TRUE(decoded) << body << r.body;
    EXPECT_EQ(decoded->username, "a");
  }
}

// Yields its chunks in turn, then fails: nothing past them may be read.
class ChunkReader final : public Reader {
 public:
  explicit ChunkReader(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Each chunk is copied whole, so it must not be longer than the caller's buffer, which is 4096
  // bytes in ReadJSONValue. An empty chunk would return 0, which ReadJSONValue takes for the end
  // of the body.
  Result<size_t> Read(std::span<char> buffer) override {
    if (chunks_.empty()) return Fail(Error::Msg("read past the first value"));
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    std::copy(chunk.begin(), chunk.end(), buffer.begin());
    return chunk.size();
  }

 private:
  std::deque<std::string> chunks_;
};

TEST(ReadJSONValue, StopsReadingAtTheEndOfTheFirstValue) {
  // The object closes in the middle of the second chunk. The parser is done there, so a third
  // Read, which would fail, must never be made, and the rest of that chunk is dropped.
  ChunkReader body({R"({"username":)", R"("a"} {"more)"});
  Result<boost::json::value> value = ReadJSONValue(body);
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(boost::json::serialize(*value), R"({"username":"a"})");
}

TEST(ReadJSONValue, ReportsAReadFailure) {
  // The only chunk stops before the member's value, so ReadJSONValue has to read again and must
  // hand that failure back.
  ChunkReader body({R"({"username":)"});
  EXPECT_FALSE(ReadJSONValue(body));
}

TEST(WriteProblem, WritesTheProblemRecordWithTheStatusText) {
  const std::vector<std::pair<int, std::string>> titles = {
      {400, "Bad Request"}, {403, "Forbidden"},         {404, "Not Found"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {503, "Service Unavailable"},
  };
  // Only the status varies: the title must follow from it, while the code ends up at the end of
  // the type and the detail is passed through.
  for (const auto& [status, title] : titles) {
    Received r = testing::Serve(
        [status](http::Request&, http::ResponseWriter& w) { WriteProblem(w, status, "some_code", "Some detail."); },
        Call{});
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/problem+json");
    EXPECT_EQ(r.body, R"({"type":"urn:tallowmere:error:some_code","title":")" + title + R"(","status":)" +
                          std::to_string(status) + R"(,"detail":"Some detail."})" + "\n");
  }
}

TEST(WriteProblem, LeavesOutAnEmptyDetailAndAStaleLength) {
  Received r = testing::Serve(
      [](http::Request&, http::ResponseWriter& w) {
        // A length left by code that meant to send another body. WriteProblem must replace it with
        // its own body's length, and an empty detail must drop the key instead of writing an empty
        // string.
        w.Header().Set("Content-Length", "5000");
        WriteProblem(w, 404, "not_found", "");
      },
      Call{});
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.body, R"({"type":"urn:tallowmere:error:not_found","title":"Not Found","status":404})"
                    "\n");
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(r.body.size()));
}

TEST(WriteJSON, WritesDescribedStructsInMemberOrder) {
  Received r = testing::Serve(
      [](http::Request&, http::ResponseWriter& w) { WriteJSON(w, 201, Item{"report.pdf", 12}); }, Call{});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"name":"report.pdf","size":12})"
                    "\n");
}

// Writes a value through the stream, member by member.
void Stream(JSONStream& json, const boost::json::value& v) {
  // Recurses into containers, so nesting in the value becomes nested Begin and End calls, with
  // each key directly before its value as JSONStream requires.
  if (const boost::json::object* o = v.if_object()) {
    json.BeginObject();
    for (const auto& member : *o) {
      json.Key(member.key());
      Stream(json, member.value());
    }
    return json.EndObject();
  }
  if (const boost::json::array* a = v.if_array()) {
    json.BeginArray();
    for (const boost::json::value& e : *a) Stream(json, e);
    return json.EndArray();
  }
  if (const boost::json::string* s = v.if_string()) return json.Value(std::string_view(*s));
  if (const int64_t* n = v.if_int64()) return json.Value(*n);
  if (const double* x = v.if_double()) return json.Value(*x);
  if (const bool* b = v.if_bool()) return json.Value(*b);
  // Null and uint64 values end up here, as JSONStream has no overload for them; a case that holds
  // one fails instead of silently losing a value.
  FAIL() << "no such value in these cases";
}

TEST(JSONStream, WritesByteForByteWhatWriteJSONWrites) {
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  // Each byte alone at every place of an eight-byte step and of the tail.
  boost::json::array alone;
  for (int c = 0; c < 256; ++c) {
    // The text is 19 bytes long: places 0 to 15 fall into two eight-byte steps of NeedsEscape and
    // 16 to 18 into its byte-by-byte tail. Every byte value at every place makes 256 * 19 = 4864
    // strings.
    for (size_t at = 0; at < 19; ++at) {
      std::string text = "Holiday photos 2024";
      text[at] = static_cast<char>(c);
      alone.push_back(boost::json::string(text));
    }
  }
  boost::json::array many;
  // About 96,000 bytes of JSON in all, so the buffer passes 16 KiB several times and pieces must
  // join without a lost or doubled comma.
  for (int i = 0; i < 3000; ++i) many.push_back(boost::json::object{{"name", "IMG_" + std::to_string(i) + ".jpg"}, {"n", i}});
  const std::vector<std::pair<std::string, boost::json::value>> cases = {
      {"empty object", boost::json::object{}},
      {"empty array", boost::json::array{}},
      {"every byte, as value and as key", boost::json::object{{every_byte, every_byte}}},
      {"each byte alone in a text", alone},
      {"numbers", boost::json::array{0, -1, INT64_MIN, INT64_MAX, 0.1, -2.5e300, 51.5, 1.0, 5e-324}},
      {"nested and empty ones inside",
       boost::json::object{{"a", boost::json::array{boost::json::object{}, boost::json::array{}, true, false}},
                           {"b", boost::json::object{{"c", boost::json::array{boost::json::array{1}}}}},
                           {"d", ""}}},
      {"many pieces", boost::json::object{{"items", many}, {"next_cursor", "abc"}}},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    const Received whole =
        testing::Serve([&](http::Request&, http::ResponseWriter& w) { WriteJSON(w, 200, value); }, Call{});
    const Received streamed = testing::Serve(
        [&](http::Request&, http::ResponseWriter& w) {
          w.Header().Set("Content-Length", "3");  // left from elsewhere: must go
          JSONStream json(w, 200);
          Stream(json, value);
          json.Finish();
        },
        Call{});
    EXPECT_EQ(streamed.status, 200);
    EXPECT_FALSE(streamed.aborted);
    EXPECT_EQ(streamed.headers.Get("Content-Type"), "application/json");
    // Compared with == so that a failure prints the two sizes and not two bodies of many
    // kilobytes.
    EXPECT_TRUE(streamed.body == whole.body) << streamed.body.size() << " against " << whole.body.size();
  }
}

}  // namespace
}  // namespace tallowmere::httpapi
