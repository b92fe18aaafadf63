// The headers that file bytes go out with, shared by every route that
// serves content (own files, share links, previews).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "db/time.h"

namespace tallowmere::httpapi {

// The name with every character outside printable ASCII, and every double
// quote and backslash, replaced by one "_" (an invalid UTF-8 byte counts as
// one character): the "filename" of old clients.
std::string AsciiName(std::string_view name);

// Whether a browser would run content of this media type as a page or
// script: HTML, SVG, XHTML and XML.
bool IsActiveContent(std::string_view media_type);

// "attachment; filename=a_b.txt; filename*=UTF-8''a%C3%9Fb.txt" for
// `disposition` "attachment" and the name "aßb.txt".
std::string ContentDisposition(std::string_view disposition, std::string_view name);

// An instant as the modification time that content is served with.
std::chrono::system_clock::time_point TimePoint(db::Instant t);

}  // namespace tallowmere::httpapi
