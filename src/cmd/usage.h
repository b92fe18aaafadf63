#pragma once

#include <string>

#include "kernel/error.h"
#include "kernel/io.h"

namespace tallowmere::cmd {

inline const ErrorKind ErrNoCommand{"no valid command given"};

std::string UsageText();

// Writes the usage text and returns the error "no valid command given".
Status usage(Writer& out);

}  // namespace tallowmere::cmd
