// How user names, e-mail addresses and passwords are compared: surrounding
// white space dropped, letters lower-cased by Unicode's simple mapping and
// user names composed (NFC). Bytes that are not valid UTF-8 pass through
// unchanged.
#pragma once

#include <string>
#include <string_view>

namespace tallowmere::users {

// `text` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

// `text` with every letter lower-cased, locale-independent.
std::string Lower(std::string_view text);

// `text` in Unicode normalisation form C, so that a name typed composed or
// decomposed is the same name; text that is not UTF-8 is returned unchanged.
std::string NFC(std::string_view text);

}  // namespace tallowmere::users
