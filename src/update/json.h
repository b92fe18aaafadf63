// Reading the pending record; internal to update.
#pragma once

#include <string_view>

#include "update/update.h"

namespace tallowmere::update {

Result<Staged> ParseStaged(std::string_view text);

}  // namespace tallowmere::update
