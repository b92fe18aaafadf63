// UTF-8 helpers that are safe on any bytes, ASCII-only trimming and case
// folding, and the text forms of values that the command line and the logs
// share (quoted strings, durations), and a hash for maps keyed by text.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tallowmere {

// For maps keyed by std::string, with std::equal_to<>: a look-up by a view
// of the text finds its entry without copying it.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One decoded code point. An invalid byte (stray continuation, overlong
// form, surrogate, beyond U+10FFFF, cut-off sequence) decodes as one byte
// wide and not valid, so a scan always moves on.
struct DecodedRune {
  char32_t rune;
  size_t width;
  bool valid;
};

// Decodes the code point at the start of `text`, which must not be empty.
DecodedRune DecodeRune(std::string_view text);

bool ValidUTF8(std::string_view text);
// The text with each invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);

// The number of code points, each invalid byte counting as one.
size_t CountRunes(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not end inside a
// UTF-8 sequence. Invalid bytes count as one-byte units.
std::string CutUTF8(std::string_view text, size_t max_bytes);

// Whether a code point is shown as itself when quoting: letters, marks,
// numbers, punctuation, symbols and the ASCII space. Controls, format
// characters, separators other than U+0020, private-use code points and
// noncharacters are not; unassigned code points count as printable.
bool IsPrint(char32_t rune);

// `text` double-quoted with backslash escapes, as Go's %q writes it:
// \a \b \f \n \r \t \v, \" and \\, \xNN for invalid bytes and ASCII
// controls, \uNNNN or \UNNNNNNNN for other unprintable code points.
std::string Quote(std::string_view text);

// ASCII white space as isspace sees it in the C locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `text` without any of the characters of `blanks` at either end.
std::string_view Trim(std::string_view text, std::string_view blanks);
std::string_view TrimAsciiSpace(std::string_view text);

// Lower-cases the ASCII letters A to Z only; every other byte stays.
char AsciiLower(char c);
std::string AsciiLower(std::string_view text);

// Compares text without regard to the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// A duration as Go writes it: "0s", "850ns", "1.5µs", "12ms", "1.5s",
// "1m30s", "2h0m5.25s".
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace tallowmere
