/*
 * Converts between Instant, a count of whole seconds since 1970 plus nanoseconds, and UTC text
 * such as "2024-05-01T09:30:00.5Z". An Instant built here has nanoseconds from 0 to 999,999,999,
 * also before 1970, where the seconds are rounded down. ParseTime passes one position through the
 * date, fraction and offset readers, each going on where the last stopped, and gives the default
 * Instant for text it cannot read.
 */
#include "db/time.h"

#include <limits>
#include <optional>

namespace tallowmere::db {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Division in C++ cuts toward zero; this rounds down. FloorDiv(-7, 2) is -3 - 1 = -4.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly `width` decimal digits at `pos`, moving past them.
std::optional<int> Digits(std::string_view text, size_t& pos, size_t width) {
  // pos must not lie beyond the end, or the unsigned difference would wrap.
  if (text.size() - pos < width) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < width; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return value;
}

bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// "yyyy-mm-ddThh:mm:ss" as seconds since 1970 on the clock of that text.
std::optional<int64_t> ParseDateAndClock(std::string_view text, size_t& pos) {
  auto year = Digits(text, pos, 4);
  if (!year || !Expect(text, pos, '-')) return std::nullopt;
  auto month = Digits(text, pos, 2);
  if (!month || !Expect(text, pos, '-')) return std::nullopt;
  auto day = Digits(text, pos, 2);
  if (!day || !Expect(text, pos, 'T')) return std::nullopt;
  auto hour = Digits(text, pos, 2);
  if (!hour || !Expect(text, pos, ':')) return std::nullopt;
  auto minute = Digits(text, pos, 2);
  if (!minute || !Expect(text, pos, ':')) return std::nullopt;
  auto second = Digits(text, pos, 2);
  if (!second) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month), std::chrono::day(*day)};
  // ok() refuses dates such as 30 February; a leap second of 60 is refused too.
  if (*year < 1 || !date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return sys_days(date).time_since_epoch().count() * int64_t{86400} + *hour * 3600 + *minute * 60 + *second;
}

// The fraction after ".", one to nine digits, as nanoseconds; 0 without ".".
std::optional<int32_t> ParseFraction(std::string_view text, size_t& pos) {
  if (pos >= text.size() || text[pos] != '.') return 0;
  ++pos;
  int32_t nanos = 0;
  size_t digits = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (++digits > 9) return std::nullopt;
    nanos = nanos * 10 + (text[pos++] - '0');
  }
  if (digits == 0) return std::nullopt;
  // Fills up to nine digits: "5" becomes 500,000,000, and "050" becomes 50,000,000 because its
  // leading zero was counted.
  for (size_t i = digits; i < 9; ++i) nanos *= 10;
  return nanos;
}

// "Z" or "+hh:mm" / "-hh:mm", as seconds east of UTC.
std::optional<int> ParseOffset(std::string_view text, size_t& pos) {
  if (Expect(text, pos, 'Z')) return 0;
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
  int sign = text[pos++] == '-' ? -1 : 1;
  auto hours = Digits(text, pos, 2);
  if (!hours || !Expect(text, pos, ':')) return std::nullopt;
  auto minutes = Digits(text, pos, 2);
  if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  // The sign covers hours and minutes: "-05:30" is -(18,000 + 1,800) = -19,800.
  return sign * (*hours * 3600 + *minutes * 60);
}

}  // namespace

// A quarter second before 1970 becomes -1 seconds and 750,000,000 nanoseconds.
Instant::Instant(std::chrono::sys_time<nanoseconds> t) {
  auto whole = std::chrono::floor<seconds>(t);
  seconds_ = whole.time_since_epoch().count();
  nanos_ = static_cast<int32_t>((t - whole).count());
}

// Takes nanoseconds outside one second and carries them: 0 seconds and -1 nanoseconds become -1
// and 999,999,999.
Instant Instant::FromUnix(int64_t unix_seconds, int32_t nanos) {
  Instant t;
  t.seconds_ = unix_seconds + FloorDiv(nanos, kNanosPerSecond);
  t.nanos_ = static_cast<int32_t>(nanos - FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
  return t;
}

Instant Instant::operator+(nanoseconds d) const {
  int64_t carry = FloorDiv(d.count(), kNanosPerSecond);
  auto rest = static_cast<int32_t>(d.count() - carry * kNanosPerSecond);  // 0 to 999,999,999
  // The two parts add up to at most 1,999,999,998, which still fits int32_t; FromUnix carries the
  // extra second.
  return FromUnix(seconds_ + carry, nanos_ + rest);
}

nanoseconds Instant::operator-(Instant earlier) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t secs = seconds_ - earlier.seconds_;  // years 1 to 9999 cannot overflow here
  int64_t nanos = nanos_ - earlier.nanos_;
  // Nanoseconds in 64 bits reach about 292 years, so longer spans stop at the limit. The one
  // second of margin leaves room for adding nanos.
  if (secs > kMax / kNanosPerSecond - 1) return nanoseconds(kMax);
  if (secs < kMin / kNanosPerSecond + 1) return nanoseconds(kMin);
  return nanoseconds(secs * kNanosPerSecond + nanos);
}

std::string Now() { return FormatTime(std::chrono::system_clock::now()); }

namespace {

// `value` as exactly `width` decimal digits, zero-padded.
char* PutDigits(char* out, unsigned value, int width) {
  // Written from the right, since the last digit is the one division yields first.
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

}  // namespace

std::string FormatTime(Instant t) {
  sys_seconds whole{seconds(t.UnixSeconds())};
  // Rounding down keeps the clock part from 0 to 24 hours before 1970 as well.
  sys_days day = std::chrono::floor<days>(whole);
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss clock{whole - day};
  // By hand: every row and answer with a time formats one, and even a
  // compiled format cost ten times as much. Years are 1 to 9999.
  char text[sizeof "0000-00-00T00:00:00.000000000Z"];
  char* p = PutDigits(text, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  *p++ = '-';
  p = PutDigits(p, static_cast<unsigned>(date.month()), 2);
  *p++ = '-';
  p = PutDigits(p, static_cast<unsigned>(date.day()), 2);
  *p++ = 'T';
  p = PutDigits(p, static_cast<unsigned>(clock.hours().count()), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<unsigned>(clock.minutes().count()), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<unsigned>(clock.seconds().count()), 2);
  if (auto fraction = static_cast<unsigned>(t.Nanos()); fraction != 0) {
    int digits = 9;
    // Drops trailing zeros: 50,000,000 becomes 5 with digits at 2, and is written as ".05".
    for (; fraction % 10 == 0; fraction /= 10) --digits;
    *p++ = '.';
    p = PutDigits(p, fraction, digits);
  }
  *p++ = 'Z';
  return std::string(text, p);
}

Instant ParseTime(std::string_view text) {
  size_t pos = 0;
  auto local = ParseDateAndClock(text, pos);
  if (!local) return {};
  auto nanos = ParseFraction(text, pos);
  if (!nanos) return {};
  auto offset = ParseOffset(text, pos);
  // Anything left after the offset makes the text invalid.
  if (!offset || pos != text.size()) return {};
  // Local time runs ahead east of UTC, so 12:00 at "+02:00" is 10:00 UTC.
  return Instant::FromUnix(*local - *offset, *nanos);
}

// Plain text order would be wrong: "00.5Z" sorts before "00Z", as '.' comes before 'Z', and
// offsets may differ. Two unreadable texts compare equal.
std::strong_ordering CompareTimeText(std::string_view a, std::string_view b) {
  return ParseTime(a) <=> ParseTime(b);
}

}  // namespace tallowmere::db
