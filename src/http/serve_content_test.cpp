/*
 * Runs ServeContent on small in-memory content and compares status, headers and body with what the
 * request's range and precondition headers call for. A table drives the single-answer cases
 * through one test body, with kModified as the time their date headers are set against. Further
 * tests take multipart bodies apart with Parts, send very long Range headers, and check media
 * types and dates. The last one uses a real connection and read counters to tell file transfers
 * from copied ones.
 */
#include "http/serve_content.h"

#include <gtest/gtest.h>

#include "http/fixture_test.h"
#include "testutil/testutil.h"

namespace tallowmere::http {
namespace {

using testing::MakeRequest;
using testing::Recorder;

const auto kModified = std::chrono::system_clock::from_time_t(1714564800);  // 2024-05-01 12:00:00 UTC
// HTTP dates count whole seconds, so kEarlier and kLater, one second either side of kModified, are
// the nearest times that can compare as different.
constexpr const char* kModifiedText = "Wed, 01 May 2024 12:00:00 GMT";
constexpr const char* kEarlier = "Wed, 01 May 2024 11:59:59 GMT";
constexpr const char* kLater = "Wed, 01 May 2024 12:00:01 GMT";

// One request and the answer it must get. A row expecting 200 or 206 to anything but HEAD needs a
// non-null body, since the expected Content-Length is measured from it.
struct ContentCase {
  const char* name;
  const char* method;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  const char* body;           // nullptr: not checked
  const char* content_range;  // "" when absent
};

class ServeContentTest : public ::testing::TestWithParam<ContentCase> {};

TEST_P(ServeContentTest, AnswersAsRfc9110Orders) {
  const ContentCase& c = GetParam();
  Request req = MakeRequest(c.method, "/f", c.headers);
  Recorder rec(std::string_view(c.method) == "HEAD");
  testing::MemoryContent content("0123456789");
  ServeContent(req, rec.writer, "notes.txt", kModified, content, "\"v1\"");
  rec.Finish();
  EXPECT_EQ(rec.status, c.status);
  if (c.body) {
    EXPECT_EQ(rec.body, c.body);
  }
  EXPECT_EQ(rec.headers.Get("Content-Range"), c.content_range);
  if (c.status == 200 || c.status == 206) {
    EXPECT_EQ(rec.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec.headers.Get("Accept-Ranges"), "bytes");
    // HEAD announces the length it does not send.
    size_t length = std::string_view(c.method) == "HEAD" ? 10 : std::string_view(c.body).size();
    // For "bytes=2-5" this is 4, the length of the part, not the 10 bytes of the whole.
    EXPECT_EQ(rec.headers.Get("Content-Length"), std::to_string(length));
  }
  if (c.status == 304) {
    EXPECT_FALSE(rec.headers.Has("Content-Type"));
    EXPECT_FALSE(rec.headers.Has("Last-Modified"));  // the ETag says it all
    EXPECT_EQ(rec.headers.Get("ETag"), "\"v1\"");
  }
  if (c.status != 304) {
    EXPECT_EQ(rec.headers.Get("Last-Modified"), kModifiedText);
  }
}

// Ranges include both ends, so "bytes=2-5" is four bytes, and a suffix counts from the end: "-3"
// of ten bytes starts at 7. An end past the content is cut to 9, but a start past it gives 416.
// Three "0-" ranges ask for 30 bytes of ten and get the whole instead. An If-Range that does not
// match drops the range and gives 200.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServeContentTest,
    ::testing::Values(
        ContentCase{"whole", "GET", {}, 200, "0123456789", ""},
        ContentCase{"head", "HEAD", {}, 200, "", ""},
        ContentCase{"range", "GET", {{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/10"},
        ContentCase{"suffix", "GET", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
        ContentCase{"open end", "GET", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
        ContentCase{"end past size", "GET", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
        ContentCase{"past the end", "GET", {{"Range", "bytes=20-30"}}, 416, nullptr, "bytes */10"},
        ContentCase{"empty suffix", "GET", {{"Range", "bytes=-0"}}, 416, nullptr, "bytes */10"},
        ContentCase{"not numbers", "GET", {{"Range", "bytes=a-b"}}, 416, nullptr, ""},
        ContentCase{"other unit", "GET", {{"Range", "items=1-2"}}, 416, nullptr, ""},
        ContentCase{"overlapping past size", "GET", {{"Range", "bytes=0-,0-,0-"}}, 200, "0123456789", ""},
        ContentCase{"none-match equal", "GET", {{"If-None-Match", "\"v1\""}}, 304, "", ""},
        ContentCase{"none-match weak", "GET", {{"If-None-Match", "\"x\", W/\"v1\""}}, 304, "", ""},
        ContentCase{"none-match star", "GET", {{"If-None-Match", "*"}}, 304, "", ""},
        ContentCase{"none-match other", "GET", {{"If-None-Match", "\"other\""}}, 200, "0123456789", ""},
        ContentCase{"none-match on POST", "POST", {{"If-None-Match", "\"v1\""}}, 412, nullptr, ""},
        ContentCase{"match other", "GET", {{"If-Match", "\"other\""}}, 412, nullptr, ""},
        ContentCase{"match weak is no strong match", "GET", {{"If-Match", "W/\"v1\""}}, 412, nullptr, ""},
        ContentCase{"match equal", "GET", {{"If-Match", "\"v1\""}}, 200, "0123456789", ""},
        ContentCase{"unmodified since earlier", "GET", {{"If-Unmodified-Since", kEarlier}}, 412, nullptr, ""},
        ContentCase{"unmodified since same", "GET", {{"If-Unmodified-Since", kModifiedText}}, 200, "0123456789", ""},
        ContentCase{"modified since same", "GET", {{"If-Modified-Since", kModifiedText}}, 304, "", ""},
        ContentCase{"modified since later", "GET", {{"If-Modified-Since", kLater}}, 304, "", ""},
        ContentCase{"modified since earlier", "GET", {{"If-Modified-Since", kEarlier}}, 200, "0123456789", ""},
        ContentCase{"modified since bad date", "GET", {{"If-Modified-Since", "yesterday"}}, 200, "0123456789", ""},
        // If-Match decides before If-Unmodified-Since, If-None-Match before If-Modified-Since.
        ContentCase{"match wins over unmodified",
                    "GET",
                    {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", kEarlier}},
                    200,
                    "0123456789",
                    ""},
        ContentCase{"none-match wins over modified",
                    "GET",
                    {{"If-None-Match", "\"other\""}, {"If-Modified-Since", kModifiedText}},
                    200,
                    "0123456789",
                    ""},
        ContentCase{"failed match wins over none-match",
                    "GET",
                    {{"If-Match", "\"other\""}, {"If-None-Match", "\"v1\""}},
                    412,
                    nullptr,
                    ""},
        ContentCase{"if-range etag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, 206, "01", "bytes 0-1/10"},
        ContentCase{"if-range stale etag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v0\""}}, 200, "0123456789", ""},
        ContentCase{"if-range date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kModifiedText}}, 206, "01",
                    "bytes 0-1/10"},
        ContentCase{"if-range other date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kEarlier}}, 200, "0123456789",
                    ""}),
    [](const ::testing::TestParamInfo<ContentCase>& info) {
      // GoogleTest wants only letters, digits and underscores here, and unique names, so "open
      // end" becomes "open_end" and two rows must not differ in punctuation alone.
      std::string name = info.param.name;
      for (char& ch : name) {
        // isalnum is undefined for negative values, which a plain char can hold.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// Splits a multipart/byteranges body into (Content-Range, data) parts.
std::vector<std::pair<std::string, std::string>> Parts(const std::string& body, const std::string& boundary) {
  // Expects every part to be followed by another delimiter, the last one by the closing form with
  // two more dashes. The data itself must not contain the delimiter.
  std::vector<std::pair<std::string, std::string>> parts;
  std::string delimiter = "--" + boundary;
  size_t pos = body.find(delimiter);
  while (pos != std::string::npos && body.compare(pos + delimiter.size(), 2, "--") != 0) {
    size_t headers_end = body.find("\r\n\r\n", pos);
    size_t range = body.find("Content-Range: ", pos);
    // "Content-Range: " is 15 characters long; the value runs from there to the end of its line.
    std::string content_range = body.substr(range + 15, body.find("\r\n", range) - range - 15);
    // The line break before a delimiter belongs to the delimiter and not to the data, so the data
    // ends here and the 2 below steps over the break to the dashes.
    size_t next = body.find("\r\n" + delimiter, headers_end);
    parts.emplace_back(content_range, body.substr(headers_end + 4, next - headers_end - 4));
    pos = next + 2;
  }
  return parts;
}

TEST(ServeContentMultipart, SeveralRangesComeAsByteranges) {
  Request req = MakeRequest("GET", "/f", {{"Range", "bytes=0-1, 4-5,-2"}});
  Recorder rec;
  testing::MemoryContent content("0123456789");
  ServeContent(req, rec.writer, "data.bin", kModified, content, "");
  rec.Finish();
  EXPECT_EQ(rec.status, 206);
  std::string type(rec.headers.Get("Content-Type"));
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  EXPECT_EQ(rec.headers.Get("Content-Length"), std::to_string(rec.body.size()));
  auto parts = Parts(rec.body, type.substr(type.find('=') + 1));
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(parts, (std::vector<P>{P{"bytes 0-1/10", "01"}, P{"bytes 4-5/10", "45"}, P{"bytes 8-9/10", "89"}}));
  EXPECT_NE(rec.body.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
}

TEST(ServeContentMultipart, AbsurdRangeHeadersCostBoundedWork) {
  std::string many = "bytes=";
  for (int i = 0; i < 5000; ++i) many += "0-0,";
  Request overlapping = MakeRequest("GET", "/f", {{"Range", many}});
  Recorder whole;
  testing::MemoryContent small("0123456789");
  ServeContent(overlapping, whole.writer, "a.bin", kModified, small, "");
  whole.Finish();
  EXPECT_EQ(whole.status, 200);  // 5000 bytes asked of a 10-byte file: ignored
  EXPECT_EQ(whole.body, "0123456789");

  std::string spread = "bytes=";
  // Single bytes at 0, 10 and so on up to 19990 add up to 2000, far less than the 100000 held, so
  // this header is honoured where the one above was not. The empty element after its last comma
  // must not spoil it.
  for (int i = 0; i < 2000; ++i) spread += std::to_string(i * 10) + "-" + std::to_string(i * 10) + ",";
  Request disjoint = MakeRequest("GET", "/f", {{"Range", spread}});
  Recorder parts;
  testing::MemoryContent large(std::string(100000, 'q'));
  ServeContent(disjoint, parts.writer, "a.bin", kModified, large, "");
  parts.Finish();
  EXPECT_EQ(parts.status, 206);
  EXPECT_EQ(parts.headers.Get("Content-Length"), std::to_string(parts.body.size()));
}

TEST(ServeContentMultipart, EmptyContentIgnoresTheRange) {
  // Empty content can satisfy no byte range, yet the answer is a plain 200 rather than 416. The
  // default time_point is the epoch, which leaves Last-Modified out.
  Request req = MakeRequest("GET", "/f", {{"Range", "bytes=0-5"}});
  Recorder rec;
  testing::MemoryContent empty("");
  ServeContent(req, rec.writer, "e.txt", std::chrono::system_clock::time_point(), empty, "");
  rec.Finish();
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.headers.Get("Content-Length"), "0");
  EXPECT_FALSE(rec.headers.Has("Last-Modified"));
}

TEST(ServeContentTypes, HandlerTypeWinsOverTheExtension) {
  Request req = MakeRequest("GET", "/f");
  Recorder rec;
  rec.writer.Header().Set("Content-Type", "image/x-custom");
  testing::MemoryContent content("x");
  ServeContent(req, rec.writer, "photo.JPG", kModified, content, "");
  rec.Finish();
  EXPECT_EQ(rec.headers.Get("Content-Type"), "image/x-custom");
  // Extensions match in either case, and a dot in a directory name gives the file no type.
  EXPECT_EQ(TypeByExtension("photo.JPG"), "image/jpeg");
  EXPECT_EQ(TypeByExtension("archive.tar.unknown"), "");
  EXPECT_EQ(TypeByExtension("dir.d/noext"), "");
}

TEST(HttpDateTest, ParsesTheThreeFormsAndFormatsOne) {
  // The RFC 850 form has a two-digit year, and 24 must come out as 2024. The asctime form pads a
  // one-digit day with a second space and names no zone.
  for (const char* text : {"Wed, 01 May 2024 12:00:00 GMT", "Wednesday, 01-May-24 12:00:00 GMT",
                           "Wed May  1 12:00:00 2024"}) {
    auto t = ParseHttpDate(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(*t, kModified) << text;
  }
  for (const char* bad : {"", "Wed, 01 Foo 2024 12:00:00 GMT", "Wed, 01 May 2024 12:00:00 UTC", "1714564800"}) {
    EXPECT_FALSE(ParseHttpDate(bad).has_value()) << bad;
  }
  // Fractions are cut, not rounded: 12:00:00.9 stays 12:00:00.
  EXPECT_EQ(FormatHttpDate(kModified + std::chrono::milliseconds(900)), kModifiedText);
  // 2000 is a leap year but 2100 is not, so 1 March 2100 comes right after 28 February. For -1 the
  // day has to round down to the one before the epoch, leaving 86399 seconds, which is 23:59:59.
  const struct {
    int64_t unix_seconds;
    const char* text;
  } kFormatted[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},           {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1735689599, "Tue, 31 Dec 2024 23:59:59 GMT"},  {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
  };
  for (const auto& c : kFormatted) {
    EXPECT_EQ(FormatHttpDate(std::chrono::system_clock::from_time_t(c.unix_seconds)), c.text) << c.unix_seconds;
  }
}

// Through a real connection: files go out by sendfile on plain HTTP/1.1,
// whole or in ranges, and come back intact.
TEST(ServeContentServer, FileContentIsSentWithoutReadingItThroughTheProcess) {
  testutil::TempDir dir;
  std::string data;
  // The shift binds before the comparison, so this makes 5 MiB. 7919 leaves 15 when divided by 26,
  // so the letters run a, p, e and on through all 26, and a slightly wrong offset shows. The
  // 64-bit index keeps the product from overflowing.
  for (int64_t i = 0; i < 5 << 20; ++i) data += static_cast<char>('a' + (i * 7919) % 26);
  testutil::WriteFile(dir / "big.bin", data);
  testing::FileContent file((dir / "big.bin").string());
  testing::MemoryContent memory(data);
  // The handler refers to file and memory, which are declared first and so outlive the server.
  testing::TestServer server([&](Request& r, ResponseWriter& w) {
    ReaderAt& content = r.Path() == "/file" ? static_cast<ReaderAt&>(file) : memory;
    ServeContent(r, w, "big.bin", kModified, content, "\"e\"");
  });
  testing::Reply whole = testing::Fetch(server.Url("/file"));
  EXPECT_EQ(whole.status, 200);
  // A plain truth check, since EXPECT_EQ would print megabytes on a mismatch.
  EXPECT_TRUE(whole.body == data);
  EXPECT_EQ(file.reads.load(), 0);

  testing::FetchOptions ranged;
  ranged.headers = {"Range: bytes=1000000-3999999"};
  testing::Reply part = testing::Fetch(server.Url("/file"), ranged);
  EXPECT_EQ(part.status, 206);
  // Both ends are included: 3999999 - 1000000 + 1 is 3000000 bytes.
  EXPECT_TRUE(part.body == data.substr(1000000, 3000000));
  EXPECT_EQ(file.reads.load(), 0);

  testing::FetchOptions several;
  several.headers = {"Range: bytes=0-99999,4000000-4199999"};
  testing::Reply multi = testing::Fetch(server.Url("/file"), several);
  EXPECT_EQ(multi.status, 206);
  std::string type = multi.Header("Content-Type");
  auto parts = Parts(multi.body, type.substr(type.find('=') + 1));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(parts[0].second == data.substr(0, 100000));
  EXPECT_TRUE(parts[1].second == data.substr(4000000, 200000));
  EXPECT_EQ(file.reads.load(), 0);

  // The same data through the same handler, but content in memory has to be read, so here the
  // counter must move.
  testing::Reply copied = testing::Fetch(server.Url("/memory"));
  EXPECT_TRUE(copied.body == data);
  EXPECT_GT(memory.reads, 0);
}

}  // namespace
}  // namespace tallowmere::http
