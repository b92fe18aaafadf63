/*
 * Opens a stream socket to a Unix path or a TCP address and moves bytes over it. Both dial paths
 * turn the timeout into a fixed point in time. A Connection takes over such a socket, makes it
 * non-blocking and waits in poll only when the kernel has no room or no data, so one deadline
 * covers the waits of the whole exchange.
 */
#include "scan/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "kernel/netaddr.h"
#include "kernel/socket.h"

namespace tallowmere::scan {
namespace {

Error SysError(std::string_view what, int err) { return Error::Msg(fmt::format("{}: {}", what, std::strerror(err))); }

Result<int> DialUnix(const std::string& path, Clock::time_point deadline, const std::stop_token& stop) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than the field: the zeroed byte left over ends it.
  if (path.empty() || path.size() >= sizeof address.sun_path) return Fail(Error::Msg("bad socket path"));
  std::memcpy(address.sun_path, path.data(), path.size());
  auto fd = ConnectSocket(reinterpret_cast<const sockaddr*>(&address), sizeof address, deadline, stop);
  if (!fd) return Fail(fd.error().Wrap("connect"));
  return *fd;
}

Result<int> DialTcpAddress(const std::string& hostport, Clock::time_point deadline, const std::stop_token& stop) {
  HostPort hp = TRY(SplitHostPort(hostport));
  return DialTcp(hp.host, hp.port, deadline, stop);
}

}  // namespace

Result<int> DialDirect(const Endpoint& endpoint, std::chrono::nanoseconds timeout, std::stop_token stop) {
  auto deadline = Clock::now() + timeout;
  if (endpoint.network == Endpoint::Network::kUnix) return DialUnix(endpoint.address, deadline, stop);
  return DialTcpAddress(endpoint.address, deadline, stop);
}

Connection::Connection(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {
  // A socket from a caller's dial function may be blocking.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The source is left with -1, so its destructor does not close the socket a second time.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), deadline_(other.deadline_) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

Status Connection::Wait(short events) { return WaitReady(fd_, events, deadline_); }

Status Connection::Write(std::string_view data) {
  while (!data.empty()) {
    // Without the flag, writing to a peer that has closed would raise SIGPIPE and by default end
    // the process. A send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      TRY(Wait(POLLOUT));
    } else if (errno != EINTR) {
      return Fail(SysError("write", errno));
    }
  }
  return {};
}

// Tries before it waits, so data already there is returned without a look at the deadline. An
// interrupted call is simply repeated.
Result<size_t> Connection::Read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      TRY(Wait(POLLIN));
    } else if (errno != EINTR) {
      return Fail(SysError("read", errno));
    }
  }
}

}  // namespace tallowmere::scan
