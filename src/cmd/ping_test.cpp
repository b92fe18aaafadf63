/*
 * Checks the address derived from a listen setting, then runs the ping command against a small
 * HTTP server on a loopback port. That server is bound and listening once its constructor returns,
 * so its port can go into the configuration file before the command runs. A thread gives the
 * single reply, and the destructor ends and joins it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "cmd/commands.h"
#include "testutil/testutil.h"

namespace tallowmere::cmd {
namespace {

TEST(LocalURL, AsksASpecificHostWhereItListensAndLocalhostOtherwise) {
  // The last case has no colon, so the fixed default address comes back.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0.0.0.0:9000", "http://localhost:9000"}, {":8080", "http://localhost:8080"},
      {"[::]:9000", "http://localhost:9000"},    {"[::1]:9000", "http://[::1]:9000"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080"}, {"192.168.1.20:80", "http://192.168.1.20:80"},
      {"localhost:7000", "http://localhost:7000"}, {"no-port", "http://localhost:8080"},
  };
  for (const auto& [listen, url] : cases) EXPECT_EQ(localURL(listen), url) << listen;
}

// One HTTP answer on a loopback port of the given family, to whoever asks first.
class OneAnswer {
 public:
  OneAnswer(int family, std::string status_line) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below reads it back.
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    // Stops at the first step that fails, for example where the machine has no IPv6 loopback.
    // Listening begins before the thread starts, so a client that connects before accept4 runs
    // waits in the queue.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 1) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (ok_) {
      // The status line moves into the closure because the thread outlives the constructor's
      // parameter.
      thread_ = std::thread([this, status_line = std::move(status_line)] {
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // With no client, the shutdown in the destructor makes accept4 fail, and the thread ends
        // here.
        if (conn < 0) return;
        char request[4096];
        (void)!::read(conn, request, sizeof request);
        // A zero length and a closing connection make the empty reply complete for the client.
        const std::string reply = status_line + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(conn, reply.data(), reply.size());
        ::close(conn);
      });
    }
  }
  ~OneAnswer() {
    ::shutdown(fd_, SHUT_RDWR);
    // No thread exists when the setup failed. The join comes before the close, so the thread
    // cannot use a closed descriptor.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::thread thread_;
};

TEST(Ping, SucceedsOnlyOnA200FromTheConfiguredAddress) {
  testutil::TempDir dir;
  struct Case {
    int family;
    // An empty `error` means that ping must succeed.
    std::string host, status_line, error;
  };
  const std::vector<Case> cases = {
      {AF_INET, "127.0.0.1", "HTTP/1.1 200 OK", ""},
      {AF_INET, "0.0.0.0", "HTTP/1.1 503 Service Unavailable", "server answered 503"},
      {AF_INET6, "[::1]", "HTTP/1.1 200 OK", ""},
  };
  for (const Case& c : cases) {
    OneAnswer server(c.family, c.status_line);
    if (!server.ok()) {
      // Only IPv6 may be missing; a failed IPv4 setup is a real failure.
      ASSERT_EQ(c.family, AF_INET6) << "an IPv4 loopback listener must work";
      continue;  // no IPv6 loopback on this machine
    }
    const auto config = dir.path() / "ping.toml";
    // The data folder is named but not created, so the last check can tell whether ping made it.
    testutil::WriteFile(config, "data_dir = \"" + (dir.path() / "data").string() + "\"\nlisten = \"" + c.host + ":" +
                                    std::to_string(server.port()) + "\"\n");
    StringReader in("");
    StringWriter out, err;
    Status pinged = run({"ping", "-config", config.string()}, in, out, err);
    EXPECT_EQ(pinged ? "" : pinged.error().Message(), c.error) << c.host;
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data")) << "ping creates nothing";
}

}  // namespace
}  // namespace tallowmere::cmd
