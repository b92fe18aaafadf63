// Clients that try to exhaust or confuse the HTTP/1.1 server over a real
// socket: headers without end, ambiguous bodies, slow bodies, responses
// never read, and more connections than one client should have.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "http/blocking.h"
#include "http/fixture_test.h"
#include "http/server.h"
#include "testutil/testutil.h"

namespace tallowmere::http {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::FetchOptions;
using testing::RawConnection;
using testing::Reply;
using testing::TestServer;

TEST(HostileClientTest, HeaderBlockIsCountedAcrossReads) {
  ServerOptions options;
  options.max_header_bytes = 4096;
  std::atomic<int> handled{0};
  TestServer server([&](Request&, ResponseWriter& w) {
    ++handled;
    (void)w.Write("ok");
  }, options);
  RawConnection c(server.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n");
  // 16 KiB of tiny fields, each write read on its own.
  for (int i = 0; i < 64; ++i) {
    std::string lines;
    for (int j = 0; j < 64; ++j) lines += "a:\r\n";
    c.Send(lines);
    std::this_thread::sleep_for(2ms);
  }
  c.Send("\r\n");
  std::string out;
  c.ReadUntilClosed(&out, 10s);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 431 ")) << out.substr(0, 60);
  EXPECT_EQ(handled.load(), 0);
}

TEST(HostileClientTest, TransferEncodingOtherThanChunkedIsRefusedAndCloses) {
  std::atomic<int> handled{0};
  TestServer server([&](Request&, ResponseWriter& w) {
    ++handled;
    (void)w.Write("ok");
  });
  struct Case {
    const char* coding;
    const char* status;
  };
  // The last coding not chunked leaves the end unknown (400); a coding the
  // server does not apply would hand the handler a compressed body (501).
  for (const Case& c : {Case{"chunked, identity", "400"}, Case{"xchunked", "400"}, Case{"gzip", "400"},
                        Case{"identity", "400"}, Case{"gzip, chunked", "501"}, Case{"GZIP , Chunked", "501"}}) {
    SCOPED_TRACE(c.coding);
    RawConnection conn(server.Port());
    // Behind a proxy that reads the body differently, the second request
    // would be smuggled past it.
    conn.Send(std::string("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + c.coding +
              "\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string out;
    EXPECT_TRUE(conn.ReadUntilClosed(&out, 10s));
    EXPECT_TRUE(out.starts_with(std::string("HTTP/1.1 ") + c.status + " ")) << out.substr(0, 60);
    EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;
  }
  EXPECT_EQ(handled.load(), 0);
}

// A request whose body comes one byte at a time and never ends.
std::unique_ptr<RawConnection> StartSlowBody(uint16_t port, int declared_length) {
  auto c = std::make_unique<RawConnection>(port);
  c->Send("POST /api/v1/me/password HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(declared_length) +
          "\r\n\r\nx");
  return c;
}

TEST(HostileClientTest, SlowBodiesHoldNoHandlerThread) {
  ServerOptions options;
  options.max_handler_threads = 2;
  options.reserved_handler_threads = 0;  // else no thread is left to stream on
  options.max_streaming_requests_per_address = 2;
  options.max_buffered_body = 1000;
  std::atomic<int> streaming{0};  // small bodies never end, so only streamed ones get here
  TestServer server([&](Request& r, ResponseWriter& w) {
    if (r.Path() == "/healthz") {
      (void)w.Write("ok");
      return;
    }
    ++streaming;
    auto body = ReadAll(r.Body(), 1 << 20);
    (void)w.Write(body ? "read" : "failed");
  }, options);
  // Small bodies are read before any handler runs: many slow ones cost no thread.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 20; ++i) slow.push_back(StartSlowBody(server.Port(), 100));
  FetchOptions quickly;
  quickly.timeout = 3s;
  Reply health = Fetch(server.Url("/healthz"), quickly);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");

  // Large bodies stream to a thread, at most two at a time per client.
  std::vector<std::unique_ptr<RawConnection>> streamed;
  for (int i = 0; i < 2; ++i) streamed.push_back(StartSlowBody(server.Port(), 1'000'000));
  ASSERT_TRUE(testutil::Eventually([&] { return streaming == 2; }));
  auto third = StartSlowBody(server.Port(), 1'000'000);
  std::string refused;
  third->ReadUntilClosed(&refused, 10s);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused.substr(0, 60);
  EXPECT_EQ(Fetch(server.Url("/healthz"), quickly).status, 200);
}

TEST(HostileClientTest, ResponseNeverReadIsCutAfterTheStallLimit) {
  ServerOptions options;
  options.write_stall_timeout = 300ms;
  std::promise<bool> write_failed;
  TestServer server([&](Request&, ResponseWriter& w) {
    std::string piece(64 * 1024, 'x');
    for (int i = 0; i < 1024; ++i) {
      if (!w.Write(piece)) {
        write_failed.set_value(true);
        return;
      }
    }
    write_failed.set_value(false);
  }, options);
  RawConnection c(server.Port());
  c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");  // and never read
  std::future<bool> failed = write_failed.get_future();
  ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(failed.get());
}

TEST(HostileClientTest, WithBothCutsOffAPausedReaderKeepsItsResponse) {
  ServerOptions options;
  options.write_stall_timeout = 0ms;
  options.min_transfer_rate = 0;
  options.transfer_window = 100ms;
  constexpr size_t kBody = 8 << 20;
  TestServer server([&](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Length", std::to_string(kBody));
    std::string piece(64 * 1024, 'x');
    for (size_t sent = 0; sent < kBody; sent += piece.size()) {
      if (!w.Write(piece)) return;
    }
  }, options);
  RawConnection c(server.Port());
  c.Send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Many stall and rate windows pass while nothing is read.
  std::this_thread::sleep_for(800ms);
  std::string out;
  ASSERT_TRUE(c.ReadUntilClosed(&out, 20s));
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(out.size() - out.find("\r\n\r\n") - 4, kBody);
}

TEST(HostileClientTest, AResponsesOwnStallBoundReplacesTheServersCuts) {
  struct Case {
    const char* name;
    std::chrono::milliseconds server_stall;
    std::chrono::milliseconds own;
    bool kept;
  };
  for (const Case& c : {Case{"longer than the server's", 200ms, 20s, true},
                        Case{"shorter than the server's", 0ms, 200ms, false}}) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.write_stall_timeout = c.server_stall;
    options.min_transfer_rate = 1 << 30;
    options.transfer_window = 100ms;
    constexpr size_t kBody = 8 << 20;
    std::atomic<bool> cut{false};
    TestServer server([&](Request&, ResponseWriter& w) {
      w.SetWriteStallTimeout(c.own);
      w.Header().Set("Content-Length", std::to_string(kBody));
      std::string piece(64 * 1024, 'x');
      for (size_t sent = 0; sent < kBody; sent += piece.size()) {
        if (!w.Write(piece)) {
          cut = true;
          return;
        }
      }
    }, options);
    RawConnection conn(server.Port());
    conn.Send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // A paused player: nothing is read over many windows, or until the
    // bound that is to cut it has.
    if (c.kept) {
      std::this_thread::sleep_for(1s);
    } else {
      EXPECT_TRUE(testutil::Eventually([&] { return cut.load(); }));
    }
    std::string out;
    ASSERT_TRUE(conn.ReadUntilClosed(&out, 20s));
    const size_t head = out.find("\r\n\r\n");
    const size_t body = head == std::string::npos ? 0 : out.size() - head - 4;
    EXPECT_EQ(body == kBody, c.kept) << body;
  }
}

TEST(HostileClientTest, ConnectionsBeyondTheCapsAreClosedAtOnce) {
  struct Case {
    const char* name;
    size_t total;
    size_t per_address;
    std::string answer;  // over the total: none; over an address's share: why
  };
  for (const Case& cap : {Case{"total", 2, 100, ""}, Case{"per address", 100, 2, "HTTP/1.1 503 "}}) {
    SCOPED_TRACE(cap.name);
    ServerOptions options;
    options.max_connections = cap.total;
    options.max_connections_per_address = cap.per_address;
    TestServer server([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }, options);
    auto first = std::make_unique<RawConnection>(server.Port());
    RawConnection second(server.Port());
    first->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(first->ReadUntil("ok", 5s).find("ok"), std::string::npos);
    second.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(second.ReadUntil("ok", 5s).find("ok"), std::string::npos);
    {
      RawConnection third(server.Port());
      if (!cap.answer.empty()) third.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      std::string out;
      EXPECT_TRUE(third.ReadUntilClosed(&out, 5s));
      EXPECT_EQ(out.substr(0, cap.answer.size()), cap.answer) << out;
      if (cap.answer.empty()) EXPECT_EQ(out, "");
    }
    // A closed connection gives its place back, once the server has seen it go.
    first.reset();
    EXPECT_TRUE(testutil::Eventually([&] {
      RawConnection fourth(server.Port());
      fourth.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      return fourth.ReadUntil("ok", 5s).find("ok") != std::string::npos;
    }));
  }
}

// A streamed upload whose body trickles, sent as `who` (see ChargingHandler).
std::unique_ptr<RawConnection> StartUpload(uint16_t port, std::string_view who = "") {
  auto c = std::make_unique<RawConnection>(port);
  c->Send("PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n" + std::string(who) + "\r\nx");
  return c;
}

// The status line of the answer to a connection's request, and nothing of
// what follows it.
std::string StatusOf(RawConnection& c) {
  std::string out = c.ReadUntil("\r\n", 30s);
  return out.substr(0, out.find("\r\n"));
}

// Charges each request to the client its "X-Address", "X-User" and
// "X-Session" name, as the frame does once it knows them; reads the body
// under the idle limit of the upload routes; "/work" needs a thread.
// `reading` counts the uploads it took on: a test waits for each to hold its
// thread before it sends the next, since the loops may take connections in
// any order.
Handler ChargingHandler(std::atomic<int>& reading) {
  Handler work = Blocking([](Request&, ResponseWriter& w) { (void)w.Write("worked"); });
  return [work, &reading](Request& r, ResponseWriter& w) {
    if (r.Path() == "/work") return work(r, w);
    ClientKey who{std::string(r.Header().Get("X-Address")), std::string(r.Header().Get("X-User")),
                  std::string(r.Header().Get("X-Session"))};
    if (!r.ChargeTo(who)) {
      w.WriteHeader(503);
      return;
    }
    ++reading;
    r.UseBodyIdleTimeout(60s);
    auto body = ReadAll(r.Body(), 1 << 20);
    (void)w.Write(body ? "read" : "failed");
  };
}

ServerOptions FairOptions() {
  ServerOptions options;
  options.max_buffered_body = 1000;
  options.max_handler_threads = 8;
  options.reserved_handler_threads = 2;
  options.max_streaming_requests_per_address = 4;
  options.max_streaming_requests_per_user = 2;
  options.max_streaming_requests_per_session = 1;
  return options;
}

// Users behind one address, and sessions of one user, each get their share
// of the threads that slow uploads hold, and no more.
TEST(HostileClientTest, SlowUploadsAreCountedPerSessionUserAndAddress) {
  std::atomic<int> reading{0};
  TestServer server(ChargingHandler(reading), FairOptions());
  struct Step {
    const char* who;
    bool admitted;
  };
  // All behind one proxy, which forwards each client's address.
  const Step steps[] = {
      {"X-Address: 10.0.0.1\r\nX-User: ann\r\nX-Session: a1\r\n", true},
      {"X-Address: 10.0.0.1\r\nX-User: ann\r\nX-Session: a1\r\n", false},  // the session's one
      {"X-Address: 10.0.0.1\r\nX-User: ann\r\nX-Session: a2\r\n", true},
      {"X-Address: 10.0.0.1\r\nX-User: ann\r\nX-Session: a3\r\n", false},  // the user's two
      {"X-Address: 10.0.0.1\r\nX-User: bob\r\nX-Session: b1\r\n", true},   // another user there
      {"X-Address: 10.0.0.1\r\nX-User: cy\r\nX-Session: c1\r\n", true},
      {"X-Address: 10.0.0.1\r\nX-User: dee\r\nX-Session: d1\r\n", false},  // the address's four
      {"X-Address: 10.0.0.9\r\nX-User: dee\r\nX-Session: d1\r\n", true},
  };
  std::vector<std::unique_ptr<RawConnection>> held;
  int admitted = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.who);
    held.push_back(StartUpload(server.Port(), step.who));
    if (!step.admitted) {
      EXPECT_EQ(StatusOf(*held.back()), "HTTP/1.1 503 Service Unavailable");
    } else {
      ++admitted;
      EXPECT_TRUE(testutil::Eventually([&] { return reading == admitted; }));
      EXPECT_EQ(held.back()->ReadUntil("\r\n", 300ms), "");  // still reading the body
    }
  }
  EXPECT_EQ(reading, admitted);
}

TEST(HostileClientTest, SlowUploadsLeaveHandlerThreadsForOtherWork) {
  ServerOptions options = FairOptions();
  options.max_streaming_requests_per_user = options.max_streaming_requests_per_session = 100;
  options.max_streaming_requests_per_address = 100;
  std::atomic<int> reading{0};
  TestServer server(ChargingHandler(reading), options);
  std::vector<std::unique_ptr<RawConnection>> held;
  // Eight threads, two kept back: six uploads hold one each, and the rest are refused.
  for (int i = 1; i <= 6; ++i) {
    held.push_back(StartUpload(server.Port()));
    ASSERT_TRUE(testutil::Eventually([&] { return reading == i; })) << i;
  }
  for (int i = 0; i < 2; ++i) {
    held.push_back(StartUpload(server.Port()));
    EXPECT_EQ(StatusOf(*held.back()), "HTTP/1.1 503 Service Unavailable") << i;
  }
  EXPECT_EQ(reading, 6);
  FetchOptions quickly;
  quickly.timeout = 3s;
  Reply work = Fetch(server.Url("/work"), quickly);
  EXPECT_EQ(work.status, 200);
  EXPECT_EQ(work.body, "worked");
}

TEST(HostileClientTest, RefusalsAskToRetryAndAreLoggedOncePerClient) {
  ServerOptions options = FairOptions();
  options.max_streaming_requests_per_address = 1;
  std::atomic<int> reading{0};
  TestServer server(ChargingHandler(reading), options);
  auto held = StartUpload(server.Port());
  ASSERT_TRUE(testutil::Eventually([&] { return reading == 1; }));
  EXPECT_EQ(held->ReadUntil("\r\n", 200ms), "");
  for (int i = 0; i < 5; ++i) {
    auto refused = StartUpload(server.Port());
    std::string out;
    refused->ReadUntilClosed(&out, 5s);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 503 ")) << out.substr(0, 60);
    EXPECT_NE(out.find("\r\nRetry-After: "), std::string::npos) << out;
  }
  int lines = 0;
  for (const std::string& line : server.Logs()) lines += line.find("127.0.0.1") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

// Reads a response a few hundred bytes at a time, far below the minimum rate.
class TrickleReader {
 public:
  explicit TrickleReader(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect failed";
  }
  ~TrickleReader() { ::close(fd_); }
  void Send(std::string_view data) { (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
  // Reads 256 bytes every 50 ms until `done` or `timeout`.
  void TrickleUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    char buffer[256];
    for (auto end = std::chrono::steady_clock::now() + timeout; !done() && std::chrono::steady_clock::now() < end;) {
      (void)::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      std::this_thread::sleep_for(50ms);
    }
  }

 private:
  int fd_;
};

// Transfers that keep moving but below the minimum rate are cut, whether
// the client trickles its body or reads the answer a little at a time; the
// stall limit alone would let either go on for ever.
TEST(HostileClientTest, TransfersBelowTheMinimumRateAreCut) {
  ServerOptions options;
  options.max_buffered_body = 1000;
  options.min_transfer_rate = 64 * 1024;
  options.transfer_window = 400ms;
  std::atomic<int> cut{0};
  TestServer server([&](Request& r, ResponseWriter& w) {
    if (r.Method() == "PUT") {
      r.UseBodyIdleTimeout(60s);
      if (!ReadAll(r.Body(), 1 << 20)) ++cut;
      return;
    }
    std::string piece(64 * 1024, 'x');
    for (int i = 0; i < 1024; ++i) {
      if (!w.Write(piece)) {
        ++cut;
        return;
      }
    }
  }, options);
  {
    SCOPED_TRACE("upload");
    RawConnection c(server.Port());
    c.Send("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
    bool closed = false;
    std::string out;
    for (int i = 0; i < 200 && !closed; ++i) {
      c.Send(std::string(100, 'y'));
      closed = c.ReadUntilClosed(&out, 50ms);
    }
    EXPECT_TRUE(closed);
  }
  {
    SCOPED_TRACE("download");
    TrickleReader c(server.Port());
    c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    c.TrickleUntil([&] { return cut.load() == 2; }, 10s);
  }
  EXPECT_EQ(cut.load(), 2);  // the server's writes failed
}

}  // namespace
}  // namespace tallowmere::http

#include "../../fuzz/wire_support.h"

namespace tallowmere::http {
namespace {

// The wire fuzz harness's own connect failing is no server crash: with
// nothing listening, its clients give up quietly.
TEST(WireHarnessTest, ConnectThatNeverSucceedsSkipsTheInput) {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(probe);  // the port is free, and nothing listens on it
  EXPECT_EQ(fuzz::Connect(ntohs(addr.sin_port)), -1);
  fuzz::SendPlain(ntohs(addr.sin_port), "GET / HTTP/1.1\r\n\r\n");
}

}  // namespace
}  // namespace tallowmere::http
