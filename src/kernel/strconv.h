// Small text conversions shared by the command line and the configuration.
#pragma once

#include <optional>
#include <string_view>

namespace tallowmere {

// "1", "t", "T", "true", "TRUE", "True" and their false twins, as Go reads
// booleans; anything else is nothing.
std::optional<bool> ParseBool(std::string_view text);

// The visitor of several lambdas for std::visit.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace tallowmere
