// Instants and their one stored text form, e.g. "2024-05-01T09:30:00.12Z":
// UTC, up to nine fraction digits with trailing zeros dropped, no "." when
// the fraction is zero. Every time column holds this text.
//
// Text order is instant order only across different seconds: within one
// second "...:00Z" sorts after "...:00.5Z". Expiry and other security
// decisions must therefore compare instants (or use CompareTimeText), never
// the raw texts.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace tallowmere::db {

// An instant in UTC with nanosecond precision, years 1 to 9999. The default
// value is the zero instant 0001-01-01T00:00:00Z, which means "not set".
class Instant {
 public:
  constexpr Instant() = default;
  // Any system clock reading, e.g. std::chrono::system_clock::now() + 24h.
  Instant(std::chrono::sys_time<std::chrono::nanoseconds> t);  // NOLINT(google-explicit-constructor)

  static Instant FromUnix(int64_t seconds, int32_t nanos = 0);

  bool IsZero() const { return *this == Instant(); }
  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }

  Instant operator+(std::chrono::nanoseconds d) const;
  Instant operator-(std::chrono::nanoseconds d) const { return *this + (-d); }
  // The time from `earlier` to this, saturated at the limits of nanoseconds
  // (so "now minus the zero instant" is very large, not an overflow).
  std::chrono::nanoseconds operator-(Instant earlier) const;

  auto operator<=>(const Instant&) const = default;

 private:
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t seconds_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;  // 0 to 999,999,999
};

// The current instant as time text.
std::string Now();

std::string FormatTime(Instant t);

// Parses RFC 3339 text with an optional fraction of up to nine digits and any
// zone offset ("Z", "+02:00", "-05:30"). Empty or unparsable text gives the
// zero instant; it never fails.
Instant ParseTime(std::string_view text);

// Orders two time texts by the instants they denote; unparsable text counts
// as the zero instant.
std::strong_ordering CompareTimeText(std::string_view a, std::string_view b);

}  // namespace tallowmere::db
