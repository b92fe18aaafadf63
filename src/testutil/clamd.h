// A real clamd for tests: its own folder, a tiny private signature database
// that detects the EICAR test file (and nothing else), a Unix socket and a
// loopback TCP port. Starts in well under a second, as no official
// database is loaded.
//
//   SKIP_WITHOUT("clamd");
//   auto clamd = testutil::Clamd::Start();
//   ASSERT_TRUE(clamd);
//   scan::Scanner scanner{.addr = clamd->UnixAddress()};
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "testutil/testutil.h"

namespace tallowmere::testutil {

class Clamd {
 public:
  struct Options {
    // clamd's StreamMaxLength ("1M"); empty keeps the daemon's default.
    std::string stream_max_length;
  };

  // Null, with a test failure that shows the daemon's log, when the daemon
  // does not answer PING in time.
  static std::unique_ptr<Clamd> Start(const Options& options);
  static std::unique_ptr<Clamd> Start() { return Start(Options{}); }
  ~Clamd();
  Clamd(const Clamd&) = delete;
  Clamd& operator=(const Clamd&) = delete;

  // "unix:<socket path>" and "tcp:127.0.0.1:<port>".
  std::string UnixAddress() const;
  std::string TcpAddress() const;

  // Ends the daemon (SIGTERM) and waits for it.
  void Stop();
  // Freezes the daemon (SIGSTOP): connections are still accepted by the
  // kernel, but nothing answers. Resume lets it go on.
  void Pause();
  void Resume();

  std::string Log() const;

  // The 68-byte EICAR test file, put together at run time so that no file
  // of the source tree is itself flagged by a scanner.
  static std::string Eicar();

 private:
  Clamd() = default;
  bool Spawn(const Options& options);
  bool WaitUntilReady();

  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool paused_ = false;
};

}  // namespace tallowmere::testutil
