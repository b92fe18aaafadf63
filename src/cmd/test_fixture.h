// For the command tests: one command run as the executable would run it.
#pragma once

#include <cstdlib>
#include <optional>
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

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tallowmere::cmd
