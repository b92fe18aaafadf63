// Non-blocking stream sockets with one deadline: the waiting and connecting
// that the clients of outside servers (mail, the malware scanner) share.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <stop_token>
#include <string>

#include "kernel/error.h"

namespace tallowmere {

using SteadyTime = std::chrono::steady_clock::time_point;

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT): "timed out" at
// the deadline, "cancelled" once `stop` (when given) is requested.
Status WaitReady(int fd, short events, SteadyTime deadline, const std::stop_token* stop = nullptr);

// A new non-blocking stream socket connected to `address` by the deadline.
// Errors carry only the cause ("Connection refused", "timed out"), for the
// caller to say what it was connecting to.
Result<int> ConnectSocket(const sockaddr* address, socklen_t length, SteadyTime deadline, const std::stop_token& stop);

// Tries each address of `host` in turn and gives the first socket that
// connects. Errors read like "lookup mail.lan: Name or service not known"
// or "connect to 127.0.0.1: Connection refused".
Result<int> DialTcp(const std::string& host, const std::string& port, SteadyTime deadline, const std::stop_token& stop);

}  // namespace tallowmere
