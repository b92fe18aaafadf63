#include "http/connection.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace tallowmere::http {
namespace {

using namespace std::chrono_literals;

// A shutdown's close may reach a connection before the connection's own
// start has run, and a handshake may hand over to a new connection after
// the shutdown listed the ones it closes. Either connection must end at
// once: the shutdown waits for every connection, and these would otherwise
// live until their idle or header wait ends.
TEST(ConnectionTest, OneClosedOrLaunchedDuringAShutdownEndsAtOnce) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  using Make = std::function<std::shared_ptr<Connection>(ServerCore&, tcp::socket)>;
  const Make h1 = [](ServerCore& core, tcp::socket socket) {
    return NewH1Connection(core, std::move(socket), std::chrono::steady_clock::now());
  };
  const Make h2 = [&](ServerCore& core, tcp::socket socket) {
    return NewH2Connection(core, SslStream(std::move(socket), tls));
  };
  struct Case {
    const char* name;
    Make make;
    bool launched_during_shutdown;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 closed before it started", h1, false},
      {"HTTP/2 closed before it started", h2, false},
      {"HTTP/1.1 launched during a shutdown", h1, true},
      {"HTTP/2 launched during a shutdown", h2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerCore core(Handler{}, ServerOptions{});
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);  // connected and silent, as a client between requests
    client.connect(acceptor.local_endpoint());
    std::shared_ptr<Connection> connection = c.make(core, acceptor.accept());
    const std::weak_ptr<Connection> alive = connection;
    if (c.launched_during_shutdown) {
      core.shutting_down = true;
      Launch(core, connection);
    } else {
      core.Register(connection);
      asio::post(connection->Executor(), [connection] { connection->CloseWhenIdle(); });
      asio::post(connection->Executor(), [connection] { connection->Start(); });
    }
    connection.reset();
    // Returns once nothing is left to run; well inside every wait of a
    // connection, the shortest being the 10 s for a request's header.
    io.run_for(5s);
    EXPECT_TRUE(alive.expired());
    EXPECT_TRUE(core.WaitForNoConnections(std::chrono::steady_clock::now()));
  }
}

}  // namespace
}  // namespace tallowmere::http
