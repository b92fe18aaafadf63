#include "http/connection.h"

#include <boost/asio/post.hpp>

namespace tallowmere::http {

ServerCore::ServerCore(Handler h, ServerOptions o)
    : handler(std::move(h)),
      options(std::move(o)),
      log(options.error_log),
      pool(options.max_handler_threads, options.max_queued_requests) {}

void ServerCore::Log(std::string_view message) const {
  if (log) log(message);
}

void ServerCore::Register(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mu_);
  live_.emplace(connection.get(), connection);
}

void ServerCore::Unregister(Connection* connection) {
  std::lock_guard lock(mu_);
  live_.erase(connection);
  if (live_.empty()) none_left_.notify_all();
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
