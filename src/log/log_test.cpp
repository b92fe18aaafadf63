/*
 * Checks the logger by writing to in-memory writers and comparing whole output lines. The time
 * differs on every run, so WithoutTimes turns it into a fixed T first, and LogOne builds on that
 * to cut out the encoding of a single value. The time itself is tested on the raw line, against
 * patterns that capture it. Further tests cover level parsing and naming, filtering, derived
 * loggers and threads that share one destination.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <regex>
#include <thread>

#include "kernel/text.h"

namespace tallowmere::log {
namespace {

using namespace std::chrono_literals;

// Both patterns are anchored at the start, so they also prove that the time is the first field.
// Group 1 is the bare time stamp, without quotes or key.
const std::regex kJSONTime(R"(^\{"time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)\",)");
const std::regex kTextTime(R"(^time=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) )");

// The lines written, with the time replaced by T so that they compare exactly.
std::string WithoutTimes(const std::string& lines) {
  // The JSON form is replaced here, the text form in the next step. That one matches only at the
  // start of a line, so an attribute such as uptime=5 stays as it is, and $1 puts the consumed
  // line break back.
  std::string out = std::regex_replace(lines, std::regex(R"("time":"[^"]*")"), R"("time":"T")");
  return std::regex_replace(out, std::regex(R"((^|\n)time=\S+)"), "$1time=T");
}

// Returns how one value is encoded, by logging it under the key v and cutting off the known text
// on both sides. In text format "time=T level=INFO msg=m v=plain" gives "plain"; for JSON the
// closing brace goes too.
std::string LogOne(std::string_view format, const Value& value) {
  StringWriter out;
  New(out, "info", format).Info("m", {{"v", value}});
  std::string line = WithoutTimes(out.str());
  const std::string prefix = format == "text" ? "time=T level=INFO msg=m v=" : R"({"time":"T","level":"INFO","msg":"m","v":)";
  const std::string suffix = format == "text" ? "\n" : "}\n";
  EXPECT_TRUE(line.starts_with(prefix) && line.ends_with(suffix)) << line;
  return line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
}

TEST(Logger, WritesOneJSONObjectPerLineWithTypedAttributes) {
  StringWriter out;
  Logger logger = New(out, "info", "json");
  logger.Info("server starting", {{"version", "0.13.1"}});
  // The attributes go through different constructors of Value, so each kind must keep its type.
  // The largest uint64_t does not fit an int64_t and comes out right only if unsigned numbers are
  // held separately. The duration is converted to nanoseconds and still prints as 1.5s.
  logger.Error("job failed", {{"job", std::string("backup")},
                              {"run", 42},
                              {"delta", -7},
                              {"bytes", std::numeric_limits<uint64_t>::max()},
                              {"ratio", 0.5},
                              {"forced", true},
                              {"took", 1500ms},
                              {"err", Error::Msg("disk full").Wrap("copy")}});
  EXPECT_EQ(WithoutTimes(out.str()),
            R"({"time":"T","level":"INFO","msg":"server starting","version":"0.13.1"})"
            "\n"
            R"({"time":"T","level":"ERROR","msg":"job failed","job":"backup","run":42,"delta":-7,)"
            R"("bytes":18446744073709551615,"ratio":0.5,"forced":true,"took":"1.5s","err":"copy: disk full"})"
            "\n");
}

TEST(Logger, WritesKeyValueTextWhenFormatIsExactlyText) {
  StringWriter out;
  Logger logger = New(out, "debug", "text");
  // The line break in the message must come out as an escape, or one event would take up two
  // lines. The value 90s shows that minutes are split off, as 1m30s.
  logger.Warn("two\nlines", {{"job", "temp-cleanup"}, {"took", 90s}, {"err", Error::Msg("no space")}, {"ok", false}});
  EXPECT_EQ(WithoutTimes(out.str()),
            "time=T level=WARN msg=\"two\\nlines\" job=temp-cleanup took=1m30s err=\"no space\" ok=false\n");

  // The format is compared exactly: upper case, the empty string and unknown names all give JSON.
  for (std::string_view other : {"TEXT", "", "json", "xml"}) {
    StringWriter json;
    New(json, "info", other).Info("x");
    EXPECT_EQ(WithoutTimes(json.str()), R"({"time":"T","level":"INFO","msg":"x"})" "\n") << other;
  }
}

TEST(Logger, TimeIsCurrentUtcWithMilliseconds) {
  for (std::string_view format : {"json", "text"}) {
    StringWriter out;
    New(out, "info", format).Info("tick");
    std::smatch match;
    const std::string line = out.str();
    // Must stop the test on failure, because match[1] is read below.
    ASSERT_TRUE(std::regex_search(line, match, format == "json" ? kJSONTime : kTextTime)) << line;
    std::tm parts{};
    // The pattern ends at the seconds, so strptime leaves the milliseconds and the Z unread; a
    // non-null result means that everything before them was parsed.
    ASSERT_NE(strptime(match[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr);
    // timegm reads the fields as UTC. On a machine in another time zone, a logger that wrote local
    // time would miss the five-second tolerance by far.
    EXPECT_LE(std::abs(timegm(&parts) - std::time(nullptr)), 5) << line;
  }
}

TEST(Logger, EscapesJSONStrings) {
  struct Case {
    std::string value;
    std::string json;
  };
  // The control characters need the explicit length 3, since a plain literal would end at its
  // leading zero byte. Invalid UTF-8 gives one replacement per bad byte, so the cut-off sequence
  // E2 82 becomes two. DEL and <, & and > pass unchanged, while the line separators U+2028 and
  // U+2029 are escaped although they are valid.
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f<&>", "\"\x7f<&>\""},
      {"ok\xFFok", R"("ok\ufffdok")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogOne("json", c.value), c.json) << Quote(c.value);

  StringWriter out;
  // Messages and keys need escaping just as values do, or a quote in them would break the object.
  New(out, "info", "json").Info("a\"b", {{"k\n\"", 1}});
  EXPECT_EQ(WithoutTimes(out.str()), R"({"time":"T","level":"INFO","msg":"a\"b","k\n\"":1})" "\n");
}

TEST(Logger, QuotesTextValuesOnlyWhenNeeded) {
  struct Case {
    std::string value;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", "back\\slash"},
      {"tab\there", R"("tab\there")"},
      {"\x7f", "\x7f"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"no\xC2\xA0" "break", R"("no\u00a0break")"},
      {"bad\xFF", R"("bad\xff")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a literal replacement character is quoted too
  };
  for (const Case& c : cases) EXPECT_EQ(LogOne("text", c.value), c.text) << Quote(c.value);

  StringWriter out;
  // An empty message still shows as a pair of quotes, and a key with a blank is quoted like a
  // value.
  New(out, "info", "text").Info("", {{"my key", "v"}});
  EXPECT_EQ(WithoutTimes(out.str()), "time=T level=INFO msg=\"\" \"my key\"=v\n");
}

TEST(Logger, WritesFloatsAsGoDoes) {
  struct Case {
    double value;
    std::string text;
    std::string json;
  };
  // The two formats change to exponents at different sizes. Text already writes 1e6 as 1e+06 and
  // 0.00001 as 1e-05, while JSON keeps plain digits for both and has exponents at 1e21 and 1e-7.
  // JSON also drops the leading zero of a negative exponent. NaN and the infinities have no JSON
  // number form, so they become strings.
  const Case cases[] = {
      {0.0, "0", "0"},
      {1.0, "1", "1"},
      {-2.5, "-2.5", "-2.5"},
      {3.14159, "3.14159", "3.14159"},
      {123456.0, "123456", "123456"},
      {1e6, "1e+06", "1000000"},
      {1e20, "1e+20", "100000000000000000000"},
      {1e21, "1e+21", "1e+21"},
      {1.5e300, "1.5e+300", "1.5e+300"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {1e-7, "1e-07", "1e-7"},
      {1.25e-10, "1.25e-10", "1.25e-10"},
      {std::nan(""), "NaN", R"("NaN")"},
      {std::numeric_limits<double>::infinity(), "+Inf", R"("+Inf")"},
      {-std::numeric_limits<double>::infinity(), "-Inf", R"("-Inf")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogOne("text", c.value), c.text) << c.value;
    EXPECT_EQ(LogOne("json", c.value), c.json) << c.value;
  }
  EXPECT_EQ(LogOne("json", 0.1f), "0.10000000149011612");  // a float widens to double
}

TEST(ParseLevel, ReadsNamesInAnyCaseWithSignedOffsets) {
  struct Case {
    std::string text;
    int level;
  };
  // The offset is added to the number of the named level: ERROR-1 is 8 - 1 = 7 and debug-2 is -4 -
  // 2 = -6.
  const Case cases[] = {
      {"debug", -4}, {"INFO", 0},     {"Warn", 4},      {"error", 8},    {"info+2", 2},
      {"ERROR-1", 7}, {"debug-2", -6}, {"warn+0", 4},   {"iNfO+10", 10},
  };
  for (const Case& c : cases) {
    Result<Level> level = ParseLevel(c.text);
    ASSERT_TRUE(level) << c.text;
    EXPECT_EQ(static_cast<int>(*level), c.level) << c.text;
  }
  // A name is required, and a sign must be followed by digits only. The last entry has a
  // well-formed offset that is too large for an int.
  for (std::string bad : {"", "verbose", "information", "info+", "info+x", "+2", "info 2", "info+-2", "info++2",
                          "info+2.5", " info", "info+99999999999"}) {
    Result<Level> level = ParseLevel(bad);
    ASSERT_FALSE(level) << bad;
    EXPECT_TRUE(level.error().Is(ErrBadLevel));
  }
}

TEST(LevelName, ShowsOffsetsFromTheNearestLowerName) {
  struct Case {
    int level;
    std::string name;
  };
  // A level is named after the nearest name at or below it, so 7 is WARN+3 and not ERROR-1, even
  // though ParseLevel accepts both. Below debug there is no lower name, so -6 counts down as
  // DEBUG-2.
  const Case cases[] = {{-6, "DEBUG-2"}, {-4, "DEBUG"}, {-3, "DEBUG+1"}, {0, "INFO"},   {2, "INFO+2"},
                        {3, "INFO+3"},   {4, "WARN"},   {7, "WARN+3"},  {8, "ERROR"}, {10, "ERROR+2"}};
  for (const Case& c : cases) EXPECT_EQ(LevelName(static_cast<Level>(c.level)), c.name);

  StringWriter out;
  New(out, "debug", "json").Log(static_cast<Level>(2), "custom");
  EXPECT_EQ(WithoutTimes(out.str()), R"({"time":"T","level":"INFO+2","msg":"custom"})" "\n");
}

TEST(Logger, DropsEventsBelowTheMinimumLevel) {
  struct Case {
    std::string level;
    std::string written;  // first letters of the levels that pass
  };
  // The minimum may lie between two names: with info+2 an Info event (0) is dropped and a Warn
  // event (4) passes. Text that does not parse acts as info.
  const Case cases[] = {
      {"debug", "DIWE"}, {"info", "IWE"}, {"WARN", "WE"}, {"error", "E"},
      {"info+2", "WE"},  {"bogus", "IWE"}, {"", "IWE"},
  };
  for (const Case& c : cases) {
    StringWriter out;
    Logger logger = New(out, c.level, "text");
    logger.Debug("d");
    logger.Info("i");
    logger.Warn("w");
    logger.Error("e");
    std::string written;
    const std::string lines = out.str();
    // "level=" has six characters, so at + 6 is the first letter of the level name. The one-letter
    // messages cannot contain that text, so each line counts once.
    for (size_t at = lines.find("level="); at != std::string::npos; at = lines.find("level=", at + 1)) {
      written += lines[at + 6];
    }
    EXPECT_EQ(written, c.written) << c.level;
    EXPECT_EQ(logger.Enabled(Level::kDebug), c.written.starts_with('D')) << c.level;
  }
}

TEST(Logger, WithAddsFixedAttributesAndLeavesTheParentAlone) {
  for (std::string_view format : {"json", "text"}) {
    StringWriter out;
    Logger root = New(out, "info", format);
    Logger job = root.With({{"job", "backup"}});
    Logger run = job.With({{"run", 3}});
    // Attributes come out from the oldest logger to the newest and then those of the call: job,
    // run, n. Logging through root afterwards shows that neither With changed it.
    run.Info("step", {{"n", 1}});
    root.Info("plain");
    const std::string expected = format == "json"
                                     ? R"({"time":"T","level":"INFO","msg":"step","job":"backup","run":3,"n":1})"
                                       "\n"
                                       R"({"time":"T","level":"INFO","msg":"plain"})"
                                       "\n"
                                     : "time=T level=INFO msg=step job=backup run=3 n=1\n"
                                       "time=T level=INFO msg=plain\n";
    EXPECT_EQ(WithoutTimes(out.str()), expected);
  }
}

TEST(Logger, DiscardWritesNothingAtAnyLevel) {
  // With must also work on a logger that has no destination, and its result must go on discarding.
  Logger logger = Discard().With({{"k", "v"}});
  EXPECT_FALSE(logger.Enabled(Level::kError));
  logger.Error("dropped");  // must not reach any writer
  // Not even the highest possible level is enabled, so discarding is more than a high minimum
  // level.
  EXPECT_FALSE(Logger().Enabled(static_cast<Level>(std::numeric_limits<int>::max())));
}

// Hands each write on in small pieces, so that unsynchronised writers would
// interleave their lines.
class ChoppyWriter final : public Writer {
 public:
  // The lock covers one piece of up to three bytes, not the whole write. That keeps text_ free of
  // data races but lets another thread in between pieces, which the yield encourages; whole lines
  // then depend on the logger doing its own locking.
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      std::string_view piece = data.substr(0, 3);
      {
        std::lock_guard lock(mu_);
        text_ += piece;
      }
      std::this_thread::yield();
      data.remove_prefix(piece.size());
    }
    return {};
  }
  std::string str() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(Logger, ConcurrentWritersProduceWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  ChoppyWriter out;
  Logger logger = New(out, "info", "json");
  {
    // The inner block matters: a jthread joins when it is destroyed, so all threads have finished
    // before the output is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads run; what is captured
      // by reference outlives them.
      threads.emplace_back([&, t] {
        Logger mine = logger.With({{"thread", t}});
        for (int i = 0; i < kLines; ++i) mine.Info("tick", {{"i", i}});
      });
    }
  }
  // One digit is enough for the thread number while kThreads is at most 10.
  const std::regex line(R"(\{"time":"[^"]+","level":"INFO","msg":"tick","thread":(\d),"i":(\d+)\})");
  // For each thread, the value of i that its next line must carry.
  std::vector<int> next(kThreads, 0);
  std::string all = out.str();
  size_t start = 0;
  int count = 0;
  for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1, ++count) {
    std::smatch match;
    const std::string text = all.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    int& expected = next[static_cast<size_t>(std::stoi(match[1]))];
    EXPECT_EQ(std::stoi(match[2]), expected++);  // each thread's lines stay in order
  }
  // After the last line break start is one past it, so equality means that no unfinished line is
  // left at the end.
  EXPECT_EQ(start, all.size());
  // 8 threads with 200 lines each make 1600, so no line was lost.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace tallowmere::log
