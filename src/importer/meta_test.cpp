/*
 * Checks sidecar parsing, Apple date and CSV parsing, sidecar matching and rune truncation, mostly
 * with tables of inputs and expected results. Small readers defined here feed the parsers from
 * memory, count the bytes taken, fail at the end or generate a huge CSV on the fly, so that limits
 * and errors can be tested. The local-zone test starts this same program again under another TZ.
 * The matching index is also compared, on random names, with a plain search over every key.
 */
#include "importer/meta.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "importer/rules.h"
#include "kernel/text.h"
#include "testutil/testutil.h"

namespace tallowmere::importer {
namespace {

// Being a plain function, it can be handed to optional::transform, which leaves an absent
// expectation absent.
db::Instant At(std::string_view text) { return db::ParseTime(text); }

// Serves a text and counts what was read of it; with `fail_at_end`, a read
// after the text fails instead of ending the stream.
class CountingReader final : public Reader {
 public:
  explicit CountingReader(std::string data, bool fail_at_end = false)
      : data_(std::move(data)), fail_at_end_(fail_at_end) {}
  Result<size_t> Read(std::span<char> buffer) override {
    // The failure comes only after every byte has been served, so a parser sees the whole text
    // first and then an error in place of the zero that marks a normal end.
    if (fail_at_end_ && pos_ == data_.size()) return Fail(Error::Msg("disk on fire"));
    size_t n = std::min(buffer.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  bool fail_at_end_;
  size_t pos_ = 0;
};

std::optional<photoMeta> Sidecar(std::string json) {
  StringReader reader(std::move(json));
  return parseSidecar(reader);
}

// The spaces go in after the opening brace, so the closing brace is the last byte and the document
// is complete only when all `size` bytes are read. `size` must not be less than the text's length,
// or the subtraction wraps.
std::string Padded(std::string json, size_t size) {
  json.insert(1, std::string(size - json.size(), ' '));
  return json;
}

TEST(ParseSidecar, TimeAndPlace) {
  const std::string taken = R"("photoTakenTime": {"timestamp": "1546300800", "formatted": "Jan 1, 2019"})";
  struct Case {
    std::string json;
    // False means parseSidecar returns nothing at all. True without `taken` means a result whose
    // time is unset, as for the timestamps "0" and "12x".
    bool usable;
    std::optional<std::string_view> taken{};
    std::optional<std::pair<double, double>> place{};
  };
  // The first rows show the choice of place: 0,0 in geoData gives way to geoDataExif, while 52.5,0
  // counts as a place because one coordinate is not zero, and -0.0 equals zero. 253402300799 is
  // the last second accepted; one more leaves the time unset. A wrong type in either place rejects
  // the sidecar even when its time is good. The two padded rows end exactly at the byte limit and
  // one byte past it.
  const std::vector<Case> cases = {
      {"{" + taken + R"(, "geoData": {"latitude": 0, "longitude": 0}, "geoDataExif": {"latitude": 48.1, "longitude": 11.5}})",
       true, "2019-01-01T00:00:00Z", std::pair{48.1, 11.5}},
      {"{" + taken + R"(, "geoData": {"latitude": 52.5, "longitude": 0}, "geoDataExif": {"latitude": 1, "longitude": 2}})",
       true, "2019-01-01T00:00:00Z", std::pair{52.5, 0.0}},
      {"{" + taken + R"(, "geoData": {"latitude": 0.0, "longitude": -0.0}})", true, "2019-01-01T00:00:00Z"},
      {"{" + taken + R"(, "geoData": null, "geoDataExif": {"latitude": 3, "longitude": 4}, "other": [1, 2]})", true,
       "2019-01-01T00:00:00Z", std::pair{3.0, 4.0}},
      {R"({"photoTakenTime": {"timestamp": "0"}})", true},
      {R"({"photoTakenTime": {"timestamp": "-5"}})", true},
      {R"({"photoTakenTime": {"timestamp": "+1546300800"}})", true, "2019-01-01T00:00:00Z"},
      {R"({"photoTakenTime": {"timestamp": "253402300799"}})", true, "9999-12-31T23:59:59Z"},
      {R"({"photoTakenTime": {"timestamp": "253402300800"}})", true},
      {R"({"photoTakenTime": {"timestamp": "123456789012345678901234567890"}})", true},
      {R"({"photoTakenTime": {"timestamp": "12x"}})", true},
      {R"({"photoTakenTime": {"timestamp": " 12"}})", true},
      {R"({"photoTakenTime": {"timestamp": "++12"}})", true},
      {R"({"photoTakenTime": {"timestamp": ""}, "geoData": {"latitude": 1, "longitude": 2}})", false},
      {R"({"geoData": {"latitude": 1, "longitude": 2}})", false},
      {R"({"photoTakenTime": null})", false},
      {R"({"photoTakenTime": {"timestamp": 1546300800}})", false},
      {R"({"photoTakenTime": "1546300800"})", false},
      {"{" + taken + R"(, "geoData": "here"})", false},
      {"{" + taken + R"(, "geoDataExif": {"latitude": "48.1", "longitude": 11.5}})", false},
      {"[" + std::string(R"({"photoTakenTime": {"timestamp": "1"}})") + "]", false},
      {"{" + taken + R"(})" + " trailing bytes {", true, "2019-01-01T00:00:00Z"},
      {"{" + taken, false},
      {"", false},
      {"\xEF\xBB\xBF{" + taken + "}", false},
      {std::string(40, '[') + std::string(40, ']'), false},
      {Padded("{" + taken + "}", kMaxSidecarBytes), true, "2019-01-01T00:00:00Z"},
      {Padded("{" + taken + "}", kMaxSidecarBytes + 1), false},
  };
  for (const Case& c : cases) {
    std::optional<photoMeta> got = Sidecar(c.json);
    // Only the first 120 bytes go into the label, because the padded cases are about a megabyte
    // long.
    std::string label = Quote(c.json.substr(0, 120));
    // Asserted rather than expected: the lines below depend on both sides agreeing that there is a
    // result.
    ASSERT_EQ(got.has_value(), c.usable) << label;
    if (!got) continue;
    EXPECT_EQ(got->taken, c.taken.transform(At)) << label;
    ASSERT_EQ(got->lat.has_value(), c.place.has_value()) << label;
    EXPECT_EQ(got->lon.has_value(), c.place.has_value()) << label;
    if (c.place) {
      EXPECT_EQ(std::pair(*got->lat, *got->lon), *c.place) << label;
    }
  }
}

// The timestamp string is about 3 MiB of digits and does not close within the limit. The parser
// must therefore give up with an incomplete value, and the count shows that it did not read on to
// look for the end.
TEST(ParseSidecar, ReadsNoFurtherThanTheLimit) {
  CountingReader reader(R"({"photoTakenTime": {"timestamp": ")" + std::string(3 << 20, '1') + R"("}})");
  EXPECT_FALSE(parseSidecar(reader).has_value());
  EXPECT_LE(reader.consumed(), kMaxSidecarBytes);
}

TEST(ParseAppleDate, Layouts) {
  struct Case {
    std::string text;
    std::optional<std::string_view> want;
  };
  // An offset is subtracted to reach UTC: 4:07 PM at GMT+2 is 14:07, and at GMT-10 it is 02:07 on
  // the next day. PDT and WITAT are accepted but shift nothing. The year range holds both as
  // written and in UTC: 1970-12-31T23:30-01:00 is already 1971 in UTC and still refused, while
  // 12:30 AM on January 1, 1971 at GMT+2 falls back into 1970 and is refused too. At the top,
  // 23:00-05:00 on the last day of 9999 would pass into the year 10000.
  const std::vector<Case> cases = {
      {"Saturday  March 2,2019  4:07 PM GMT", "2019-03-02T16:07:00Z"},
      {"2019-03-02 16:07:00", "2019-03-02T16:07:00Z"},
      {"  Saturday March 2, 2019 4:07 PM GMT\t", "2019-03-02T16:07:00Z"},
      {"Saturday, March 2, 2019 4:07 PM GMT", "2019-03-02T16:07:00Z"},
      {"Saturday March 2,2019 16:07 GMT", "2019-03-02T16:07:00Z"},
      {"Saturday March 2,2019 4:07\u202FPM UTC", "2019-03-02T16:07:00Z"},
      {"saturday MARCH 2,2019 4:07 PM GMT", "2019-03-02T16:07:00Z"},
      {"Monday March 2,2019 4:07 PM GMT", "2019-03-02T16:07:00Z"},  // the weekday need not fit
      {"Saturday March 2,2019 4:07 PM GMT+2", "2019-03-02T14:07:00Z"},
      {"Saturday March 2,2019 4:07 PM GMT-10", "2019-03-03T02:07:00Z"},
      {"Saturday March 2,2019 4:07 PM PDT", "2019-03-02T16:07:00Z"},
      {"Saturday March 2,2019 4:07 PM WITAT", "2019-03-02T16:07:00Z"},
      {"Saturday March 2,2019 12:07 AM GMT", "2019-03-02T00:07:00Z"},
      {"Saturday March 2,2019 12:07 PM GMT", "2019-03-02T12:07:00Z"},
      {"Saturday March 12,2019 04:07 PM GMT", "2019-03-12T16:07:00Z"},
      {"2019-03-02T16:07:00Z", "2019-03-02T16:07:00Z"},
      {"2019-03-02T18:07:00.25+02:00", "2019-03-02T16:07:00.25Z"},
      {"Friday January 1,1971 12:00 AM GMT", "1971-01-01T00:00:00Z"},
      {"9999-12-31 23:59:59", "9999-12-31T23:59:59Z"},
      {"Thursday January 1,1970 4:07 PM GMT", std::nullopt},
      {"1970-12-31 23:59:59", std::nullopt},
      {"1970-12-31T23:30:00-01:00", std::nullopt},
      {"Friday January 1,1971 12:30 AM GMT+2", std::nullopt},
      {"9999-12-31T23:00:00-05:00", std::nullopt},
      {"Saturday March 2,2019 4:07 PM GMT+24", std::nullopt},
      {"Saturday March 2,2019 4:07 PM GMT+", std::nullopt},
      {"Saturday March 2,2019 4:07 PM GMTX", std::nullopt},
      {"Saturday March 2,2019 4:07 PM Gmt", std::nullopt},
      {"Saturday March 2,2019 4:07 PM ABCDEF", std::nullopt},
      {"Saturday March 2,2019 4:07 PM", std::nullopt},
      {"Saturday March 2,2019 4:07 pm GMT", std::nullopt},
      {"Saturday March 2,2019 13:07 PM GMT", std::nullopt},
      {"Saturday March 2,2019 0:07 AM GMT", std::nullopt},
      {"Saturday March 2,2019 4:7 PM GMT", std::nullopt},
      {"Saturday March 2,2019 4:60 PM GMT", std::nullopt},
      {"Saturday March 2,2019 4:07 GMT", std::nullopt},
      {"Saturday March 2,2019 24:00 GMT", std::nullopt},
      {"Saturday February 30,2019 4:07 PM GMT", std::nullopt},
      {"Saturday Mar 2,2019 4:07 PM GMT", std::nullopt},
      {"Sat March 2,2019 4:07 PM GMT", std::nullopt},
      {"Saturday March 2,19 4:07 PM GMT", std::nullopt},
      {"Saturday March 2 ,2019 4:07 PM GMT", std::nullopt},
      {"2019-03-02 16:07", std::nullopt},
      {"2019-03-02 16:07:00 GMT", std::nullopt},
      {"2019-03-02T16:07:00", std::nullopt},
      {"Saturday March 2,2019 4:07 PM GMT\xff", std::nullopt},
      {"\xff", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseAppleDate(c.text), c.want.transform(At)) << Quote(c.text);
}

// Abbreviations of the local zone read with its offset at that instant. The
// zone comes from TZ, which only a fresh process may set: the test runs
// itself again with TZ=Europe/Berlin.
TEST(ParseAppleDate, LocalZoneAbbreviations) {
  constexpr std::string_view kZone = "Europe/Berlin";
  // This condition separates the two runs. The child finds TZ already set to the zone and goes on
  // to the cases, so it starts no further process. A run begun with that TZ does the same
  // directly.
  if (const char* tz = std::getenv("TZ"); tz == nullptr || tz != kZone) {
    if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) {
      // A missing zone database skips the test, unless the environment demands that all tests run;
      // then it is a failure.
      if (testutil::RequireAll()) FAIL() << "the time-zone database is required";
      GTEST_SKIP() << "no time-zone database";
    }
    // /proc/self/exe names the running binary on Linux, whatever the working directory. The filter
    // must spell this test's own name, or the child would run something else or nothing and could
    // still exit with 0.
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=ParseAppleDate.LocalZoneAbbreviations"};
    // args and env are named variables because the pointer arrays given to posix_spawn refer to
    // their strings.
    std::vector<std::string> env = testutil::ChildEnvironment({"TZ=" + std::string(kZone)});
    pid_t pid = 0;
    // posix_spawn returns its error number directly, so zero is the success value to compare with.
    ASSERT_EQ(posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, testutil::CStrings(args).data(),
                          testutil::CStrings(env).data()),
              0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; a child
    // killed by a signal fails here as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run under " << kZone << " failed";
    // The parent stops here, because its own zone would give other results for the cases below.
    return;
  }
  struct Case {
    std::string_view text, want;
  };
  // The abbreviation only shows that the local zone is meant; the offset is the one in force on
  // that date. "CET" in July is thus read at +2, giving 14:07, and "CEST" in March at +1, giving
  // 15:07. EST does not belong to this zone and shifts nothing, and a text without a zone stays in
  // UTC.
  const std::vector<Case> cases = {
      {"Saturday March 2,2019 4:07 PM CET", "2019-03-02T15:07:00Z"},
      {"Tuesday July 2,2019 4:07 PM CET", "2019-07-02T14:07:00Z"},
      {"Tuesday July 2,2019 4:07 PM CEST", "2019-07-02T14:07:00Z"},
      {"Saturday March 2,2019 4:07 PM CEST", "2019-03-02T15:07:00Z"},
      {"Saturday March 2,2019 16:07 CET", "2019-03-02T15:07:00Z"},
      {"Saturday March 2,2019 4:07 PM EST", "2019-03-02T16:07:00Z"},
      {"Saturday March 2,2019 4:07 PM GMT", "2019-03-02T16:07:00Z"},
      {"2019-07-02 16:07:00", "2019-07-02T16:07:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseAppleDate(c.text), At(c.want)) << c.text;
}

// The map is taken by value and handed back, so a test can start from entries that are already
// there, as the entry limit test does.
AppleDates PhotoDetails(std::string csv, AppleDates dates = {}) {
  StringReader reader(std::move(csv));
  parsePhotoDetails(reader, dates);
  return dates;
}

// An ordered map of texts makes a failed comparison readable. An entry without a time shows up as
// "none" and so cannot slip through unnoticed.
std::map<std::string, std::string> Dated(const AppleDates& dates) {
  std::map<std::string, std::string> out;
  for (const auto& [name, meta] : dates) out[name] = meta.taken ? db::FormatTime(*meta.taken) : "none";
  return out;
}

TEST(ParsePhotoDetails, ExportFixture) {
  testutil::TempDir dir;
  // The byte order mark is a literal of its own because a hex escape takes in every hex digit that
  // follows, and "fileChecksum" begins with one. The header names carry spaces and a tab that must
  // be trimmed. The third row has no readable date and adds nothing; the fourth has fewer fields
  // than the header but still reaches the date column.
  testutil::WriteFile(dir / "Photo Details.csv",
                      "\xEF\xBB\xBF" "fileChecksum, imgName ,importDate,\toriginalCreationDate ,favorite\r\n"
                      "abc,IMG_0001.HEIC,\"Monday March 4,2019 9:00 AM GMT\",\"Saturday March 2,2019 4:07 PM GMT\",no\r\n"
                      "abd,IMG_0002.JPG,x,\"Sunday March 3,2019  11:30 AM GMT\",yes\r\n"
                      "abe,IMG_0003.JPG,x,not a date,no\r\n"
                      "abf,IMG_0004.JPG,x,2019-03-05 08:00:00\r\n");
  AppleDates dates = PhotoDetails(testutil::ReadFile(dir / "Photo Details.csv"));
  EXPECT_EQ(Dated(dates), (std::map<std::string, std::string>{{"IMG_0001.HEIC", "2019-03-02T16:07:00Z"},
                                                              {"IMG_0002.JPG", "2019-03-03T11:30:00Z"},
                                                              {"IMG_0004.JPG", "2019-03-05T08:00:00Z"}}));
  for (const auto& [name, meta] : dates) EXPECT_FALSE(meta.lat || meta.lon) << name;
}

TEST(ParsePhotoDetails, LenientRows) {
  const std::string date = "2019-03-05 08:00:00";
  struct Case {
    std::string csv;
    std::map<std::string, std::string> want;
  };
  const std::string when = "2019-03-05T08:00:00Z";
  // Header names are case-sensitive, and of two equal ones the last counts. Values keep their
  // spaces, although header names are trimmed. A later dated row replaces an earlier one of the
  // same name, but a row with an unreadable date leaves the earlier one alone. An unclosed quote
  // swallows everything to the end, so no row remains. The last case gives its length, 33, because
  // the text contains a zero byte that would otherwise end it.
  const std::vector<Case> cases = {
      {"imgName\n" + date + "\n", {}},
      {"originalCreationDate,name\n" + date + ",a\n", {}},
      {"imgname,originalCreationDate\na," + date + "\n", {}},
      {"", {}},
      {"imgName,originalCreationDate\n\"a,b\"," + date + "\n", {{"a,b", when}}},
      {"imgName,originalCreationDate\n\"say \"\"hi\"\"\"," + date + "\n", {{"say \"hi\"", when}}},
      {"imgName,originalCreationDate\nit\"s," + date + "\n", {{"it\"s", when}}},
      {"imgName,originalCreationDate\n\"half\"way\"," + date + "\n", {{"half\"way", when}}},
      {"imgName,originalCreationDate\n\"two\nlines\"," + date + "\n", {{"two\nlines", when}}},
      {"imgName,originalCreationDate\r\n\r\n\na," + date + "\r\n\n", {{"a", when}}},
      {"imgName,originalCreationDate\na\r," + date, {{"a\r", when}}},
      {"imgName,originalCreationDate\na," + date + "\r", {{"a", when}}},
      {"imgName,originalCreationDate\na\nb," + date + ",extra,fields\n", {{"b", when}}},
      {"imgName,originalCreationDate\na,1999-01-01 00:00:00\na," + date + "\n", {{"a", when}}},
      {"imgName,originalCreationDate\na," + date + "\na,garbage\n", {{"a", when}}},
      {"imgName,x,imgName,originalCreationDate\nfirst,x,second," + date + "\n", {{"second", when}}},
      {"imgName,originalCreationDate\n a ," + date + "\n", {{" a ", when}}},
      {"imgName,originalCreationDate\n," + date + "\n", {{"", when}}},
      {"imgName,originalCreationDate\n\"open," + date + "\nb," + date, {}},
      {std::string("imgName,originalCreationDate\na\0b,", 33) + date + "\n", {{std::string("a\0b", 3), when}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Dated(PhotoDetails(c.csv)), c.want) << Quote(c.csv);
}

TEST(ParsePhotoDetails, StopsAtTheEntryLimit) {
  AppleDates dates;
  // Reserving up front spares repeated rehashing while about two million entries go in.
  dates.reserve(kMaxAppleDates);
  // Fills the map to one entry below the limit. The names are all digits, so "a" and "b" are new,
  // and there is room only for the first of them.
  for (size_t i = 0; i + 1 < kMaxAppleDates; ++i) dates.emplace(std::to_string(i), photoMeta{});
  dates = PhotoDetails("imgName,originalCreationDate\na,2019-03-05 08:00:00\nb,2019-03-05 08:00:00\n", std::move(dates));
  EXPECT_EQ(dates.size(), kMaxAppleDates);
  EXPECT_TRUE(dates.contains("a"));
  EXPECT_FALSE(dates.contains("b"));
}

// A header and a row, empty lines up to 30 bytes before the byte limit,
// then `tail`; made as it is read.
class PaddedCsv final : public Reader {
 public:
  explicit PaddedCsv(std::string tail) : tail_(std::move(tail)) {}
  // One call serves bytes from a single section only, so it can return fewer than asked for long
  // before the end. Once pos_ passes the tail, n is zero and the stream ends. Nothing near the
  // full size is ever held in memory.
  Result<size_t> Read(std::span<char> buffer) override {
    const std::string_view head = "imgName,originalCreationDate\nin,2019-03-05 08:00:00\n";
    // Must match the 30 bytes that the limit test counts on when it places its rows.
    const size_t tail_at = kMaxPhotoDetailsBytes - 30;
    size_t n = 0;
    if (pos_ < head.size()) {
      n = std::min(buffer.size(), head.size() - pos_);
      std::memcpy(buffer.data(), head.data() + pos_, n);
    } else if (pos_ < tail_at) {
      n = std::min(buffer.size(), tail_at - pos_);
      std::memset(buffer.data(), '\n', n);
    } else {
      n = std::min(buffer.size(), tail_at + tail_.size() - pos_);
      std::memcpy(buffer.data(), tail_.data() + (pos_ - tail_at), n);
    }
    pos_ += n;
    return n;
  }

 private:
  std::string tail_;
  size_t pos_ = 0;
};

TEST(ParsePhotoDetails, ReadsNoFurtherThanTheLimit) {
  // The "ok" row takes 23 bytes with its newline, leaving 7 of the 30 before the limit. Those hold
  // just "late,20", which is no date, so "late" can appear only if the parser reads too far.
  PaddedCsv reader("ok,2019-03-05 08:00:00\nlate,2019-03-05 08:00:00\n");
  AppleDates dates;
  parsePhotoDetails(reader, dates);
  EXPECT_TRUE(dates.contains("in"));
  EXPECT_TRUE(dates.contains("ok"));
  EXPECT_FALSE(dates.contains("late"));
}

TEST(ParsePhotoDetails, KeepsTheRowsBeforeAReadingError) {
  // The last row would count at the end of the stream; the error drops it.
  CountingReader reader("imgName,originalCreationDate\na,2019-03-05 08:00:00\nb,2019-03-05 08:00:00", true);
  AppleDates dates;
  parsePhotoDetails(reader, dates);
  EXPECT_EQ(Dated(dates), (std::map<std::string, std::string>{{"a", "2019-03-05T08:00:00Z"}}));
}

// The metadata stays empty because matching looks at names alone.
SidecarMap Sidecars(std::initializer_list<std::string_view> names) {
  SidecarMap map;
  for (std::string_view name : names) map.Set(std::string(name), photoMeta{});
  return map;
}

TEST(MatchSidecar, ExactThenLongestPrefix) {
  const std::string long_name = "A very long holiday photo name from the beach of Sylt.jpg";  // 58 runes
  const std::string cut = truncRunes(long_name, 46);
  // The P2 and P3 keys lack ".json", and the exact step builds only names that end in it, so these
  // two can be found only by prefix. The three P1 keys test that the longest one wins and that the
  // marked one stays apart from the others.
  const SidecarMap sidecars = Sidecars({
      "IMG_0001.jpg.json", "IMG_0001.jpg(1).json", "IMG_0002.jpg.supplemental-metadata.json",
      "IMG_0003.jpg.supplemental-met.json", cut + ".json", "IMG_0005.json", "Bild-MODIFIÉ.png(2).json",
      "P1.jpg.s.json", "P1.jpg.supplemental.json", "P1.jpg.sup(1).json", "P2.jpg.supplemental-metada",
      "P3.jpg.su(2)", "Ü.jpg.suppl.json", "noext.json",
  });
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  // "IMG_0001(2).jpg" finds nothing because the mark must agree, even though other sidecars exist
  // for the same stem. The edited suffix is recognised in any case, but the rest of the stem is
  // compared exactly: "Bild-modifié(2).png" misses the upper-case key. Only one suffix comes off,
  // so "Bild-MODIFIÉ-modifié" becomes "Bild-MODIFIÉ" and matches. "IMG_0005.heic" falls through to
  // the bare stem.
  const std::vector<Case> cases = {
      {"IMG_0001.jpg", "IMG_0001.jpg.json"},
      {"IMG_0001(1).jpg", "IMG_0001.jpg(1).json"},
      {"IMG_0001-edited.jpg", "IMG_0001.jpg.json"},
      {"IMG_0001-EDITED.jpg", "IMG_0001.jpg.json"},
      {"IMG_0001-edited(1).jpg", "IMG_0001.jpg(1).json"},
      {"IMG_0002.jpg", "IMG_0002.jpg.supplemental-metadata.json"},
      {"IMG_0003.jpg", "IMG_0003.jpg.supplemental-met.json"},
      {"IMG_0004.jpg", std::nullopt},
      {"IMG_0005.heic", "IMG_0005.json"},
      {"IMG_0001(2).jpg", std::nullopt},
      {long_name, cut + ".json"},
      {"Bild-modifié(2).png", std::nullopt},
      {"Bild-MODIFIÉ-modifié(2).png", "Bild-MODIFIÉ.png(2).json"},
      {"P1.jpg", "P1.jpg.supplemental.json"},
      {"P1(1).jpg", "P1.jpg.sup(1).json"},
      {"P2.jpg", "P2.jpg.supplemental-metada"},
      {"P3(2).jpg", "P3.jpg.su(2)"},
      {"P3.jpg", std::nullopt},
      {"Ü.jpg", "Ü.jpg.suppl.json"},
      {"noext", "noext.json"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(matchSidecar(sidecars, c.name), c.want) << c.name;
}

// The whole search with a visit of every key in the prefix step, for names
// without an edited suffix.
std::optional<std::string> VisitEveryKey(const std::vector<std::string>& keys, std::string_view name) {
  size_t dot = name.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  DupSplit file{name.substr(0, name.size() - extension.size()), {}};
  if (auto split = dupRE(file.stem)) file = *split;
  std::string stem(file.stem), mark(file.mark), wanted = stem + std::string(extension) + ".supplemental-metadata";
  for (const std::string& form : {stem + std::string(extension), wanted, stem}) {
    if (std::ranges::find(keys, form + mark + ".json") != keys.end()) return form + mark + ".json";
  }
  std::optional<std::string> best;
  for (const std::string& key : keys) {
    std::string_view t = key;
    if (t.ends_with(".json")) t.remove_suffix(5);
    DupSplit own = dupRE(t).value_or(DupSplit{t, {}});
    // The stem must be longer than the file's own, which mirrors the search starting at min_bytes
    // + 1; a key that is only the bare stem does not count as a prefix match.
    if (own.mark == file.mark && own.stem.size() > stem.size() && std::string_view(wanted).starts_with(own.stem) &&
        (!best || key.size() > best->size())) {
      best = key;
    }
  }
  return best;
}

TEST(MatchSidecar, IndexAnswersLikeAVisitOfEveryKey) {
  // A fixed seed repeats the same names on every run, so a failure can be reproduced. Taking
  // remainders instead of using a standard distribution keeps them equal across standard libraries
  // too.
  std::mt19937 random(7);
  // The pieces join into marks, extensions and partial or whole ".supplemental-metadata" endings,
  // so random keys and files meet often. None of them can form an edited suffix, which the plain
  // search does not handle.
  const std::vector<std::string> pieces = {"a", "b", ".", "(1)", "(2)", ".jpg", ".json", ".supp", "lemental", "-metadata"};
  auto name = [&](size_t max) {
    std::string out;
    for (size_t n = 1 + random() % max; n > 0; --n) out += pieces[random() % pieces.size()];
    return out;
  };
  int found = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> keys;
    SidecarMap sidecars;
    for (int i = 0; i < 30; ++i) {
      keys.push_back(name(6));
      sidecars.Set(keys.back(), photoMeta{});
    }
    for (int i = 0; i < 30; ++i) {
      std::string file = name(3);
      std::optional<std::string> got = matchSidecar(sidecars, file), want = VisitEveryKey(keys, file);
      ASSERT_EQ(got.has_value(), want.has_value()) << file;
      if (!got) continue;
      ++found;
      // Between keys of equal length either may win.
      EXPECT_EQ(got->size(), want->size()) << file;
      EXPECT_NE(sidecars.Find(*got), nullptr) << file;
    }
  }
  // Guards against an empty success: of the 9000 lookups, enough must find a key for the
  // comparison to mean something.
  EXPECT_GT(found, 1000);
}

TEST(TruncRunes, CodePoints) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  // Each invalid byte counts as one rune. "a\xffz" has three and is returned untouched at n = 3,
  // while "a\xffzz" has four and is cut, which turns the bad byte into U+FFFD. The unfinished
  // sequence "\xe2\x82" counts as two, so n = 1 cuts it and n = 2 does not.
  const std::vector<Case> cases = {
      {"abc", 5, "abc"},           {"abc", 3, "abc"},          {"abcdef", 2, "ab"},        {"äöü", 2, "äö"},
      {"😀😀😀", 1, "😀"},           {"a\xffz", 3, "a\xffz"},    {"a\xffzz", 3, "a\uFFFDz"}, {"\xe2\x82", 1, "\uFFFD"},
      {"\xe2\x82", 2, "\xe2\x82"}, {"", 0, ""},                {"x", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(truncRunes(c.text, c.n), c.want) << Quote(c.text) << " " << c.n;
}

}  // namespace
}  // namespace tallowmere::importer
