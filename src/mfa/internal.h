// Helpers shared by the code parsers and generators. Internal to mfa.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kernel/error.h"

namespace tallowmere::mfa {

// The text without any U+0020.
std::string WithoutBlanks(std::string_view text);


}  // namespace tallowmere::mfa
