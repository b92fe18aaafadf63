/*
 * Tests names against two patterns by scanning backwards from the end of the text, and squeezes
 * white space by walking the text one decoded rune at a time. Both matchers rest on DigitsBefore,
 * which returns its own `end` when no digit stands there, so comparing the two enforces "at least
 * one digit". The views in a DupSplit point into the caller's text, which must outlive them.
 */
#include "importer/rules.h"

#include "kernel/text.h"

namespace tallowmere::importer {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsWordByte(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The start of the run of ASCII digits that ends at `end` (exclusive).
size_t DigitsBefore(std::string_view text, size_t end) {
  while (end > 0 && IsDigit(text[end - 1])) --end;
  return end;
}

// Whether `text` has `word` (lower-case ASCII) just before `end`, letter
// case ignored; moves `end` to its start.
bool WordBefore(std::string_view text, size_t& end, std::string_view word) {
  // The size test comes first because `end - word.size()` would wrap around for a short prefix.
  if (end < word.size() || !EqualFold(text.substr(end - word.size(), word.size()), word)) return false;
  end -= word.size();
  return true;
}

// The Unicode White_Space property.
bool IsWhiteSpace(char32_t rune) {
  return (rune >= 0x09 && rune <= 0x0D) || rune == 0x20 || rune == 0x85 || rune == 0xA0 || rune == 0x1680 ||
         (rune >= 0x2000 && rune <= 0x200A) || rune == 0x2028 || rune == 0x2029 || rune == 0x202F || rune == 0x205F ||
         rune == 0x3000;
}

}  // namespace

std::optional<DupSplit> dupRE(std::string_view text) {
  if (text.empty() || text.back() != ')') return std::nullopt;
  size_t digits = DigitsBefore(text, text.size() - 1);
  // For "a()" the digit run is empty; for "1)" it starts at 0, so that test must precede the read
  // of `text[digits - 1]`.
  if (digits == text.size() - 1 || digits == 0 || text[digits - 1] != '(') return std::nullopt;
  std::string_view stem = text.substr(0, digits - 1);
  if (stem.find('\n') != std::string_view::npos) return std::nullopt;
  return DupSplit{stem, text.substr(digits - 1)};
}

bool partRE(std::string_view text) {
  size_t end = text.size();
  size_t start = DigitsBefore(text, end);
  if (start == end || !WordBefore(text, start, " of ")) return false;
  end = start;
  start = DigitsBefore(text, end);
  if (start == end || !WordBefore(text, start, "part ")) return false;
  // Bytes above 0x7F are not word bytes, so "part" may directly follow a non-ASCII letter.
  return start == 0 || !IsWordByte(text[start - 1]);
}

std::string CollapseWhiteSpace(std::string_view text) {
  std::string out;
  bool space = false;
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    if (r.valid && IsWhiteSpace(r.rune)) {
      // The space is only noted here and written before the next kept rune, so a trailing run
      // vanishes; while `out` is empty a leading run is not noted either.
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out += text.substr(0, r.width);
    }
    text.remove_prefix(r.width);
  }
  return out;
}

}  // namespace tallowmere::importer
