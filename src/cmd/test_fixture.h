// For the command tests: one command run as the executable would run it.
#pragma once

#include <string>

#include "cmd/commands.h"

namespace tallowmere::cmd {

// Runs the command with empty standard input; its standard output goes to `out`.
inline Status RunCapturing(const Args& args, std::string& out) {
  StringReader in("");
  StringWriter stdout_text, stderr_text;
  Status result = run(args, in, stdout_text, stderr_text);
  out = stdout_text.str();
  return result;
}

}  // namespace tallowmere::cmd
