// Shared by the uploads component's sources.
#pragma once

#include <cerrno>
#include <chrono>
#include <string_view>

#include "kernel/error.h"

namespace tallowmere::uploads {

// An open session lives this long after its creation or its latest new chunk.
inline constexpr std::chrono::hours kIdleLifetime{24};
// A done or aborted session is removed once idle this long.
inline constexpr std::chrono::hours kFinishedLifetime{1};

// "context: <strerror(err)>".
Error SystemError(std::string_view context, int err = errno);

}  // namespace tallowmere::uploads
