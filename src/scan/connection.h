// A stream socket to the daemon with one deadline for the whole exchange.
#pragma once

#include <chrono>
#include <span>
#include <stop_token>
#include <string_view>

#include "kernel/error.h"
#include "scan/scanner.h"

namespace tallowmere::scan {

using Clock = std::chrono::steady_clock;

// Connects to the endpoint within `timeout`; `stop` ends the attempt early.
Result<int> DialDirect(const Endpoint& endpoint, std::chrono::nanoseconds timeout, std::stop_token stop);

class Connection {
 public:
  // Takes ownership of the connected socket `fd`.
  Connection(int fd, Clock::time_point deadline);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  Status Write(std::string_view data);
  // Up to buffer.size() bytes; 0 at the end of the stream.
  Result<size_t> Read(std::span<char> buffer);

 private:
  // Waits until the socket is ready for `events`, or fails at the deadline.
  Status Wait(short events);

  int fd_;
  Clock::time_point deadline_;
};

}  // namespace tallowmere::scan
