/*
 * Runs the life of a listening server: bind, accept, hand sockets to connections, stop. Listen
 * binds at once; Serve starts the event loops and holds its caller until a stop has finished.
 * Meanwhile a chain of accepts on loop 0 spreads the sockets over the loops. Shutdown and Close
 * share BeginStop and EndStop and differ in how long they let connections live. mu_ guards the
 * state, and closed_ wakes those waiting for the end.
 */
#include "http/server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <fmt/format.h>
#include <future>
#include <thread>

#include "http/connection.h"
#include "http/tls.h"

namespace tallowmere::http {

using boost::system::error_code;

namespace {

struct HostPort {
  std::string host;
  uint16_t port;
};

// "[::1]:80" gives host "::1" and port 80, and ":8080" an empty host. The last colon splits, so a
// bare "::1:80" would be ambiguous and is refused.
Result<HostPort> SplitHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(Error::Msg(fmt::format("address {}: missing port", address)));
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(Error::Msg(fmt::format("address {}: too many colons", address)));
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must use up the whole text, so "80x" fails; port 0 passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Fail(Error::Msg(fmt::format("address {}: invalid port", address)));
  }
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

// Stalls and transfer rates are checked a few times per window.
std::chrono::milliseconds TickPeriod(const ServerOptions& o) {
  // A stall timeout of zero is off and must not set the pace, so the transfer window stands in.
  // With 60 s and 30 s a quarter of the shorter is 7.5 s, cut to 1 s; 20 ms would give 5 ms,
  // raised to 10.
  auto stall = o.write_stall_timeout.count() > 0 ? o.write_stall_timeout : o.transfer_window;
  auto shortest = std::min(stall, o.transfer_window) / 4;
  return std::clamp<std::chrono::milliseconds>(shortest, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

}  // namespace

// The state only moves forward, so a stopped server cannot be used again; a stop may skip
// kListening and kServing.
class Server::Impl {
 public:
  Impl(Handler handler, ServerOptions options) : core_(std::move(handler), std::move(options)) {}

  ~Impl() { Close(); }

  Status Listen(std::string_view address, std::optional<TlsOptions> tls) {
    std::lock_guard lock(mu_);
    if (state_ != State::kNew) return Fail(Error::Msg("http: Listen called twice or after Close"));
    if (tls) tls_ = TRY(TlsContext::New(std::move(*tls), core_));
    HostPort hp = TRY(SplitHostPort(address));
    auto endpoint = TRY_CTX(Resolve(hp), fmt::format("listen {}", address));
    acceptor_.emplace(core_.loops.Loop(0));
    error_code ec;
    acceptor_->open(endpoint.protocol(), ec);
    // The first error sticks and skips the remaining steps. An empty host binds the IPv6 wildcard,
    // which takes IPv4 clients too once v6_only is off, and that has to be set before bind.
    if (!ec && endpoint.address().is_v6() && hp.host.empty()) acceptor_->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_->bind(endpoint, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor_.reset();
      return Fail(Error::Msg(fmt::format("listen {}: {}", address, ec.message())));
    }
    state_ = State::kListening;
    return {};
  }

  std::string LocalAddress() const {
    std::lock_guard lock(mu_);
    if (!acceptor_) return {};
    error_code ec;
    // Asked of the socket, so a listen on port 0 shows the port the system chose.
    tcp::endpoint e = acceptor_->local_endpoint(ec);
    if (ec) return {};
    std::string ip = e.address().to_string();
    return e.address().is_v6() ? fmt::format("[{}]:{}", ip, e.port()) : fmt::format("{}:{}", ip, e.port());
  }

  Status Serve() {
    std::unique_lock lock(mu_);
    if (state_ == State::kClosed) return Fail(ErrServerClosed);
    if (state_ != State::kListening) return Fail(Error::Msg("http: Serve needs a listener"));
    // mu_ stays held until the wait below releases it, so a stop cannot come between this state
    // and the start of the loops it relies on.
    state_ = State::kServing;
    core_.loops.Start([this] {
      CheckStalls();
      core_.ReturnMemory();
    }, TickPeriod(core_.options));
    asio::post(core_.loops.Loop(0), [this] { Accept(); });
    closed_.wait(lock, [&] { return state_ == State::kClosed; });
    return Fail(ErrServerClosed);
  }

  void SetKeepAlivesEnabled(bool enabled) {
    core_.keep_alives = enabled;
    if (!enabled) CloseIdleConnections();
  }

  // A caller that finds another stop under way waits for it and gets success. Past the deadline
  // connections are forced closed, but EndStop still waits until they are gone.
  Status Shutdown(SteadyTime deadline) {
    if (!BeginStop()) return {};
    CloseIdleConnections();
    bool in_time = core_.WaitForNoConnections(deadline);
    if (!in_time) CloseConnections();
    EndStop();
    if (!in_time) return Fail(ErrShutdownTimeout);
    return {};
  }

  void Close() {
    if (!BeginStop()) return;
    CloseConnections();
    EndStop();
  }

 private:
  enum class State { kNew, kListening, kServing, kStopping, kClosed };

  Result<tcp::endpoint> Resolve(const HostPort& hp) {
    if (hp.host.empty()) return tcp::endpoint(tcp::v6(), hp.port);
    error_code ec;
    auto ip = asio::ip::make_address(hp.host, ec);
    if (!ec) return tcp::endpoint(ip, hp.port);
    tcp::resolver resolver(core_.loops.Loop(0));
    auto results = resolver.resolve(hp.host, std::to_string(hp.port), ec);
    if (ec || results.empty()) return Fail(Error::Msg(fmt::format("lookup {}: {}", hp.host, ec.message())));
    return results.begin()->endpoint();
  }

  void Accept() {
    if (!acceptor_ || !acceptor_->is_open()) return;
    // The socket is bound to the next loop in turn, 0, 1, 0 with two loops, while the callback
    // runs on the acceptor's loop.
    asio::io_context& io = core_.loops.Loop(next_io_++ % core_.loops.Count());
    acceptor_->async_accept(io, [this](error_code ec, tcp::socket socket) {
      // Closing the acceptor ends the pending accept with an error; leaving here keeps that from
      // being logged and retried.
      if (!acceptor_ || !acceptor_->is_open()) return;
      if (ec) {
        // Out of descriptors and similar: wait a little rather than spin.
        core_.Log(fmt::format("http: Accept error: {}; retrying", ec.message()));
        retry_.emplace(core_.loops.Loop(0), std::chrono::milliseconds(100));
        retry_->async_wait([this](error_code e) {
          if (!e) Accept();
        });
        return;
      }
      Adopt(std::move(socket));
      Accept();
    });
  }

  void Adopt(tcp::socket socket) {
    error_code ignored;
    if (!core_.HasRoom()) {
      core_.LogFull();
      socket.close(ignored);
      return;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    auto accepted = std::chrono::steady_clock::now();
    if (tls_) {
      tls_->Accept(std::move(socket), accepted);
    } else {
      Launch(core_, NewH1Connection(core_, std::move(socket), accepted));
    }
  }

  // Stops accepting; false when another call already stopped the server.
  bool BeginStop() {
    std::unique_lock lock(mu_);
    if (state_ == State::kStopping || state_ == State::kClosed) {
      closed_.wait(lock, [&] { return state_ == State::kClosed; });
      return false;
    }
    bool serving = state_ == State::kServing;
    state_ = State::kStopping;
    core_.shutting_down = true;
    // Released before waiting on loop 0, since a handler there may call LocalAddress, which needs
    // mu_.
    lock.unlock();
    auto close_acceptor = [this] {
      error_code ignored;
      if (acceptor_) acceptor_->close(ignored);
      if (retry_) retry_->cancel();
    };
    // Accepting runs on loop 0, so the close is posted there to keep the two from overlapping.
    // Before Serve the loops are not running and posted work would not finish, so it is done
    // directly. The calling thread must not be the one that runs loop 0, or it would wait for
    // itself.
    if (serving) {
      std::promise<void> done;
      asio::post(core_.loops.Loop(0), [&] {
        close_acceptor();
        done.set_value();
      });
      done.get_future().wait();
    } else {
      close_acceptor();
    }
    return true;
  }

  // Waits for the handlers, then ends the I/O threads.
  void EndStop() {
    core_.WaitForNoConnections(SteadyTime::max());
    // The loops end before the acceptor and timer go, so no callback can still use them; only then
    // does kClosed let Serve and other stoppers return.
    core_.loops.Stop();
    std::lock_guard lock(mu_);
    acceptor_.reset();
    retry_.reset();
    state_ = State::kClosed;
    closed_.notify_all();
  }

  void CloseIdleConnections() {
    core_.ForEach([](Connection& c) {
      // Each connection is called on its own executor, and the captured pointer keeps it alive
      // until the posted call has run.
      asio::post(c.Executor(), [conn = c.shared_from_this()] { conn->CloseWhenIdle(); });
    });
  }

  // Runs on the watchdog, at TickPeriod.
  void CheckStalls() {
    SteadyTime now = std::chrono::steady_clock::now();
    core_.ForEach([now](Connection& c) {
      asio::post(c.Executor(), [conn = c.shared_from_this(), now] { conn->CheckStalls(now); });
    });
  }

  void CloseConnections() {
    core_.ForEach([](Connection& c) {
      asio::post(c.Executor(), [conn = c.shared_from_this()] { conn->ForceClose(); });
    });
  }

  // Declared first and so destroyed last: the acceptor and timer below use its loops.
  ServerCore core_;
  std::unique_ptr<TlsContext> tls_;
  mutable std::mutex mu_;
  std::condition_variable closed_;
  State state_ = State::kNew;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> retry_;
  size_t next_io_ = 0;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Server::~Server() = default;

Status Server::Listen(std::string_view address) { return impl_->Listen(address, std::nullopt); }
Status Server::ListenTls(std::string_view address, TlsOptions tls) { return impl_->Listen(address, std::move(tls)); }
std::string Server::LocalAddress() const { return impl_->LocalAddress(); }
Status Server::Serve() { return impl_->Serve(); }
void Server::SetKeepAlivesEnabled(bool enabled) { impl_->SetKeepAlivesEnabled(enabled); }
Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) { return impl_->Shutdown(deadline); }
void Server::Close() { impl_->Close(); }

}  // namespace tallowmere::http
