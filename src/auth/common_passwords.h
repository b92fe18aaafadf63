// The passwords sign-up forms see most. Internal to the auth component.
#pragma once

#include <string_view>

namespace tallowmere::auth {

// `candidate` is lower-case with spaces, hyphens, dots and underscores removed.
bool IsCommonPassword(std::string_view candidate);

}  // namespace tallowmere::auth
