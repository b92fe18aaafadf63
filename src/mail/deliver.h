// One delivery to the owner's SMTP server: connect, secure the channel,
// sign in, hand over one message, and say which step failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "mail/connection.h"

namespace tallowmere::mail {

struct Server {
  std::string host;
  uint16_t port = 0;
  std::string username;  // empty: no sign-in
  std::string password;
  // Permits a connection without TLS, but only to a loopback host.
  bool allow_insecure = false;
};

using Dialer = std::function<Result<Connection>(const std::string& host, uint16_t port,
                                                std::chrono::milliseconds timeout, std::stop_token stop)>;

struct ClientOptions {
  // Opens the TCP connection; tests point it at a server on another port.
  Dialer dial = Connection::Dial;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // Every read and write ends this long after the connection opened.
  std::chrono::milliseconds time_limit{std::chrono::seconds(45)};
  // A CA certificate trusted besides the system's roots, so that tests can
  // meet a server with a private certificate. Verification stays on.
  std::string extra_ca_file;
};

// The bare addresses of the SMTP envelope.
struct Envelope {
  std::string from;
  std::vector<std::string> to;
};

Status Deliver(const Server& server, const Envelope& envelope, std::string_view message,
               const ClientOptions& options, std::stop_token stop = {});

}  // namespace tallowmere::mail
