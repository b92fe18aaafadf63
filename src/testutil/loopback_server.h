// A program that serves on a loopback port, started by a test and stopped
// with the object: python3's http.server over a folder, nginx, or a script
// of the test's own that takes its port as the last argument.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil/pebble.h"
#include "testutil/testutil.h"

namespace tallowmere::testutil {

class LoopbackServer {
 public:
  // `argv` gets the port appended; true once the port accepts connections.
  bool Start(std::vector<std::string> argv);
  // python3 -m http.server over `folder`.
  bool ServeFolder(const std::filesystem::path& folder);
  // nginx with one server on the port, whose directives (locations, a
  // root) `server_block` gives.
  bool ServeNginx(const std::string& server_block);
  void Stop() { child_.Stop(); }

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;
  std::string Log() const;

 private:
  bool StartAndWait(const std::vector<std::string>& argv);

  TempDir dir_;
  uint16_t port_ = 0;
  ChildProcess child_;
};

}  // namespace tallowmere::testutil
