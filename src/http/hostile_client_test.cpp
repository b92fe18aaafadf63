// Clients that try to exhaust or confuse the HTTP/1.1 server over a real
// socket: headers without end, ambiguous bodies, slow bodies, responses
// never read, and more connections than one client should have.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "http/fixture_test.h"
#include "http/server.h"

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

TEST(HostileClientTest, TransferEncodingNotEndingInChunkedIsRefusedAndCloses) {
  std::atomic<int> handled{0};
  TestServer server([&](Request&, ResponseWriter& w) {
    ++handled;
    (void)w.Write("ok");
  });
  for (const char* coding : {"chunked, identity", "xchunked", "gzip", "identity"}) {
    SCOPED_TRACE(coding);
    RawConnection c(server.Port());
    // Behind a proxy that reads the body differently, the second request
    // would be smuggled past it.
    c.Send(std::string("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + coding +
           "\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string out;
    EXPECT_TRUE(c.ReadUntilClosed(&out, 10s));
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 ")) << out.substr(0, 60);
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
  options.max_streaming_requests_per_address = 2;
  options.max_buffered_body = 1000;
  TestServer server([](Request& r, ResponseWriter& w) {
    if (r.Path() == "/healthz") {
      (void)w.Write("ok");
      return;
    }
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
  std::this_thread::sleep_for(200ms);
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

TEST(HostileClientTest, ConnectionsBeyondTheCapsAreClosedAtOnce) {
  struct Case {
    const char* name;
    size_t total;
    size_t per_address;
  };
  for (const Case& cap : {Case{"total", 2, 100}, Case{"per address", 100, 2}}) {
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
      std::string out;
      EXPECT_TRUE(third.ReadUntilClosed(&out, 5s));
      EXPECT_EQ(out, "");
    }
    // A closed connection gives its place back.
    first.reset();
    std::this_thread::sleep_for(300ms);
    RawConnection fourth(server.Port());
    fourth.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(fourth.ReadUntil("ok", 5s).find("ok"), std::string::npos);
  }
}

}  // namespace
}  // namespace tallowmere::http
