/*
 * Keeps the books on a server's live connections and decides which of them may have their requests
 * served. Launch registers a connection, which counts it against its peer's share, and then starts
 * it on its own executor; Serves checks each request, and the connection's destructor gives its
 * counts back through Unregister. One mutex guards the live map, both count maps and the marks on
 * each connection, while the byte and request counters are atomics. ReturnMemory reads those
 * counters to choose when to hand memory back, and RateWindow judges slow transfers apart from all
 * this.
 */
#include "http/connection.h"

#ifdef TALLOWMERE_MIMALLOC
#include <mimalloc.h>
#else
#include <malloc.h>
#endif

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "http/blocking.h"
#include "http/memory.h"
#include "http/request.h"

namespace tallowmere::http {

// Members initialize in the order the header declares them: `handler` has to precede the wrapper
// that copies it, and `options` has to precede `log` and `loops`, which read it.
ServerCore::ServerCore(Handler h, ServerOptions o)
    : handler(std::move(h)),
      blocking_handler(Blocking(handler)),
      options(std::move(o)),
      log(options.error_log),
      loops(options.io_threads, options.max_handler_threads, std::chrono::milliseconds(2), options.kept_standby_threads,
            options.standby_idle_timeout) {
  TuneAllocator();
}

void ServerCore::Log(std::string_view message) const {
  if (log) log(message);
}

bool ServerCore::HasRoom() {
  std::lock_guard lock(mu_);
  return live_.size() < options.max_connections;
}

namespace {

// Counts one more under `key` unless `cap` are counted already.
bool CountWithin(std::unordered_map<std::string, size_t>& counts, const std::string& key, size_t cap) {
  auto [it, added] = counts.try_emplace(key, 0);
  if (it->second < cap) {
    ++it->second;
    return true;
  }
  // With a cap of 0 the entry just added is refused at once; erasing it keeps refused keys from
  // piling up as zero counts.
  if (added) counts.erase(it);
  return false;
}

void Uncount(std::unordered_map<std::string, size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

}  // namespace

// A refused connection still enters live_, so shutdown reaches it and waits for it. One without a
// known address is neither counted nor refused.
void ServerCore::Register(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mu_);
  live_.emplace(connection.get(), connection);
  const std::string& ip = connection->Peer().ip;
  if (ip.empty()) return;
  Connection& c = *connection;
  // Both callbacks must be set for a peer to count as a proxy; otherwise it falls under the
  // per-address cap.
  c.from_proxy_ = options.proxies.is_proxy && options.proxies.client_of && options.proxies.is_proxy(ip);
  c.refused_ = c.from_proxy_ ? !CountWithin(per_proxy_, ip, options.max_connections_per_proxy)
                             : !CountWithin(per_address_, ip, options.max_connections_per_address);
}

void ServerCore::Unregister(Connection* connection) {
  std::lock_guard lock(mu_);
  const std::string& ip = connection->Peer().ip;
  // Only a count that Register took is given back: a connection never registered erases nothing,
  // and a refused one holds no count.
  if (live_.erase(connection) && !ip.empty() && !connection->refused_) {
    Uncount(connection->from_proxy_ ? per_proxy_ : per_address_, ip);
  }
  if (!connection->client_.empty()) Uncount(per_address_, connection->client_);
  if (live_.empty()) none_left_.notify_all();
}

bool ServerCore::MoveToClient(Connection& connection, const std::string& client) {
  std::lock_guard lock(mu_);
  if (client == connection.client_) return true;
  // The new client is counted before the old one is released, so a refusal leaves the connection's
  // present count untouched.
  if (!CountWithin(per_address_, client, options.max_connections_per_address)) return false;
  if (!connection.client_.empty()) Uncount(per_address_, connection.client_);
  connection.client_ = client;
  return true;
}

bool ServerCore::Serves(Connection& connection, const Request& req) {
  requests_.fetch_add(1, std::memory_order_relaxed);
  std::string client = connection.Peer().ip;
  if (!connection.refused_) {
    if (!connection.from_proxy_) return true;
    // A proxy's connection can carry requests of different clients, so each request is checked
    // anew. An empty client passes without changing the count.
    client = options.proxies.client_of(req);
    if (client.empty() || MoveToClient(connection, client)) return true;
  }
  LogRefusal(client, "too many connections");
  return false;
}

void ServerCore::LogRefusal(const std::string& client, std::string_view what) {
  if (refusals_.ShouldLog(client, std::chrono::steady_clock::now())) {
    Log(fmt::format("http: {} from {}; answering 503 (logged once a minute per client)", what, client));
  }
}

void ServerCore::LogFull() {
  // No address is empty: the key of this one line.
  if (refusals_.ShouldLog("", std::chrono::steady_clock::now())) {
    Log(fmt::format("http: {} connections open, the most allowed; closing new ones (logged once a minute)",
                    options.max_connections));
  }
}

// Takes bytes earlier passed to Queued; more than that would wrap the unsigned count.
void ServerCore::Unqueued(size_t n) {
  queued_.fetch_sub(n, std::memory_order_relaxed);
  freed_.fetch_add(n, std::memory_order_relaxed);
}

// The allocator keeps freed buffers for reuse; after a burst of them, and
// on every loop once requests stop coming, it is asked to hand them back.
void ServerCore::ReturnMemory() {
  const uint64_t requests = requests_.load(std::memory_order_relaxed);
  // Fires once per lull: if ticks read 5, 5, 5 after a start at 0, only the second is quiet, since
  // the third equals the count already collected at.
  const bool quiet = requests == requests_at_tick_ && requests != requests_at_collection_;
  requests_at_tick_ = requests;
  if (quiet) {
    requests_at_collection_ = requests;
    if (options.when_quiet) options.when_quiet();
    for (size_t i = 0; i < loops.Count(); ++i) asio::post(loops.Loop(i), [] { ReturnThreadMemory(); });
  }
  constexpr size_t kTrimAfter = 16 << 20;
  if (freed_.load(std::memory_order_relaxed) < kTrimAfter) return;
  freed_.store(0, std::memory_order_relaxed);
#ifdef TALLOWMERE_MIMALLOC
  mi_collect(false);
#else
  malloc_trim(0);
#endif
}

// With a 30 s window and a minimum of 1000 bytes per second, 30000 bytes must move between two
// checks a window apart; 29999 fails.
bool RateWindow::Keeps(SteadyTime now, bool waiting, uint64_t moved, const ServerOptions& options) {
  if (!waiting) {
    // Time not spent waiting for the client must not count against it, so the next wait opens a
    // fresh window.
    start_.reset();
    return true;
  }
  if (!start_) {
    start_ = now;
    base_ = moved;
    return true;
  }
  if (now - *start_ < options.transfer_window) return true;
  auto seconds = std::chrono::duration<double>(options.transfer_window).count();
  bool kept = static_cast<double>(moved - base_) >= seconds * static_cast<double>(options.min_transfer_rate);
  start_ = now;
  base_ = moved;
  return kept;
}

void ServerCore::ForEach(const std::function<void(Connection&)>& f) {
  std::vector<std::shared_ptr<Connection>> alive;
  {
    std::lock_guard lock(mu_);
    for (auto& [ptr, weak] : live_) {
      if (auto c = weak.lock()) alive.push_back(std::move(c));
    }
  }
  // Called with the lock released: `f` or the end of `alive` may drop a last reference, and that
  // destructor locks mu_ again in Unregister.
  for (auto& c : alive) f(*c);
}

bool ServerCore::WaitForNoConnections(SteadyTime deadline) {
  std::unique_lock lock(mu_);
  // The predicate is tested first, so a deadline already past still gives true when no connection
  // is left.
  return none_left_.wait_until(lock, deadline, [&] { return live_.empty(); });
}

void Launch(ServerCore& core, const std::shared_ptr<Connection>& connection) {
  // Registering comes first so that the refusal mark is set before Start can run.
  core.Register(connection);
  asio::post(connection->Executor(), [connection] { connection->Start(); });
  // A handshake that ends during a shutdown hands over to a connection that
  // the shutdown's closes, sent to the connections it saw, may miss.
  if (core.shutting_down) asio::post(connection->Executor(), [connection] { connection->CloseWhenIdle(); });
}

PeerAddress PeerOf(const asio::basic_socket<tcp>& socket) {
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address ip = peer.address();
  // Without this, one IPv4 client could be counted under two spellings of its address.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return PeerAddress{ip.to_string(), peer.port()};
}

}  // namespace tallowmere::http
