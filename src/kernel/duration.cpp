/*
 * Parses text such as "1h30m" or "-1.5s" into nanoseconds. ParseDuration strips the sign, then
 * repeatedly takes a whole number, an optional fraction and a unit, and adds their product to an
 * unsigned total. The sign is applied last, so that the most negative span, whose magnitude is one
 * above the largest positive one, can still be read. Errors quote the whole input, not the part
 * left to parse.
 */
#include "kernel/duration.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tallowmere {
namespace {

using std::chrono::nanoseconds;

// The magnitude of the most negative span; anything above it cannot be held.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Quotes like the messages operators know from other tools: every byte
// outside printable ASCII as \xNN, and '"' and '\' escaped.
std::string QuoteBytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

Error Invalid(std::string_view text) { return Error(ErrInvalidDuration, "time: invalid duration " + QuoteBytes(text)); }

std::optional<uint64_t> UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  // The micro sign and the Greek letter mu look alike but are different characters; both are
  // accepted.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; nullopt when their value exceeds kMaxMagnitude.
std::optional<uint64_t> LeadingInt(std::string_view& text) {
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    // Tested before multiplying, so the product cannot wrap: the most it can reach is 2^63 + 1,
    // which the second test refuses.
    if (value > kMaxMagnitude / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > kMaxMagnitude) return std::nullopt;
  }
  text.remove_prefix(i);
  return value;
}

// The digits after a decimal point as numerator / scale. Digits past the
// precision of 64 bits are consumed but ignored.
struct DecimalFraction {
  uint64_t numerator = 0;
  uint64_t scale = 1;
};

DecimalFraction LeadingFraction(std::string_view& text) {
  DecimalFraction f;
  bool saturated = false;
  size_t i = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    // Keeps moving past the digits, so that the unit is found after them.
    if (saturated) continue;
    // The limit on scale matters for leading zeros, where the numerator stays 0 while scale grows;
    // it stops at 10^19, which still fits.
    if (f.numerator > (kMaxMagnitude - 1) / 10 || f.scale > UINT64_MAX / 10) {
      saturated = true;
      continue;
    }
    f.numerator = f.numerator * 10 + static_cast<uint64_t>(text[i] - '0');
    f.scale *= 10;
  }
  text.remove_prefix(i);
  return f;
}

}  // namespace

Result<nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Zero needs no unit, with or without a sign. "00" does not match and still needs one.
  if (text == "0") return nanoseconds(0);
  if (text.empty()) return Fail(Invalid(original));

  uint64_t total = 0;
  while (!text.empty()) {
    if (text[0] != '.' && !IsDigit(text[0])) return Fail(Invalid(original));
    const size_t before_whole = text.size();
    const std::optional<uint64_t> whole = LeadingInt(text);
    if (!whole) return Fail(Invalid(original));
    // Comparing lengths tells a missing number from a zero: ".5s" and "1.s" are accepted, ".s" is
    // not.
    const bool has_whole = text.size() != before_whole;

    DecimalFraction fraction;
    bool has_fraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      const size_t before_fraction = text.size();
      fraction = LeadingFraction(text);
      has_fraction = text.size() != before_fraction;
    }
    if (!has_whole && !has_fraction) return Fail(Invalid(original));

    // A unit runs up to the next digit or point, so "1h-30m" fails with the unknown unit "h-".
    size_t unit_length = 0;
    while (unit_length < text.size() && text[unit_length] != '.' && !IsDigit(text[unit_length])) ++unit_length;
    if (unit_length == 0) {
      return Fail(ErrInvalidDuration, "time: missing unit in duration " + QuoteBytes(original));
    }
    const std::string_view unit_text = text.substr(0, unit_length);
    text.remove_prefix(unit_length);
    const std::optional<uint64_t> unit = UnitNanoseconds(unit_text);
    if (!unit) {
      return Fail(ErrInvalidDuration,
                  "time: unknown unit " + QuoteBytes(unit_text) + " in duration " + QuoteBytes(original));
    }

    // Dividing the limit avoids an overflowing product. The fraction then adds less than one unit,
    // which still fits 64 bits: 1.5h is 3,600 s plus 5 * 3,600 / 10 = 1,800 s.
    if (*whole > kMaxMagnitude / *unit) return Fail(Invalid(original));
    uint64_t value = *whole * *unit;
    // Exact: the fraction is below one unit, so the product fits 128 bits.
    value += static_cast<uint64_t>(static_cast<unsigned __int128>(fraction.numerator) * *unit / fraction.scale);
    // Written as a subtraction because total never exceeds the limit, while the sum could.
    if (value > kMaxMagnitude - total) return Fail(Invalid(original));
    total += value;
  }
  // Unsigned negation maps 2^63 to itself, and the cast turns that into the smallest int64_t.
  if (negative) return nanoseconds(static_cast<int64_t>(0 - total));
  // A positive span ends one nanosecond sooner, at 2^63 - 1.
  if (total > kMaxMagnitude - 1) return Fail(Invalid(original));
  return nanoseconds(static_cast<int64_t>(total));
}

}  // namespace tallowmere
