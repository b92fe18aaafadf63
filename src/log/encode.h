// The two line encodings of the logger. Internal to the log component.
#pragma once

#include <string>
#include <string_view>

#include "log/log.h"

namespace tallowmere::log {

enum class Format { kJSON, kText };

// Appends one attribute with its leading separator: ,"key":value in JSON,
// " key=value" in text.
void AppendAttr(std::string& line, Format format, std::string_view key, const Value& value);

// A whole line ending in a line feed. `time` is the time text, `fixed` the
// attributes that With encoded already.
std::string EncodeLine(Format format, std::string_view time, Level level, std::string_view msg,
                       std::string_view fixed, std::initializer_list<Attr> attrs);

}  // namespace tallowmere::log
