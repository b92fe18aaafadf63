/*
 * Carries a mail session over a socket, first in the clear and after StartTls through OpenSSL,
 * behind the same ReadLine and Write. ReadSome and WriteSome choose the path by whether ssl_ is
 * set; they try the call first and wait only when it cannot go on, handing the deadline and the
 * stop token to the wait. Bytes received beyond the current line stay in pending_ for the next
 * ReadLine.
 */
#include "mail/connection.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "kernel/socket.h"

namespace tallowmere::mail {
namespace {

std::string SysError(std::string_view what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

// The reason OpenSSL gave for the last failure, with the certificate
// check's own reason when that is what failed.
std::string TlsError(std::string_view operation, SSL* ssl) {
  std::string reason;
  if (unsigned long code = ERR_peek_last_error()) {
    const char* text = ERR_reason_error_string(code);
    reason = text ? text : fmt::format("OpenSSL error {:#x}", code);
  }
  // Empties the whole queue, since an old entry would distort how the next TLS call's result is
  // read.
  ERR_clear_error();
  if (ssl) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      reason = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
    }
  }
  // Nothing is queued when, for example, the peer just dropped the connection.
  if (reason.empty()) reason = "connection closed";
  return fmt::format("{}: {}", operation, reason);
}

// StartTls uses this to choose between checking an IP address and a host name. The buffer has the
// size of an IPv6 address, which also holds an IPv4 one.
bool IsIpAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// OpenSSL writes to the socket with write(2), which raises SIGPIPE when the
// server has gone. Blocks the signal for this thread during a TLS call and
// swallows one that the call raised.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Remembered so that the destructor leaves alone a signal that was already waiting before the
    // TLS call.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        // A zero timeout takes the pending signal without blocking. This must happen before the
        // old mask returns, or the signal would be delivered at that moment.
        timespec none{};
        sigtimedwait(&pipe_, nullptr, &none);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

std::string JoinHostPort(std::string_view host, uint16_t port) {
  // A colon can only mean an IPv6 host here: "::1" with port 25 becomes "[::1]:25".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<Connection> Connection::Dial(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                                    std::stop_token stop) {
  // The timeout covers connecting only. The new connection starts with the latest possible
  // deadline until SetDeadline is called.
  int fd = TRY(DialTcp(host, std::to_string(port), Clock::now() + timeout, stop));
  return Connection(fd, std::move(stop));
}

// Leaves -1 in the source, so its destructor does not close the socket that now belongs here.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      stop_(std::move(other.stop_)),
      deadline_(other.deadline_),
      ctx_(std::move(other.ctx_)),
      ssl_(std::move(other.ssl_)),
      pending_(std::move(other.pending_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    stop_ = std::move(other.stop_);
    deadline_ = other.deadline_;
    ctx_ = std::move(other.ctx_);
    ssl_ = std::move(other.ssl_);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

Connection::~Connection() { Close(); }

// Freeing the SSL object does not close the descriptor it was given, so that is done separately.
// Setting fd_ to -1 makes a second call harmless.
void Connection::Close() {
  ssl_.reset();
  ctx_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status Connection::Wait(short events) { return WaitReady(fd_, events, deadline_, &stop_); }

// Success means only that the socket is ready, and the caller must then repeat the same TLS call.
Status Connection::WaitForTls(int ssl_result, std::string_view operation) {
  switch (SSL_get_error(ssl_.get(), ssl_result)) {
    case SSL_ERROR_WANT_READ:
      return Wait(POLLIN);
    case SSL_ERROR_WANT_WRITE:
      return Wait(POLLOUT);
    case SSL_ERROR_SYSCALL:
      // errno counts only when OpenSSL has queued no error of its own; otherwise the queued reason
      // is reported.
      if (errno != 0 && ERR_peek_error() == 0) return Fail(Error::Msg(SysError(operation, errno)));
      [[fallthrough]];
    default:
      return Fail(Error::Msg(TlsError(operation, ssl_.get())));
  }
}

Status Connection::StartTls(const TlsOptions& options) {
  ERR_clear_error();
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_) return Fail(Error::Msg(TlsError("TLS setup", nullptr)));
  SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
  // Makes the handshake fail on an untrusted certificate. This covers the chain only; the name is
  // tied to it further down.
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx_.get()) != 1) {
    return Fail(Error::Msg(TlsError("load the system's trusted roots", nullptr)));
  }
  if (!options.extra_ca_file.empty() &&
      SSL_CTX_load_verify_locations(ctx_.get(), options.extra_ca_file.c_str(), nullptr) != 1) {
    return Fail(Error::Msg(TlsError("load " + options.extra_ca_file, nullptr)));
  }
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) return Fail(Error::Msg(TlsError("TLS setup", nullptr)));

