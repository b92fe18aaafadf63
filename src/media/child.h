// The one way the media service starts ffmpeg, ffprobe and soffice: a
// reduced environment, lowered priority, its own session with no terminal,
// nothing inherited but stdin from /dev/null and the two output pipes, and
// a time limit or cancellation that ends the whole process group.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "kernel/error.h"
#include "kernel/io.h"

namespace tallowmere::media {

inline const ErrorKind ErrTimedOut{"media: child process timed out"};
inline const ErrorKind ErrCancelled{"media: child process cancelled"};

// A command that runs as long as its caller's stop token lets it.
inline constexpr std::chrono::milliseconds kNoTimeout = std::chrono::milliseconds::max();

struct Command {
  std::string program{};  // absolute path
  std::vector<std::string> args{};
  std::vector<std::string> extra_env{};  // "NAME=value" after the fixed two
  std::chrono::milliseconds timeout{30'000};
  std::stop_token stop{};
  // Streams standard output with back-pressure; collected when null.
  Writer* out = nullptr;
  // Standard error joins standard output (collected or streamed).
  bool merge_stderr = false;
  // In a user, network and PID namespace of its own: no network but a
  // loopback of its own, and every process it starts dies with it or with
  // the server. The run fails when the namespaces cannot be made.
  bool no_network = false;
};

struct Outcome {
  std::string out{};  // collected standard output (and error when merged)
  std::string err{};  // standard error, capped
  int exit_status = -1;  // -1 when a signal ended it
  bool Ok() const { return exit_status == 0; }
};

// The environment every child gets before a command's own entries.
std::vector<std::string> HardenedEnvironment();

// Runs the command from the calling thread, which the child's parent-death
// signal follows. Fails only when the child cannot start, overstays its
// limit or is cancelled; its exit status is the caller's to judge.
Result<Outcome> Run(const Command& command);

// Whether this process may give a child its own user and network
// namespace; found once.
bool NetworkIsolationAvailable();

}  // namespace tallowmere::media
