/*
 * Matches the text exactly against two lists of spellings, so "tRUE" or " true" gives nothing.
 */
#include "kernel/strconv.h"

namespace tallowmere {

std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

}  // namespace tallowmere
