// What every connection of a server shares, and how connections start.
// Private to the server: the only header here that names Asio.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "http/exchange.h"
#include "http/server.h"
#include "http/event_loops.h"

namespace tallowmere::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SslStream = asio::ssl::stream<tcp::socket>;
using SteadyTime = std::chrono::steady_clock::time_point;

class Connection;

// The server's state that connections read; outlives every connection.
struct ServerCore {
  ServerCore(Handler h, ServerOptions o);

  void Log(std::string_view message) const;
  // Whether a new connection from `ip` stays within the connection caps.
  bool Admits(const std::string& ip);
  void Register(const std::shared_ptr<Connection>& connection);
  void Unregister(Connection* connection);
  // Counts a request whose body streams to its handler; false when `ip`
  // has its share in flight already. EndStreaming takes it back.
  bool BeginStreaming(const std::string& ip);
  void EndStreaming(const std::string& ip);
  // Calls `f` on every connection still alive.
  void ForEach(const std::function<void(Connection&)>& f);
  // Waits until every connection has ended; false when `deadline` came first.
  bool WaitForNoConnections(SteadyTime deadline);
  bool KeepAlive() const { return keep_alives.load() && !shutting_down.load(); }

  const Handler handler;
  // The handler for requests that need a thread of their own.
  const Handler blocking_handler;
  const ServerOptions options;
  ErrorLog log;
  std::atomic<bool> keep_alives{true};
  std::atomic<bool> shutting_down{false};

 private:
  std::mutex mu_;
  std::condition_variable none_left_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;
  std::unordered_map<std::string, size_t> per_address_;
  std::mutex streaming_mu_;
  std::unordered_map<std::string, size_t> streaming_;

 public:
  // Last, so that it ends first: handlers still queued on a loop may hold
  // connections, which unregister on the way out.
  EventLoops loops;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(ServerCore& core) : core_(core) {}
  virtual ~Connection() { core_.Unregister(this); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Each runs on the connection's own thread, posted there by the caller.
  virtual void Start() = 0;
  // Ends the connection once no request is in flight on it.
  virtual void CloseWhenIdle() = 0;
  virtual void ForceClose() = 0;
  // Cuts what has not moved since `now - write_stall_timeout`.
  virtual void CheckStalls(SteadyTime now) = 0;
  virtual asio::any_io_executor Executor() = 0;
  // The client's address, "" when unknown; set by the constructor.
  const PeerAddress& Peer() const { return peer_; }

 protected:
  ServerCore& core_;
  PeerAddress peer_;
};

// Registers a new connection and starts it on its own thread.
void Launch(ServerCore& core, const std::shared_ptr<Connection>& connection);

// The peer of a socket, an IPv4 client of a dual-stack socket as IPv4.
PeerAddress PeerOf(const asio::basic_socket<tcp>& socket);

std::shared_ptr<Connection> NewH1Connection(ServerCore& core, tcp::socket socket, SteadyTime accepted);
std::shared_ptr<Connection> NewH1TlsConnection(ServerCore& core, SslStream stream, SteadyTime accepted);
std::shared_ptr<Connection> NewH2Connection(ServerCore& core, SslStream stream);

}  // namespace tallowmere::http
