/*
 * Turns a log record into one line of JSON or of key=value text. EncodeLine passes time, level and
 * msg through AppendAttr, splices in attributes that were encoded earlier, and then adds those of
 * the call. AppendAttr writes the separator and the key, and AppendValue chooses the form by the
 * type held in the value. Floating-point numbers are first split into digits and a decimal point,
 * then laid out in fixed or exponent form by limits that differ between the two formats.
 */
#include "log/encode.h"

#include <charconv>
#include <cmath>

#include "kernel/strconv.h"
#include "kernel/text.h"

namespace tallowmere::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Escapes like the JSON encoder of Go's structured logger: invalid bytes
// become U+FFFD, and U+2028 and U+2029 are escaped for JavaScript's sake.
void AppendJSONString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    DecodedRune r = DecodeRune(text);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else if (!r.valid) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      out += "\\u202";
      out += kHex[r.rune & 0xF];
    } else {
      out += text.substr(0, r.width);
    }
    // The loop ends only if DecodeRune reports a width of at least 1, for invalid bytes too.
    text.remove_prefix(r.width);
  }
  out += '"';
}

// Text values are quoted when empty or when they hold a blank, '=', '"', a
// control, an invalid byte or an unprintable code point.
bool NeedsQuoting(std::string_view text) {
  // Without quotes an empty value would leave nothing visible after the '='.
  if (text.empty()) return true;
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    if (!r.valid) return true;
    if (r.rune < 0x80) {
      if (r.rune < 0x20 || r.rune == ' ' || r.rune == '=' || r.rune == '"') return true;
    } else if (r.rune == 0xFFFD || !IsPrint(r.rune)) {
      return true;
    }
    text.remove_prefix(r.width);
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) out += Quote(text);
  else out += text;
}

// A finite number's shortest round-trip digits: value = 0.digits × 10^point.
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// Splits the scientific form that to_chars writes: 123.45 becomes "1.2345e+02", so the digits are
// "12345" and the point is 3. The number must be finite, because infinity and NaN are written
// without the exponent this code looks for.
Decimal ShortestDigits(double number) {
  // The longest shortest-form double takes 24 characters, so to_chars cannot run out of room and
  // ec needs no check.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  Decimal d;
  if (text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  std::string_view exponent = text.substr(e + 1);
  const bool negative_exponent = exponent.front() == '-';
  int magnitude = 0;
  // The sign is skipped by hand because from_chars does not accept a leading '+'.
  std::from_chars(exponent.data() + 1, exponent.data() + exponent.size(), magnitude);
  // The added 1 moves the point from behind the first digit, as to_chars writes it, to in front of
  // it.
  d.point = (negative_exponent ? -magnitude : magnitude) + 1;
  return d;
}

std::string Fixed(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  const int count = static_cast<int>(d.digits.size());
  if (d.point <= 0) return out + "0." + std::string(static_cast<size_t>(-d.point), '0') + d.digits;
  if (d.point >= count) return out + d.digits + std::string(static_cast<size_t>(d.point - count), '0');
  return out + d.digits.substr(0, static_cast<size_t>(d.point)) + "." + d.digits.substr(static_cast<size_t>(d.point));
}

// `min_exponent_digits` is 2 for Go's %e ("1e+06") and 1 for JSON ("1e-7").
std::string Scientific(const Decimal& d, int min_exponent_digits) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  const int exponent = d.point - 1;
  std::string digits = std::to_string(std::abs(exponent));
  // One zero is enough, since the exponent has at least one digit and no caller asks for more than
  // two.
  if (static_cast<int>(digits.size()) < min_exponent_digits) digits.insert(0, "0");
  return out + (exponent < 0 ? "e-" : "e+") + digits;
}

std::string NonFinite(double number) {
  if (std::isnan(number)) return "NaN";
  return number > 0 ? "+Inf" : "-Inf";
}

// Go's shortest %g: exponent form below 1e-4 and from 1e6 on.
std::string TextFloat(double number) {
  if (!std::isfinite(number)) return NonFinite(number);
  Decimal d = ShortestDigits(number);
  const int exponent = d.point - 1;
  // 999999 has exponent 5 and stays fixed, while 1000000 has exponent 6 and becomes 1e+06; 0.0001
  // is still fixed.
  return exponent < -4 || exponent >= 6 ? Scientific(d, 2) : Fixed(d);
}

// JSON has no NaN or infinity; they are written as strings so that the line
// stays valid.
void AppendJSONFloat(std::string& out, double number) {
  if (!std::isfinite(number)) {
    AppendJSONString(out, NonFinite(number));
    return;
  }
  const double magnitude = std::abs(number);
  Decimal d = ShortestDigits(number);
  // Zero is tested on its own because it is below 1e-6 and would otherwise come out as "0e+0".
  out += magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21) ? Scientific(d, 1) : Fixed(d);
}

void AppendValue(std::string& out, Format format, const Value& value) {
  const bool json = format == Format::kJSON;
  std::visit(Overloaded{
                 [&](const std::string& text) { json ? AppendJSONString(out, text) : AppendTextString(out, text); },
                 [&](int64_t number) { out += std::to_string(number); },
                 [&](uint64_t number) { out += std::to_string(number); },
                 [&](double number) { json ? AppendJSONFloat(out, number) : void(out += TextFloat(number)); },
                 [&](bool flag) { out += flag ? "true" : "false"; },
                 [&](std::chrono::nanoseconds duration) {
                   // A duration is text in both formats, so JSON readers get a string and not a
                   // number.
                   const std::string text = FormatDuration(duration);
                   json ? AppendJSONString(out, text) : AppendTextString(out, text);
                 },
             },
             value.data());
}

}  // namespace

void AppendAttr(std::string& line, Format format, std::string_view key, const Value& value) {
  if (format == Format::kJSON) {
    line += ',';
    AppendJSONString(line, key);
    line += ':';
  } else {
    line += ' ';
    AppendTextString(line, key);
    line += '=';
  }
  AppendValue(line, format, value);
}

std::string EncodeLine(Format format, std::string_view time, Level level, std::string_view msg,
                       std::string_view fixed, std::initializer_list<Attr> attrs) {
  std::string line;
  AppendAttr(line, format, "time", time);
  AppendAttr(line, format, "level", LevelName(level));
  AppendAttr(line, format, "msg", msg);
  // Copied in as it stands, so it must be empty or start with a separator, and it must have been
  // encoded in this same format.
  line += fixed;
  for (const Attr& attr : attrs) AppendAttr(line, format, attr.key, attr.value);
  // Every attribute came with a leading separator; the first one's is
  // replaced by the opening brace or dropped.
  if (format == Format::kJSON) {
    line[0] = '{';
    line += "}\n";
  } else {
    line.erase(0, 1);
    line += '\n';
  }
  return line;
}

}  // namespace tallowmere::log
