/*
 * Converts between time points and HTTP date text, in whole seconds of UTC. Formatting works by
 * calendar arithmetic; parsing tries three layouts in turn, and the first that matches the entire
 * text passes its numbers through MonthIndex to ToTimePoint, which checks them.
 */
#include <time.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fmt/compile.h>
#include <fmt/format.h>

#include "http/serve_content.h"

namespace tallowmere::http {

namespace {

// Indexed by weekday::c_encoding(), where Sunday is 0, so the order matters.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Matches case exactly; the -1 for an unknown name is turned into nullopt by ToTimePoint.
int MonthIndex(const char* name) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (std::strcmp(name, kMonths[i]) == 0) return static_cast<int>(i);
  }
  return -1;
}

std::optional<std::chrono::system_clock::time_point> ToTimePoint(int year, int month, int day, int hour, int minute,
                                                                 int second) {
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (month < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  struct tm tm {};
  // struct tm counts years from 1900, so 2006 is stored as 106, and months from 0, as MonthIndex
  // does.
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  time_t t = ::timegm(&tm);
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

// By the calendar alone: gmtime_r takes the time zone's lock, and every
// file answer formats its time.
std::string FormatHttpDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds down even before 1970: one second before the epoch gives day -1 and 23:59:59,
  // where truncation would give a negative time of day.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day date(day);
  const hh_mm_ss time(secs - day);
  // Compiled: every file answer formats one, and parsing the pattern at run
  // time cost more than the date.
  return fmt::format(FMT_COMPILE("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT"), kDays[weekday(day).c_encoding()],
                     unsigned(date.day()), kMonths[unsigned(date.month()) - 1], int(date.year()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  std::string s(text);
  // Sized for the widths in the patterns below plus the terminating NUL: %15[...] and %3s. The
  // weekday is read but not compared with the date.
  char weekday[16], month[4];
  // %n is not counted among the seven conversions and is stored only once everything before it has
  // matched. Comparing `used` with the size therefore rejects a missing GMT, trailing text and an
  // embedded NUL.
  int day, year, hour, minute, second, used = 0;
  // Mon, 02 Jan 2006 15:04:05 GMT
  if (std::sscanf(s.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT%n", weekday, &day, month, &year, &hour, &minute,
                  &second, &used) == 7 &&
      used == static_cast<int>(s.size())) {
    return ToTimePoint(year, MonthIndex(month), day, hour, minute, second);
  }
  // Monday, 02-Jan-06 15:04:05 GMT
  if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d GMT%n", weekday, &day, month, &year, &hour,
                  &minute, &second, &used) == 7 &&
      used == static_cast<int>(s.size())) {
    // Two-digit years below 70 fall in the 2000s: 06 becomes 2006, 94 becomes 1994.
    return ToTimePoint(year + (year < 70 ? 2000 : 1900), MonthIndex(month), day, hour, minute, second);
  }
  // Mon Jan  2 15:04:05 2006
  if (std::sscanf(s.c_str(), "%3s %3s %d %2d:%2d:%2d %4d%n", weekday, month, &day, &hour, &minute, &second, &year,
                  &used) == 7 &&
      used == static_cast<int>(s.size())) {
    return ToTimePoint(year, MonthIndex(month), day, hour, minute, second);
  }
  return std::nullopt;
}

}  // namespace tallowmere::http
