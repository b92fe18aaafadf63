/*
 * Builds the text of an outgoing mail in memory and keeps no state between calls. Compose fills
 * one fixed header template: sender, subject and each recipient pass through SanitizeHeader, while
 * the body goes in unchanged after the empty line. The caller supplies the time, so the result
 * depends on the arguments and the process's time zone.
 */
#include "mail/message.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/core.h>

namespace tallowmere::mail {
namespace {

// English names whatever the process's locale.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Both tables are indexed straight from struct tm, where tm_wday 0 is Sunday and tm_mon 0 is
// January, so their order must stay.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += SanitizeHeader(item);
  }
  return out;
}

}  // namespace

std::string SanitizeHeader(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

std::string FormatDate(std::chrono::system_clock::time_point when) {
  time_t seconds = std::chrono::system_clock::to_time_t(when);
  struct tm local {};
  localtime_r(&seconds, &local);
  long offset_minutes = local.tm_gmtoff / 60;
  // The sign is taken before labs drops it, so that / and % work on a positive number: -18000
  // seconds is -300 minutes and prints as -0500.
  char sign = offset_minutes < 0 ? '-' : '+';
  offset_minutes = std::labs(offset_minutes);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", kWeekdays[local.tm_wday], local.tm_mday,
                     kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign,
                     offset_minutes / 60, offset_minutes % 60);
}

std::string Compose(const Message& message, std::chrono::system_clock::time_point now) {
  return fmt::format(
      "From: {}\r\n"
      "To: {}\r\n"
      "Subject: {}\r\n"
      "Date: {}\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "{}",
      SanitizeHeader(message.from), Join(message.to, ", "), SanitizeHeader(message.subject), FormatDate(now),
      message.body);
}

}  // namespace tallowmere::mail
