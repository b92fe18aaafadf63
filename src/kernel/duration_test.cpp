/*
 * Runs ParseDuration over tables of literal texts and compares the results with exact nanosecond
 * counts or exact error messages. One table holds accepted texts, one refused texts, and one
 * passes parsed values through FormatDuration and parses the output again. The tests share only
 * constants, so a new case is just another row.
 */
#include "kernel/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tallowmere {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
// The widest spans the result can hold: 2562047h47m16.854775807s is 9'223'372'036'854'775'807 ns,
// and the negative side reaches one nanosecond further.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Surplus fraction digits are dropped and must not overflow: 0.1234567891s is 123'456'789.1 ns and
// yields 123'456'789. The kMin rows have a magnitude of 2^63, which no positive int64_t can hold,
// so reading the number as one and then negating it would not work.
TEST(ParseDurationTest, AcceptsGoSyntax) {
  const struct {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5 * kSecond},
      {"+5s", 5 * kSecond},
      {"-5s", -5 * kSecond},
      {"45s", 45 * kSecond},
      {"90m", 90 * kMinute},
      {"12h", 12 * kHour},
      {"1h30m", 90 * kMinute},
      {"1h1m1s1ms1us1ns", kHour + kMinute + kSecond + 1'001'001},
      {"1.5h", 90 * kMinute},
      {".5s", kSecond / 2},
      {"1.s", kSecond},
      {"300ms", 300'000'000},
      {"10us", 10'000},
      {"10\u00b5s", 10'000},  // micro sign
      {"10\u03bcs", 10'000},  // Greek mu
      {"100ns", 100},
      {"0.1234567891s", 123'456'789},  // below a nanosecond is cut off
      {"1.0000000000000000000000001h", kHour},
      {"0.00000000000000000000000000036h", 0},
      {"9223372036854775807ns", kMax},
      {"2562047h47m16.854775807s", kMax},
      {"-9223372036854775808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    const Result<nanoseconds> parsed = ParseDuration(c.text);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // Result that holds a value.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->count(), c.ns) << c.text;
  }
}

// The messages differ by cause, but the kind is the same throughout. The unknown unit in 1h 30m is
// reported with its space, as everything between the two numbers. 9223372036854775808ns is refused
// although the same number with a minus sign is accepted above.
TEST(ParseDurationTest, RefusesMalformedAndOverflowingText) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"300", R"(time: missing unit in duration "300")"},
      {"-3", R"(time: missing unit in duration "-3")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"1H", R"(time: unknown unit "H" in duration "1H")"},
      {"5\xff", R"(time: unknown unit "\xff" in duration "5\xff")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      // Two halves of the magnitude must not wrap around to zero.
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
  };
  for (const auto& c : cases) {
    const Result<nanoseconds> parsed = ParseDuration(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text << " gave " << parsed->count();
    EXPECT_EQ(parsed.error().Message(), c.message);
    EXPECT_TRUE(parsed.error().Is(ErrInvalidDuration));
  }
}

// The text may change while the span does not: 1500us comes back as 1.5ms, and 90s as 1m30s.
TEST(ParseDurationTest, RoundTripsThroughFormatDuration) {
  const struct {
    const char* text;
    const char* formatted;
  } cases[] = {
      {"12h", "12h0m0s"},  {"15m", "15m0s"},
      {"90s", "1m30s"},    {"1.5s", "1.5s"},
      {"300ms", "300ms"},  {"0", "0s"},
      {"-1h", "-1h0m0s"},  {"1h0.5s", "1h0m0.5s"},
      {"1500us", "1.5ms"}, {"2562047h47m16.854775807s", "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    const Result<nanoseconds> parsed = ParseDuration(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(FormatDuration(*parsed), c.formatted) << c.text;
    // Parsing the formatted text again shows that formatting lost nothing, down to the last
    // nanosecond of the longest row.
    const Result<nanoseconds> reparsed = ParseDuration(FormatDuration(*parsed));
    ASSERT_TRUE(reparsed.has_value()) << c.text;
    EXPECT_EQ(*reparsed, *parsed) << c.text;
  }
}

}  // namespace
}  // namespace tallowmere