  const std::string& name = options.server_name;
  // An IP address is matched against the addresses in the certificate and not sent as SNI, which
  // carries host names only. For a name, SSL_set1_host is what refuses a valid certificate issued
  // to another host.
  if (IsIpAddress(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), name.c_str()) != 1) {
      return Fail(Error::Msg(TlsError("TLS setup", nullptr)));
    }
  } else if (SSL_set_tlsext_host_name(ssl_.get(), name.c_str()) != 1 || SSL_set1_host(ssl_.get(), name.c_str()) != 1) {
    return Fail(Error::Msg(TlsError("TLS setup", nullptr)));
  }
  // Bytes read in the clear before the handshake would be the server's
  // injected plaintext, never part of the encrypted session.
  pending_.clear();

  SigpipeGuard guard;
  for (;;) {
    int rc = SSL_connect(ssl_.get());
    if (rc == 1) return {};
    TRY(WaitForTls(rc, "TLS handshake"));
  }
}

Result<size_t> Connection::ReadSome(char* buffer, size_t size) {
  for (;;) {
    if (ssl_) {
      SigpipeGuard guard;
      size_t n = 0;
      int rc = SSL_read_ex(ssl_.get(), buffer, size, &n);
      if (rc == 1) return n;
      // The peer ended the TLS session properly; this is reported as 0, just as recv reports a
      // closed connection.
      if (SSL_get_error(ssl_.get(), rc) == SSL_ERROR_ZERO_RETURN) return 0;
      TRY(WaitForTls(rc, "read"));
      continue;
    }
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      TRY(Wait(POLLIN));
    } else if (errno != EINTR) {
      return Fail(Error::Msg(SysError("read", errno)));
    }
  }
}

Result<size_t> Connection::WriteSome(const char* data, size_t size) {
  for (;;) {
    if (ssl_) {
      SigpipeGuard guard;
      size_t n = 0;
      int rc = SSL_write_ex(ssl_.get(), data, size, &n);
      if (rc == 1) return n;
      // The next round passes the same data and size, as OpenSSL requires when a write is
      // repeated.
      TRY(WaitForTls(rc, "write"));
      continue;
    }
    // MSG_NOSIGNAL turns a broken connection into an error code, so this path needs no
    // SigpipeGuard.
    ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      TRY(Wait(POLLOUT));
    } else if (errno != EINTR) {
      return Fail(Error::Msg(SysError("write", errno)));
    }
  }
}

Result<std::string> Connection::ReadLine(size_t limit) {
  for (;;) {
    // Looks at the buffered bytes first, as one read can bring several lines. With "250 OK\r\n221"
    // buffered it returns "250 OK" and keeps "221".
    if (size_t end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Checked before each read, so pending_ grows to at most limit plus one buffer of 4096 bytes.
    if (pending_.size() > limit) return Fail(Error::Msg("server line too long"));
    char buffer[4096];
    size_t n = TRY(ReadSome(buffer, sizeof buffer));
    // A last line without its line break is not returned; the call fails instead.
    if (n == 0) return Fail(Error::Msg("connection closed by the server"));
    pending_.append(buffer, n);
  }
}

Status Connection::Write(std::string_view data) {
  // One call may take only part of the data, so the rest is offered again until nothing is left.
  while (!data.empty()) {
    size_t n = TRY(WriteSome(data.data(), data.size()));
    data.remove_prefix(n);
  }
  return {};
}

}  // namespace tallowmere::mail
