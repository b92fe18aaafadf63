// The HTTP server: HTTP/1.1 on plain listeners, HTTP/2 and HTTP/1.1 over
// TLS, each request handled on its connection's event loop unless the
// handler leaves it (http/blocking.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.h"
#include "kernel/error.h"

namespace tallowmere::http {

// What Serve returns once Shutdown or Close has run.
inline const ErrorKind ErrServerClosed{"http: Server closed"};
// Shutdown reached its deadline and cut the remaining connections.
inline const ErrorKind ErrShutdownTimeout{"http: shutdown deadline exceeded"};

class Request;

// Who stands behind a connection from a reverse proxy.
struct ProxyTrust {
  // Whether a peer address is a trusted proxy; unset: none is.
  std::function<bool(std::string_view ip)> is_proxy;
  // The client a request from a trusted proxy is for: the forwarded address.
  std::function<std::string(const Request&)> client_of;
};

struct ServerOptions {
  // From the first byte of a request to the end of its header block.
  std::chrono::milliseconds read_header_timeout{10'000};
  // From the first byte of a request to the end of its body.
  std::chrono::milliseconds read_timeout{60'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{120'000};
  // A response that makes no progress for this long (the client reads
  // nothing, or gives an HTTP/2 stream no window) is cut; a transfer that
  // keeps moving is never cut. Zero turns the cut off.
  std::chrono::milliseconds write_stall_timeout{60'000};
  // Larger header blocks are answered 431.
  size_t max_header_bytes = 32'768;
  // Bodies up to this size are read before the handler runs, so a slow
  // client holds no thread; larger ones stream to a handler thread.
  size_t max_buffered_body = 65'536;
  // Threads that run handlers off the event loops (declared blocking,
  // overstaying, or reading a streamed body); beyond it such requests are
  // answered 503.
  size_t max_handler_threads = 256;
  // Handler threads that requests holding a thread for a slow client (a
  // streamed body, a writer waiting for its client) cannot take, so that
  // sign-in and short writes still run.
  size_t reserved_handler_threads = 64;
  // Handler threads left idle after a burst end after standby_idle_timeout,
  // all but kept_standby_threads, so a burst's memory goes back.
  size_t kept_standby_threads = 4;
  std::chrono::milliseconds standby_idle_timeout{30'000};
  // Such requests in flight per client; beyond them 503. The address is
  // the loose outer bound for users behind one address.
  size_t max_streaming_requests_per_address = 32;
  size_t max_streaming_requests_per_user = 16;
  size_t max_streaming_requests_per_session = 8;
  // A request body or response that moves fewer than
  // min_transfer_rate × transfer_window bytes over a window in which it
  // waits for its client is cut.
  size_t min_transfer_rate = 512;  // bytes per second; 0 cuts nothing
  std::chrono::milliseconds transfer_window{30'000};
  // HTTP/2 response bytes queued ahead of the peer's window, per connection
  // and for the whole server; a handler past them waits before it queues more.
  size_t max_queued_response_bytes_per_connection = 1 << 20;
  size_t max_queued_response_bytes = 128 << 20;
  // Connections beyond this are closed at once.
  size_t max_connections = 8'192;
  // Connections per client address: one beyond it answers its requests 503
  // with "Retry-After" and closes. Behind a trusted proxy the client is the
  // forwarded address, and the proxy's own connections have their own bound.
  size_t max_connections_per_address = 256;
  size_t max_connections_per_proxy = 4'096;
  ProxyTrust proxies;
  int io_threads = 2;
  // Called on the server's watchdog once requests stop coming, before the
  // loops give their freed memory back: caches kept for the requests can
  // let go of it then.
  std::function<void()> when_quiet;
  // The server's own error messages; dropped when empty.
  std::function<void(std::string_view)> error_log;
};

// A certificate chain (leaf first) and its private key, both PEM.
struct Certificate {
  std::string chain_pem;
  std::string key_pem;
};

struct ClientHello {
  std::string_view server_name;  // empty without SNI
  std::vector<std::string_view> protocols;  // ALPN, in the client's order
};

// Chooses the certificate for a handshake. Return the same object for the
// same certificate: its OpenSSL form is cached per object.
using CertificateProvider = std::function<Result<std::shared_ptr<const Certificate>>(const ClientHello&)>;

struct TlsOptions {
  CertificateProvider certificates;
  // Offered after "h2" and "http/1.1"; a connection that settles on one of
  // them ends right after its handshake (the ACME "acme-tls/1" check needs
  // no more than that).
  std::vector<std::string> handshake_only_protocols;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port", ":port" (every interface) or "[v6]:port" at once, so
  // that a caller learns of a bind failure before serving.
  Status Listen(std::string_view address);
  Status ListenTls(std::string_view address, TlsOptions tls);
  // The bound address as "ip:port", "" before Listen.
  std::string LocalAddress() const;

  // Serves until Shutdown or Close, then gives ErrServerClosed.
  Status Serve();

  void SetKeepAlivesEnabled(bool enabled);
  // Stops accepting, lets requests in flight finish until `deadline`, then
  // closes what is left and gives ErrShutdownTimeout. Returns once every
  // thread of the server has ended; handlers are expected to return soon
  // after their request's stop token fires.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);
  void Close();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowmere::http
