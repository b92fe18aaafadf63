// A TCP connection to a mail server that can switch to TLS, with a deadline
// on every read and write.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "kernel/error.h"

namespace tallowmere::mail {

using Clock = std::chrono::steady_clock;

// "host:port", with an IPv6 host in square brackets.
std::string JoinHostPort(std::string_view host, uint16_t port);

struct TlsOptions {
  // Verified against the certificate; also sent as SNI when it is a name.
  std::string server_name;
  // A CA certificate trusted besides the system's roots (tests only).
  std::string extra_ca_file;
};

class Connection {
 public:
  // Connects to the first address of `host` that answers within `timeout`.
  static Result<Connection> Dial(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                                 std::stop_token stop);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Every later read and write fails once `deadline` has passed.
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  // The TLS handshake as a client: at least TLS 1.2, the certificate
  // verified against the trusted roots and the server name.
  Status StartTls(const TlsOptions& options);
  bool Encrypted() const { return ssl_ != nullptr; }

  // One line without its CR LF; refuses a line longer than `limit` bytes.
  Result<std::string> ReadLine(size_t limit);
  Status Write(std::string_view data);

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };

  Connection(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)) {}
  void Close();
  // Waits until the socket is ready for `events` (POLLIN, POLLOUT).
  Status Wait(short events);
  Result<size_t> ReadSome(char* buffer, size_t size);
  Result<size_t> WriteSome(const char* data, size_t size);
  // Waits on what a non-blocking TLS call asked for; fails on any other error.
  Status WaitForTls(int ssl_result, std::string_view operation);

  int fd_ = -1;
  std::stop_token stop_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::string pending_;  // read but not yet returned
};

}  // namespace tallowmere::mail
