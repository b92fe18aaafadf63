// Serving seekable content: ranges, conditional requests and HEAD.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "kernel/io.h"

namespace tallowmere::http {

// Answers `req` with `content`: the preconditions If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since and If-Range in the
// order of RFC 9110, one range as 206, several as multipart/byteranges,
// unsatisfiable ones as 416. "Content-Type" comes from the extension of
// `name` unless the handler set one. An epoch `modtime` means unknown and an
// empty `etag` means none.
void ServeContent(Request& req, ResponseWriter& w, std::string_view name,
                  std::chrono::system_clock::time_point modtime, ReaderAt& content, std::string_view etag);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHttpDate(std::chrono::system_clock::time_point t);
// Accepts the IMF-fixdate, RFC 850 and asctime forms.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

// The media type of a file name's extension, or "" when unknown.
std::string_view TypeByExtension(std::string_view name);

}  // namespace tallowmere::http
