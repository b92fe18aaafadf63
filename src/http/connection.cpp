#include "http/connection.h"

#ifdef TALLOWMERE_MIMALLOC
#include <mimalloc.h>
#else
#include <malloc.h>
#endif

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "http/blocking.h"

namespace tallowmere::http {

ServerCore::ServerCore(Handler h, ServerOptions o)
    : handler(std::move(h)),
      blocking_handler(Blocking(handler)),
      options(std::move(o)),
      log(options.error_log),
      loops(options.io_threads, options.max_handler_threads, std::chrono::milliseconds(2), options.kept_standby_threads,
            options.standby_idle_timeout) {}

void ServerCore::Log(std::string_view message) const {
  if (log) log(message);
}

bool ServerCore::Admits(const std::string& ip) {
  std::lock_guard lock(mu_);
  if (live_.size() >= options.max_connections) return false;
  auto it = per_address_.find(ip);
  return it == per_address_.end() || it->second < options.max_connections_per_address;
}

void ServerCore::Register(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mu_);
  live_.emplace(connection.get(), connection);
  if (!connection->Peer().ip.empty()) ++per_address_[connection->Peer().ip];
}

void ServerCore::Unregister(Connection* connection) {
  std::lock_guard lock(mu_);
  if (live_.erase(connection) && !connection->Peer().ip.empty()) {
    auto it = per_address_.find(connection->Peer().ip);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }
  if (live_.empty()) none_left_.notify_all();
}

void ServerCore::LogRefusal(const std::string& client, std::string_view what) {
  if (refusals_.ShouldLog(client, std::chrono::steady_clock::now())) {
    Log(fmt::format("http: {} from {}; answering 503 (logged once a minute per client)", what, client));
  }
}

void ServerCore::Unqueued(size_t n) {
  queued_.fetch_sub(n, std::memory_order_relaxed);
  freed_.fetch_add(n, std::memory_order_relaxed);
}

// The allocator keeps freed buffers for reuse; after a burst of them it is
// asked to hand what it can back.
void ServerCore::ReturnMemory() {
  constexpr size_t kTrimAfter = 16 << 20;
  if (freed_.load(std::memory_order_relaxed) < kTrimAfter) return;
  freed_.store(0, std::memory_order_relaxed);
#ifdef TALLOWMERE_MIMALLOC
  mi_collect(false);
#else
  malloc_trim(0);
#endif
}

bool RateWindow::Keeps(SteadyTime now, bool waiting, uint64_t moved, const ServerOptions& options) {
  if (!waiting) {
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
  for (auto& c : alive) f(*c);
}

bool ServerCore::WaitForNoConnections(SteadyTime deadline) {
  std::unique_lock lock(mu_);
  return none_left_.wait_until(lock, deadline, [&] { return live_.empty(); });
}

void Launch(ServerCore& core, const std::shared_ptr<Connection>& connection) {
  core.Register(connection);
  asio::post(connection->Executor(), [connection] { connection->Start(); });
}

PeerAddress PeerOf(const asio::basic_socket<tcp>& socket) {
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address ip = peer.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return PeerAddress{ip.to_string(), peer.port()};
}

}  // namespace tallowmere::http
