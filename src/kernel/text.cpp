/*
 * Decodes UTF-8 one unit at a time and builds the counting, repairing, cutting and quoting of text
 * on that. DecodeRune is the shared step: it gives a width of at least 1 even for a bad byte, so
 * the loops that remove that width from the front always end. Trimming, case folding and durations
 * do not decode at all; case folding leaves bytes outside ASCII untouched.
 */
#include "kernel/text.h"

#include <algorithm>
#include <cstdint>

namespace tallowmere {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The range the second byte of a sequence must fall in, which rules out
// overlong forms, surrogates and code points past U+10FFFF.
struct LeadRule {
  // Length of the whole sequence, lead byte included.
  size_t width;
  unsigned char second_low;
  unsigned char second_high;
};

// Gives false for bytes that cannot start a multi-byte sequence: continuation bytes, 0xC0 and
// 0xC1, and those above 0xF4. The narrow cases 0xE0 and 0xED come before the general three-byte
// range, which would otherwise take 0xED and let surrogates in: ED A0 80 would be U+D800, but A0
// is above the limit of 9F.
bool LeadRuleFor(unsigned char lead, LeadRule& rule) {
  if (lead >= 0xC2 && lead <= 0xDF) rule = {2, 0x80, 0xBF};
  else if (lead == 0xE0) rule = {3, 0xA0, 0xBF};
  else if (lead == 0xED) rule = {3, 0x80, 0x9F};
  else if (lead >= 0xE1 && lead <= 0xEF) rule = {3, 0x80, 0xBF};
  else if (lead == 0xF0) rule = {4, 0x90, 0xBF};
  else if (lead >= 0xF1 && lead <= 0xF3) rule = {4, 0x80, 0xBF};
  else if (lead == 0xF4) rule = {4, 0x80, 0x8F};
  else return false;
  return true;
}

// Both ends belong to the range.
struct RuneRange {
  char32_t first;
  char32_t last;
};

// Separators other than U+0020, format characters, surrogates and private
// use, in ascending order.
constexpr RuneRange kUnprintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// Takes the highest digit first and keeps leading zeros: the value 10 with two digits gives "0a".
void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(value >> shift) & 0xF];
}

void AppendEscapedRune(std::string& out, char32_t rune, std::string_view encoded) {
  // Both characters are printable, so they must be escaped before the IsPrint test would copy them
  // as they are.
  if (rune == '"' || rune == '\\') {
    out += '\\';
    out += static_cast<char>(rune);
    return;
  }
  if (IsPrint(rune)) {
    out += encoded;
    return;
  }
  switch (rune) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (rune < 0x80) {
    out += "\\x";
    AppendHex(out, rune, 2);
  } else if (rune < 0x10000) {
    out += "\\u";
    AppendHex(out, rune, 4);
  } else {
    out += "\\U";
    AppendHex(out, rune, 8);
  }
}

// "" for no fraction, else a point and the digits without trailing zeros.
std::string Fraction(uint64_t fraction, int digits) {
  if (fraction == 0) return "";
  std::string text(static_cast<size_t>(digits), '0');
  // Fills from the right, so leading zeros stay: 50 with three digits becomes "050", and then
  // ".05" once the final zero is cut.
  for (size_t i = text.size(); i > 0; --i, fraction /= 10) text[i - 1] = static_cast<char>('0' + fraction % 10);
  text.erase(text.find_last_not_of('0') + 1);
  return "." + text;
}

}  // namespace

DecodedRune DecodeRune(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1, true};
  LeadRule rule;
  // The size test also guards the reads of the following bytes.
  if (!LeadRuleFor(lead, rule) || text.size() < rule.width) return {lead, 1, false};
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < rule.second_low || second > rule.second_high) return {lead, 1, false};
  // The mask keeps the payload of the lead byte: 0x1F, 0x0F or 0x07 for widths 2, 3 and 4. For E2
  // 82 AC this gives 0x2, then 0x82 with the second byte, and 0x20AC with the third.
  char32_t rune = lead & (0x7F >> rule.width);
  rune = (rune << 6) | (second & 0x3F);
  for (size_t i = 2; i < rule.width; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if (!IsContinuation(next)) return {lead, 1, false};
    rune = (rune << 6) | (next & 0x3F);
  }
  return {rune, rule.width, true};
}

