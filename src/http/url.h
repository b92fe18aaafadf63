// Percent-decoding and path cleaning shared by requests and the router.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallowmere::http {

// Decodes %XX escapes; nothing when an escape is malformed. In query mode a
// '+' stands for a space.
std::optional<std::string> PathUnescape(std::string_view text);
std::optional<std::string> QueryUnescape(std::string_view text);

// The canonical form of a slash-separated path: one leading slash, no
// empty, "." or ".." segments, a trailing slash kept.
std::string CleanPath(std::string_view path);

// Whether `c` may appear in an HTTP token (a method or a header name).
bool IsTokenChar(char c);
bool IsToken(std::string_view text);

}  // namespace tallowmere::http
