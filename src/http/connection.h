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
#include <optional>
#include <unordered_map>

#include "http/exchange.h"
#include "http/event_loops.h"
#include "http/server.h"
#include "http/shares.h"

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
  // Whether a new connection stays within the cap of all connections.
  bool HasRoom();
  // Counts a connection for its peer; one over its peer's share is marked
  // to refuse its requests.
  void Register(const std::shared_ptr<Connection>& connection);
  void Unregister(Connection* connection);
  // Whether a connection may serve `req`: not refused, and when it comes
  // from a trusted proxy, counted for the request's client within that
  // client's share. Logs a refusal.
  bool Serves(Connection& connection, const Request& req);
  // Logs that `client` was refused `what`, once a minute per client.
  void LogRefusal(const std::string& client, std::string_view what);
  // Logs, once a minute, that the cap of all connections closed a new one.
  void LogFull();
  // HTTP/2 response bytes queued ahead of their peers' windows.
  void Queued(size_t n) { queued_.fetch_add(n, std::memory_order_relaxed); }
  void Unqueued(size_t n);
  bool QueueFull() const { return queued_.load(std::memory_order_relaxed) >= options.max_queued_response_bytes; }
  // Each tick: gives freed memory back to the system after large frees,
  // and on every loop once the requests stop.
  void ReturnMemory();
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
  Shares shares{options};
  std::atomic<bool> keep_alives{true};
  std::atomic<bool> shutting_down{false};

 private:
  std::mutex mu_;
  std::condition_variable none_left_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;
  // Connections per client address, and per trusted proxy.
  std::unordered_map<std::string, size_t> per_address_;
  std::unordered_map<std::string, size_t> per_proxy_;
  // Counts `connection` for `client` in place of the client it had.
  bool MoveToClient(Connection& connection, const std::string& client);
  RefusalLog refusals_;
  std::atomic<size_t> queued_{0};
  std::atomic<size_t> freed_{0};
  std::atomic<uint64_t> requests_{0};
  // Read and written by the ticks only.
  uint64_t requests_at_tick_ = 0;
  uint64_t requests_at_collection_ = 0;

 public:
  // Last, so that it ends first: handlers still queued on a loop may hold
  // connections, which unregister on the way out.
  EventLoops loops;
};

// Whether a transfer keeps the minimum rate: a window starts when it begins
// to wait for its client, and one that ends with too few bytes moved fails.
class RateWindow {
 public:
  // `waiting`: the transfer waits for its client now; `moved`: its bytes so far.
  bool Keeps(SteadyTime now, bool waiting, uint64_t moved, const ServerOptions& options);

 private:
  std::optional<SteadyTime> start_;
  uint64_t base_ = 0;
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

 private:
  friend struct ServerCore;
  // Set by Register and Serves, under the core's lock.
  bool from_proxy_ = false;
  bool refused_ = false;
  std::string client_{};  // behind a proxy: the client it is counted for
};

// Registers a new connection and starts it on its own thread.
void Launch(ServerCore& core, const std::shared_ptr<Connection>& connection);

// The peer of a socket, an IPv4 client of a dual-stack socket as IPv4.
PeerAddress PeerOf(const asio::basic_socket<tcp>& socket);

std::shared_ptr<Connection> NewH1Connection(ServerCore& core, tcp::socket socket, SteadyTime accepted);
std::shared_ptr<Connection> NewH1TlsConnection(ServerCore& core, SslStream stream, SteadyTime accepted);
std::shared_ptr<Connection> NewH2Connection(ServerCore& core, SslStream stream);

}  // namespace tallowmere::http
