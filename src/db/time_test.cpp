/*
 * Checks time text against tables of literal values, then formatting and parsing against each
 * other with random instants, and last the ordering and the arithmetic. The tables are needed
 * because a round trip alone would still pass if both directions shared one mistake. Bad text is
 * judged through the zero instant, since the parser has no other way to report it.
 */
#include "db/time.h"

#include <gtest/gtest.h>

#include <random>

namespace tallowmere::db {
namespace {

using namespace std::chrono_literals;

TEST(FormatTime, WritesUtcWithTrimmedFraction) {
  struct Case {
    Instant t;
    const char* text;
  };
  // The table reaches both ends of the range. Before 1970 the fraction still counts forward:
  // second -1 plus 500,000,000 ns is half a second before the epoch, written 23:59:59.5.
  const Case cases[] = {
      {Instant::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Instant::FromUnix(0, 120'000'000), "1970-01-01T00:00:00.12Z"},
      {Instant::FromUnix(1714555800, 1), "2024-05-01T09:30:00.000000001Z"},
      {Instant::FromUnix(1714555800, 999'999'999), "2024-05-01T09:30:00.999999999Z"},
      {Instant::FromUnix(-1, 500'000'000), "1969-12-31T23:59:59.5Z"},
      {Instant(), "0001-01-01T00:00:00Z"},
      {Instant::FromUnix(253402300799, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
      {Instant(std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + 13h + 5min + 7s + 250ms),
       "2024-02-29T13:05:07.25Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatTime(c.t), c.text);
}

// Texts are parsed and formatted again, so `utc` shows both the shift and the trimming: 01:30 at
// +02:00 is 23:30 the day before, and 23:30 at -05:30 on 31 December is 05:00 on 1 January.
TEST(ParseTime, AcceptsRfc3339WithAnyOffset) {
  struct Case {
    const char* text;
    const char* utc;
  };
  const Case cases[] = {
      {"2024-05-01T09:30:00Z", "2024-05-01T09:30:00Z"},
      {"2024-05-01T09:30:00.5Z", "2024-05-01T09:30:00.5Z"},
      {"2024-05-01T09:30:00.000000001Z", "2024-05-01T09:30:00.000000001Z"},
      {"2024-05-01T09:30:00.120000000Z", "2024-05-01T09:30:00.12Z"},
      {"2024-03-10T01:30:00+02:00", "2024-03-09T23:30:00Z"},
      {"2024-12-31T23:30:00.25-05:30", "2025-01-01T05:00:00.25Z"},
      {"2024-05-01T09:30:00+00:00", "2024-05-01T09:30:00Z"},
      {"2024-05-01T09:30:00.123Z", "2024-05-01T09:30:00.123Z"},  // as the change-log trigger writes it
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatTime(ParseTime(c.text)), c.utc) << c.text;
}

// A text that denotes the zero instant itself has no place in this list, since its correct result
// looks the same as a rejection.
TEST(ParseTime, GivesTheZeroInstantForBadText) {
  const char* bad[] = {
      "",
      "soon",
      "2024-05-01",
      "2024-05-01T09:30:00",            // no zone
      "2024-05-01 09:30:00Z",           // space for T
      "2024-05-01t09:30:00z",
      "2024-02-30T00:00:00Z",           // no such day
      "2023-02-29T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T09:60:00Z",
      "2024-05-01T09:30:60Z",
      "0000-01-01T00:00:00Z",
      "2024-05-01T09:30:00.Z",          // "." without digits
      "2024-05-01T09:30:00.1234567891Z",  // ten digits
      "2024-05-01T09:30:00+2:00",
      "2024-05-01T09:30:00+24:00",
      "2024-05-01T09:30:00Zjunk",
      "+2024-05-01T09:30:00Z",
      "2024-5-01T09:30:00Z",
  };
  for (const char* text : bad) EXPECT_TRUE(ParseTime(text).IsZero()) << text;
}

TEST(TimeText, RoundTripsEveryInstant) {
  std::mt19937_64 random(7);
  std::uniform_int_distribution<int64_t> seconds(-62135596800, 253402300799);
  std::uniform_int_distribution<int32_t> nanos(0, 999'999'999);
  for (int i = 0; i < 2000; ++i) {
    // Every third instant gets no fraction, because a random draw from a billion values would
    // hardly ever produce the form without a ".".
    Instant t = Instant::FromUnix(seconds(random), i % 3 == 0 ? 0 : nanos(random));
    std::string text = FormatTime(t);
    ASSERT_EQ(ParseTime(text), t) << text;
    ASSERT_EQ(FormatTime(ParseTime(text)), text);
  }
}

TEST(TimeText, NowIsTheCurrentInstant) {
  Instant before = std::chrono::system_clock::now();
  Instant now = ParseTime(Now());
  Instant after = std::chrono::system_clock::now();
  // Equality is allowed because neighbouring clock readings may be the same. The text must also
  // keep the clock's full precision: cut to milliseconds, it could fall before `before`.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(CompareTimeText, OrdersByInstantWhereTextOrderFails) {
  // Within one second the texts sort the wrong way round.
  const std::string whole = "2024-05-01T09:30:00Z";
  const std::string later = "2024-05-01T09:30:00.5Z";
  // The texts first differ where one has "Z" and the other ".", and "Z" has the higher character
  // code.
  EXPECT_GT(whole, later);
  EXPECT_EQ(CompareTimeText(whole, later), std::strong_ordering::less);
  EXPECT_EQ(CompareTimeText("2024-05-01T09:30:00.25Z", "2024-05-01T09:30:00.250Z"), std::strong_ordering::equal);
  EXPECT_EQ(CompareTimeText("2024-05-01T11:30:00+02:00", "2024-05-01T09:30:00.1Z"), std::strong_ordering::less);
  // Across seconds text order and time order agree.
  EXPECT_LT(std::string("2024-05-01T09:30:00.999Z"), std::string("2024-05-01T09:30:01Z"));
  EXPECT_EQ(CompareTimeText("2024-05-01T09:30:00.999Z", "2024-05-01T09:30:01Z"), std::strong_ordering::less);
  // Unparsable text is the zero instant, before every real time.
  EXPECT_EQ(CompareTimeText("", "0001-01-01T00:00:00Z"), std::strong_ordering::equal);
  EXPECT_EQ(CompareTimeText("garbage", "1970-01-01T00:00:00Z"), std::strong_ordering::less);
}

TEST(Instant, ArithmeticCarriesAndSaturates) {
  Instant t = Instant::FromUnix(10, 900'000'000);
  // With t at 10.9 s, adding 0.2 s carries into second 11, and taking 1.95 s away borrows, giving
  // 8.95 s.
  EXPECT_EQ(t + 200ms, Instant::FromUnix(11, 100'000'000));
  EXPECT_EQ(t - 1s - 950ms, Instant::FromUnix(8, 950'000'000));
  EXPECT_EQ(Instant::FromUnix(11, 100'000'000) - t, 200ms);
  EXPECT_EQ(t - Instant::FromUnix(11, 100'000'000), -200ms);
  // Nanoseconds in 64 bits span about 292 years, so the distance to year 1 does not fit and stops
  // at the limit.
  EXPECT_EQ(Instant(std::chrono::system_clock::now()) - Instant(), std::chrono::nanoseconds::max());
  EXPECT_EQ(Instant() - Instant(std::chrono::system_clock::now()), std::chrono::nanoseconds::min());
  EXPECT_EQ(Instant::FromUnix(5, -1), Instant::FromUnix(4, 999'999'999));
}

}  // namespace
}  // namespace tallowmere::db