size_t CountRunes(std::string_view text) {
  size_t count = 0;
  for (; !text.empty(); ++count) text.remove_prefix(DecodeRune(text).width);
  return count;
}

bool ValidUTF8(std::string_view text) {
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    if (!r.valid) return false;
    text.remove_prefix(r.width);
  }
  return true;
}

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedRune r = DecodeRune(text);
    // Each bad byte becomes three, so the result can outgrow the reserved size.
    out += r.valid ? text.substr(0, r.width) : std::string_view("\xEF\xBF\xBD");
    text.remove_prefix(r.width);
  }
  return out;
}

std::string CutUTF8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t cut = max_bytes;
  // Only a valid sequence that starts at most three bytes before the cut can
  // be split by it; invalid bytes are units of their own.
  for (size_t back = 1; back <= 3 && back <= cut; ++back) {
    // Steps back from the cut to the nearest byte that can start a sequence. For the bytes 61 E2
    // 82 AC and a limit of 3, index 2 is a continuation and index 1 starts a sequence of width 3
    // that reaches past the 2 bytes before the cut, so the cut moves to 1.
    const size_t start = cut - back;
    if (IsContinuation(static_cast<unsigned char>(text[start]))) continue;
    DecodedRune r = DecodeRune(text.substr(start));
    if (r.valid && r.width > back) cut = start;
    break;
  }
  return std::string(text.substr(0, cut));
}

bool IsPrint(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  if (rune < 0xA0) return false;
  if ((rune & 0xFFFE) == 0xFFFE) return false;  // the noncharacters ending each plane
  for (const RuneRange& range : kUnprintable) {
    // Relies on the ascending order of the table: a rune below this range lies in a gap and is
    // printable.
    if (rune < range.first) return true;
    if (rune <= range.last) return false;
  }
  // The last range ends at U+10FFFF, so only values beyond Unicode get here.
  return false;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    if (r.valid) {
      AppendEscapedRune(out, r.rune, text.substr(0, r.width));
    } else {
      // Written as the raw byte, which keeps it distinct from a valid U+FFFD in the text.
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
    }
    text.remove_prefix(r.width);
  }
  out += '"';
  return out;
}

std::string_view Trim(std::string_view text, std::string_view blanks) {
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // A character outside `blanks` exists at this point, so the search from the end finds one too.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string_view TrimAsciiSpace(std::string_view text) { return Trim(text, kAsciiSpace); }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const int64_t count = duration.count();
  const bool negative = count < 0;
  // Unsigned so that the most negative duration keeps its magnitude.
  const uint64_t ns = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  std::string text = negative ? "-" : "";
  if (ns == 0) return "0s";
  if (ns < 1'000) return text + std::to_string(ns) + "ns";
  // 1500 ns gives 1 and a fraction of 500 in three digits, hence "1.5µs".
  if (ns < 1'000'000) return text + std::to_string(ns / 1'000) + Fraction(ns % 1'000, 3) + "µs";
  if (ns < 1'000'000'000) return text + std::to_string(ns / 1'000'000) + Fraction(ns % 1'000'000, 6) + "ms";
  const uint64_t seconds = ns / 1'000'000'000;
  const uint64_t hours = seconds / 3600;
  const uint64_t minutes = seconds / 60;
  if (hours > 0) text += std::to_string(hours) + "h";
  // minutes is the total, not the part within the hour, so it is above zero whenever hours is.
  // That keeps the "0m" for 7205.25 s: 2 hours, 120 minutes and 5.25 seconds left give
  // "2h0m5.25s".
  if (minutes > 0) text += std::to_string(minutes % 60) + "m";
  return text + std::to_string(seconds % 60) + Fraction(ns % 1'000'000'000, 9) + "s";
}

}  // namespace tallowmere
