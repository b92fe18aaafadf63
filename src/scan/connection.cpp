#include "scan/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "kernel/fs.h"
#include "kernel/netaddr.h"

namespace tallowmere::scan {
namespace {

// Waits are cut into slices so that a stop request ends a dial soon.
constexpr auto kPollSlice = std::chrono::milliseconds(100);

Error SysError(std::string_view what, int err) { return Error::Msg(fmt::format("{}: {}", what, std::strerror(err))); }

// Polls `fd` for `events` until `deadline`; `stop` (when given) ends it.
Status WaitFor(int fd, short events, Clock::time_point deadline, const std::stop_token* stop) {
  for (;;) {
    if (stop && stop->stop_requested()) return Fail(ErrCancelled);
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Fail(Error::Msg("timed out"));
    auto slice = std::min<Clock::duration>(left, kPollSlice);
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return Fail(SysError("poll", errno));
  }
}

// A non-blocking connect of a new socket to one address.
Result<int> ConnectOne(int family, const sockaddr* address, socklen_t length, Clock::time_point deadline,
                       const std::stop_token& stop) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(SysError("socket", errno));
  if (::connect(fd.get(), address, length) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return Fail(SysError("connect", errno));
    TRY(WaitFor(fd.get(), POLLOUT, deadline, &stop));
    int err = 0;
    socklen_t size = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &size);
    if (err != 0) return Fail(SysError("connect", err));
  }
  return fd.Release();
}

Result<int> DialUnix(const std::string& path, Clock::time_point deadline, const std::stop_token& stop) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return Fail(Error::Msg("bad socket path"));
  std::memcpy(address.sun_path, path.data(), path.size());
  return ConnectOne(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address, deadline, stop);
}

Result<int> DialTcp(const std::string& hostport, Clock::time_point deadline, const std::stop_token& stop) {
  HostPort hp = TRY(SplitHostPort(hostport));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &found); rc != 0) {
    return Fail(Error::Msg(fmt::format("lookup {}: {}", hp.host, gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  Error last = Error::Msg("no address");
  for (addrinfo* a = addresses.get(); a; a = a->ai_next) {
    auto fd = ConnectOne(a->ai_family, a->ai_addr, a->ai_addrlen, deadline, stop);
    if (fd) return *fd;
    last = fd.error();
    if (stop.stop_requested()) break;
  }
  return Fail(std::move(last));
}

}  // namespace

Result<int> DialDirect(const Endpoint& endpoint, std::chrono::nanoseconds timeout, std::stop_token stop) {
  auto deadline = Clock::now() + timeout;
  if (endpoint.network == Endpoint::Network::kUnix) return DialUnix(endpoint.address, deadline, stop);
  return DialTcp(endpoint.address, deadline, stop);
}

Connection::Connection(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {
  // A socket from a caller's dial function may be blocking.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), deadline_(other.deadline_) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

Status Connection::Wait(short events) { return WaitFor(fd_, events, deadline_, nullptr); }

Status Connection::Write(std::string_view data) {
  while (!data.empty()) {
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
