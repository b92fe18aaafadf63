/*
 * Connects stream sockets without blocking past a deadline. DialTcp looks up the host and passes
 * each address to ConnectSocket, which starts the connection and lets WaitReady poll until it is
 * decided. One deadline and one stop token go through all three, so time spent on one address is
 * gone for the next.
 */
#include "kernel/socket.h"

#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/core.h>

#include "kernel/fs.h"

namespace tallowmere {
namespace {

// Waits are cut into slices so that a stop request ends them soon.
constexpr auto kPollSlice = std::chrono::milliseconds(100);

Error SysError(std::string_view what, int err) { return Error::Msg(fmt::format("{}: {}", what, std::strerror(err))); }

std::string NumericAddress(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST];
  if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return host;
}

}  // namespace

Status WaitReady(int fd, short events, SteadyTime deadline, const std::stop_token* stop) {
  for (;;) {
    if (stop && stop->stop_requested()) return Fail(Error::Msg("cancelled"));
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return Fail(Error::Msg("timed out"));
    auto slice = std::min<std::chrono::steady_clock::duration>(left, kPollSlice);
    pollfd p{fd, events, 0};
    // Rounded up, because a remainder of 0.4 ms would otherwise become 0 and the loop would spin
    // without waiting.
    int rc = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    // poll also reports errors and hang-ups here, so success means only that the descriptor has
    // something to report.
    if (rc > 0) return {};
    // A slice that ran out and an interrupted call both go round again, to test the stop token and
    // deadline anew.
    if (rc < 0 && errno != EINTR) return Fail(SysError("poll", errno));
  }
}

Result<int> ConnectSocket(const sockaddr* address, socklen_t length, SteadyTime deadline, const std::stop_token& stop) {
  UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(SysError("socket", errno));
  if (::connect(fd.get(), address, length) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return Fail(Error::Msg(std::strerror(errno)));
    TRY(WaitReady(fd.get(), POLLOUT, deadline, &stop));
    // Writability does not prove a connection; SO_ERROR holds the outcome of the attempt.
    int err = 0;
    socklen_t size = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &size);
    if (err != 0) return Fail(Error::Msg(std::strerror(err)));
  }
  // From here the caller must close the descriptor.
  return fd.Release();
}

Result<int> DialTcp(const std::string& host, const std::string& port, SteadyTime deadline, const std::stop_token& stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(Error::Msg(fmt::format("lookup {}: {}", host, gai_strerror(rc))));
  }
  // Frees the list on every return below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  Error last = Error::Msg("no address");
  for (addrinfo* a = addresses.get(); a; a = a->ai_next) {
    auto fd = ConnectSocket(a->ai_addr, a->ai_addrlen, deadline, stop);
    if (fd) return *fd;
    last = fd.error().Wrap("connect to " + NumericAddress(a->ai_addr, a->ai_addrlen));
    // The remaining addresses would only be cancelled too.
    if (stop.stop_requested()) break;
  }
  return Fail(std::move(last));
}

}  // namespace tallowmere
