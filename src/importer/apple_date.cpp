#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "importer/meta.h"
#include "importer/rules.h"
#include "kernel/text.h"

namespace tallowmere::importer {
namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                      "July",    "August",   "September", "October", "November", "December"};
constexpr int64_t kFirstUnixSecond = 31536000;  // 1971-01-01T00:00:00Z

// A text read by one layout: the year as written and the instant.
struct Reading {
  int year;
  db::Instant instant;
};

// What a layout of names and numbers found before its zone is applied.
struct Clock {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  int meridiem = -1;  // -1: 24-hour clock, 0: AM, 1: PM
  std::string_view zone;
};

// The index of the name of `names` that `text` begins with, letter case
// ignored, moving past it.
std::optional<int> Name(std::string_view& text, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (text.size() >= names[i].size() && EqualFold(text.substr(0, names[i].size()), names[i])) {
      text.remove_prefix(names[i].size());
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// Between `min` and `max` ASCII digits, as many as there are.
std::optional<int> Number(std::string_view& text, size_t min, size_t max) {
  size_t n = 0;
  int value = 0;
  while (n < max && n < text.size() && text[n] >= '0' && text[n] <= '9') value = value * 10 + (text[n++] - '0');
  if (n < min) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

bool Store(std::optional<int> value, int& out, int add = 0) {
  if (value) out = *value + add;
  return value.has_value();
}

bool Meridiem(std::string_view& text, int& out) {
  if (!text.starts_with("AM") && !text.starts_with("PM")) return false;
  out = text[0] == 'P';
  text.remove_prefix(2);
  return true;
}

// `layout` holds W (weekday name), M (month name), D (day, one or two
// digits), Y (four-digit year), h (12-hour clock, one or two digits), H
// (two-digit hour), m (two-digit minute), P ("AM" or "PM") and Z (the zone,
// the rest of the text); any other character stands for itself.
std::optional<Clock> ReadClock(std::string_view layout, std::string_view text) {
  Clock c;
  for (char element : layout) {
    bool ok = false;
    switch (element) {
      case 'W': ok = Name(text, kWeekdays).has_value(); break;
      case 'M': ok = Store(Name(text, kMonths), c.month, 1); break;
      case 'D': ok = Store(Number(text, 1, 2), c.day); break;
      case 'Y': ok = Store(Number(text, 4, 4), c.year); break;
      case 'h': ok = Store(Number(text, 1, 2), c.hour); break;
      case 'H': ok = Store(Number(text, 2, 2), c.hour); break;
      case 'm': ok = Store(Number(text, 2, 2), c.minute); break;
      case 'P': ok = Meridiem(text, c.meridiem); break;
      case 'Z':
        c.zone = text;
        text = {};
        ok = !c.zone.empty();
        break;
      default:
        ok = text.starts_with(element);
        if (ok) text.remove_prefix(1);
    }
    if (!ok) return std::nullopt;
  }
  if (!text.empty()) return std::nullopt;
  return c;
}

// Seconds since 1970 of the clock read as UTC; none for a date or time
// that does not exist.
std::optional<int64_t> WallSeconds(Clock c) {
  if (c.meridiem >= 0) {
    if (c.hour < 1 || c.hour > 12) return std::nullopt;
    c.hour = c.hour % 12 + 12 * c.meridiem;
  }
  year_month_day date{std::chrono::year(c.year), std::chrono::month(static_cast<unsigned>(c.month)),
                      std::chrono::day(static_cast<unsigned>(c.day))};
  if (!date.ok() || c.hour > 23 || c.minute > 59) return std::nullopt;
  return sys_days(date).time_since_epoch().count() * int64_t{86400} + c.hour * 3600 + c.minute * 60;
}

// The abbreviations of the server's standard and summer time, read once.
struct LocalNames {
  std::string standard, summer;
};

const LocalNames& Local() {
  static const LocalNames names = [] {
    tzset();
    return LocalNames{tzname[0] ? tzname[0] : "", tzname[1] ? tzname[1] : ""};
  }();
  return names;
}

struct tm LocalTime(int64_t seconds) {
  struct tm local {};
  time_t t = static_cast<time_t>(seconds);
  localtime_r(&t, &local);
  return local;
}

bool IsAbbreviation(std::string_view zone) {
  return zone.size() >= 3 && zone.size() <= 5 && std::ranges::all_of(zone, [](char c) { return c >= 'A' && c <= 'Z'; });
}

// "GMT" or "GMT" with a signed hour offset, as seconds east of UTC.
std::optional<int64_t> GMTOffset(std::string_view zone) {
  if (!zone.starts_with("GMT")) return std::nullopt;
  zone.remove_prefix(3);
  if (zone.empty()) return 0;
  int sign = zone[0] == '-' ? -1 : zone[0] == '+' ? 1 : 0;
  zone.remove_prefix(1);
  std::optional<int> hours = Number(zone, 1, 2);
  if (sign == 0 || !hours || !zone.empty() || *hours > 23) return std::nullopt;
  return sign * *hours * int64_t{3600};
}

// The instant of a wall-clock reading in `zone`.
std::optional<int64_t> InZone(int64_t wall, std::string_view zone) {
  if (zone == "UTC") return wall;
  if (zone.starts_with("GMT")) {
    std::optional<int64_t> offset = GMTOffset(zone);
    if (!offset) return std::nullopt;
    return wall - *offset;
  }
  // The offset in force at the instant, found from the offset at the wall
  // clock read as UTC.
  int64_t instant = wall - LocalTime(wall - LocalTime(wall).tm_gmtoff).tm_gmtoff;
  struct tm at = LocalTime(instant);
  if (zone == Local().standard || zone == Local().summer || (at.tm_zone && zone == at.tm_zone)) return instant;
  if (IsAbbreviation(zone)) return wall;
  return std::nullopt;
}

std::optional<Reading> ByLayout(std::string_view layout, std::string_view text) {
  std::optional<Clock> clock = ReadClock(layout, text);
  if (!clock) return std::nullopt;
  std::optional<int64_t> wall = WallSeconds(*clock);
  if (!wall) return std::nullopt;
  std::optional<int64_t> instant = InZone(*wall, clock->zone);
  if (!instant) return std::nullopt;
  return Reading{clock->year, db::Instant::FromUnix(*instant)};
}

std::optional<Reading> RFC3339(std::string_view text) {
  db::Instant t = db::ParseTime(text);
  if (t.IsZero()) return std::nullopt;
  return Reading{std::stoi(std::string(text.substr(0, 4))), t};
}

// "2006-01-02 15:04:05", read as UTC.
std::optional<Reading> DateSpaceClock(std::string_view text) {
  if (text.size() != 19 || text[10] != ' ') return std::nullopt;
  std::string rfc(text);
  rfc[10] = 'T';
  return RFC3339(rfc + "Z");
}

using AppleLayout = std::optional<Reading> (*)(std::string_view);

constexpr std::array<AppleLayout, 6> appleLayouts = {
    [](std::string_view t) { return ByLayout("W M D,Y h:m P Z", t); },
    [](std::string_view t) { return ByLayout("W M D, Y h:m P Z", t); },
    [](std::string_view t) { return ByLayout("W, M D, Y h:m P Z", t); },
    [](std::string_view t) { return ByLayout("W M D,Y H:m Z", t); },
    RFC3339,
    DateSpaceClock,
};

}  // namespace

std::optional<db::Instant> parseAppleDate(std::string_view text) {
  std::string collapsed = CollapseWhiteSpace(text);
  for (AppleLayout layout : appleLayouts) {
    std::optional<Reading> reading = layout(collapsed);
    // Years up to 1970 mean "no date"; the instant itself must lie after
    // 1970 too, and within what can be stored.
    if (reading && reading->year > 1970 && reading->instant >= db::Instant::FromUnix(kFirstUnixSecond) &&
        reading->instant < db::Instant::FromUnix(kLastUnixSecond + 1)) {
      return reading->instant;
    }
  }
  return std::nullopt;
}

}  // namespace tallowmere::importer
