/*
 * Walks UTF-8 text one code point at a time to trim and lower-case it, and hands whole strings to
 * ICU for composition. DecodeRune's valid flag and width steer the loops, so malformed bytes are
 * kept as they are instead of being mapped. No state is kept between calls.
 */
#include "users/fold.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "kernel/text.h"

namespace tallowmere::users {
namespace {

bool IsSpace(const DecodedRune& r) { return r.valid && u_isUWhiteSpace(static_cast<UChar32>(r.rune)); }

// The width of the code point that ends `text` (not empty); an invalid
// trailing byte counts as one.
size_t LastRuneWidth(std::string_view text) {
  // Only a decode that fills the whole tail counts: in "aé" the last two bytes C3 A9 decode with
  // width 2, while the tail "ab" decodes as a with width 1 and ends at the fallback.
  for (size_t width = 2; width <= 4 && width <= text.size(); ++width) {
    DecodedRune r = DecodeRune(text.substr(text.size() - width));
    if (r.valid && r.width == width) return width;
  }
  return 1;
}

void AppendUTF8(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    // U+00FC becomes C3 BC: 0xFC >> 6 is 3, and its low six bits are 3C.
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

}  // namespace

// The result is a view into the caller's bytes and must not outlive them.
std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    DecodedRune first = DecodeRune(text);
    if (!IsSpace(first)) break;
    text.remove_prefix(first.width);
  }
  while (!text.empty()) {
    size_t width = LastRuneWidth(text);
    if (!IsSpace(DecodeRune(text.substr(text.size() - width)))) break;
    text.remove_suffix(width);
  }
  return text;
}

std::string Lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    if (r.valid) {
      AppendUTF8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.rune))));
    } else {
      out += text.substr(0, r.width);
    }
    text.remove_prefix(r.width);
  }
  return out;
}

std::string NFC(std::string_view text) {
  // fromUTF8 would turn malformed sequences into U+FFFD, so such text has to leave before the
  // conversion.
  if (!ValidUTF8(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString composed =
      nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
                     status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  return composed.toUTF8String(out);
}

}  // namespace tallowmere::users
