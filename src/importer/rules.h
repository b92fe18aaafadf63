// The name patterns, white space and time bounds shared by the path and
// sidecar functions.
// The two patterns are hand-written matchers that accept exactly what their
// regular expressions accept under leftmost-first matching, where "." is any
// character but a line feed, "\d" an ASCII digit and "\b" an ASCII word
// boundary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallowmere::importer {

// 9999-12-31T23:59:59Z, the last second a stored instant can hold.
inline constexpr int64_t kLastUnixSecond = 253402300799;

struct DupSplit {
  std::string_view stem;  // the shortest prefix
  std::string_view mark;  // such as "(1)"
};

// "^(.*?)(\(\d+\))$"
std::optional<DupSplit> dupRE(std::string_view text);

// "(?i)\bpart \d+ of \d+$"
bool partRE(std::string_view text);

// `text` with each run of Unicode white space made one space, and none at
// either end.
std::string CollapseWhiteSpace(std::string_view text);

}  // namespace tallowmere::importer
