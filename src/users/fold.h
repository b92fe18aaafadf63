// How user names, e-mail addresses and passwords are compared: surrounding
// white space dropped and letters lower-cased by Unicode's simple mapping.
// Bytes that are not valid UTF-8 pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace tallowmere::users {

// `text` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

// `text` with every letter lower-cased, locale-independent.
std::string Lower(std::string_view text);

}  // namespace tallowmere::users
