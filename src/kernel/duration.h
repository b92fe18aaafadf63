// Spans of time in the text form that operators write in the configuration
// and that the logs print: "12h", "1h30m", "1.5s", "-300ms".
#pragma once

#include <chrono>
#include <string_view>

#include "kernel/error.h"
#include "kernel/text.h"  // FormatDuration, the inverse of ParseDuration

namespace tallowmere {

inline const ErrorKind ErrInvalidDuration{"time: invalid duration"};

// An optional sign, then one or more decimal numbers, each with an optional
// fraction and a unit: "ns", "us" (or "µs"), "ms", "s", "m", "h". A bare "0"
// is zero. A number without a unit, and a span beyond the range of
// nanoseconds, is ErrInvalidDuration with Go's message for it, as in
// `time: missing unit in duration "90"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace tallowmere
