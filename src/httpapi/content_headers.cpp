/*
 * Turns a file name into a Content-Disposition value and sorts out media types that a browser
 * would run. The name goes out twice: AsciiName and ParameterValue make the plain form for old
 * clients, EscapeSegment the exact bytes for newer ones. The functions depend on their arguments
 * alone and share no state.
 */
#include "httpapi/content_headers.h"

#include <array>

#include "http/url.h"
#include "kernel/text.h"

namespace tallowmere::httpapi {
namespace {

// Unreserved and sub-delimiter bytes that a path segment keeps as they are.
bool KeptInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string EscapeSegment(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Without the cast a byte above 0x7F could be negative and index outside kHex. As unsigned,
    // 0xC3 splits into 12 and 3 and gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (KeptInSegment(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A parameter value as a token when it is one, else as a quoted string.
std::string ParameterValue(std::string_view value) {
  if (http::IsToken(value)) return std::string(value);
  std::string out = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string AsciiName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const DecodedRune r = DecodeRune(name);
    // The loop ends only if each decoded character, valid or not, takes at least one byte off the
    // name.
    name.remove_prefix(r.width);
    const bool plain = r.valid && r.rune >= 0x20 && r.rune <= 0x7E && r.rune != '"' && r.rune != '\\';
    out += plain ? static_cast<char>(r.rune) : '_';
  }
  return out;
}

bool IsActiveContent(std::string_view media_type) {
  const std::string lower = AsciiLower(media_type);
  constexpr std::array<std::string_view, 5> kActive{"text/html", "image/svg", "application/xhtml",
                                                    "application/xml", "text/xml"};
  for (std::string_view prefix : kActive) {
    // A prefix is enough, so "image/svg" also covers "image/svg+xml" and parameters after the type
    // do not matter.
    if (std::string_view(lower).starts_with(prefix)) return true;
  }
  return false;
}

std::string ContentDisposition(std::string_view disposition, std::string_view name) {
  std::string out(disposition);
  out += "; filename=";
  out += ParameterValue(AsciiName(name));
  out += "; filename*=UTF-8''";
  out += EscapeSegment(name);
  return out;
}

std::chrono::system_clock::time_point TimePoint(db::Instant t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.UnixSeconds()) +
                                                                      std::chrono::nanoseconds(t.Nanos())));
}

}  // namespace tallowmere::httpapi
