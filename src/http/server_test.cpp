/*
 * Runs an HTTP server on loopback ports and checks what its clients see: parsing, body framing,
 * streaming, time limits, connection shares, blocking handlers and shutdown. A test gives a
 * handler or a Router to a TestServer, then talks to it through Fetch, which reports libcurl
 * results, or through RawConnection where exact bytes or timing matter. Handlers run while the
 * test body goes on, so the two meet through atomics, promises and latches. Whatever a handler
 * captures by reference is declared ahead of its server, so that it is destroyed after it. Time
 * limits are set well apart from the delays they are compared with, and effects that lag behind an
 * answer are polled for up to a deadline.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <latch>
#include <thread>

#include "http/fixture_test.h"
#include "http/blocking.h"
#include "http/router.h"
#include "testutil/testutil.h"

namespace tallowmere::http {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::FetchOptions;
using testing::RawConnection;
using testing::Reply;
using testing::TestServer;

// The returned handler keeps a reference, not a copy, so the router must outlive the server using
// it. Tests declare the router first for that reason.
Handler Routes(Router& router) {
  return [&router](Request& r, ResponseWriter& w) { router.Serve(r, w); };
}

// Reads the whole body, answering 413 past a cap and 408 after a timeout.
Result<std::string> ReadBody(Request& r) { return ReadAll(r.Body(), 1 << 30); }

// Turns a failed body read into a status: a body over its cap gives 413, a read that ran out of
// time gives 408, and other failures give 400 with the error's own text. Call it before writing
// anything, while the status can still be chosen.
void AnswerBodyError(ResponseWriter& w, const Error& e) {
  if (e.Is(ErrBodyTooLarge)) {
    WriteError(w, 413, "too large");
  } else if (e.Is(ErrBodyTimeout)) {
    WriteError(w, 408, "timeout");
  } else {
    WriteError(w, 400, e.Message());
  }
}

// Answers "got <size>" once the whole body is in, or the body's error.
void AnswerBodySize(Request& r, ResponseWriter& w) {
  // The body is read to its end before the first write, so a failure part way through can still be
  // answered with an error status instead of a 200.
  auto body = ReadBody(r);
  if (!body) {
    AnswerBodyError(w, body.error());
    return;
  }
  (void)w.Write("got " + std::to_string(body->size()));
}

TEST(ServerTest, RequestCarriesWhatTheClientSent) {
  Router router;
  // The handler dumps one "key=value" line for each thing it reads, so a single string comparison
  // covers the parsed request and the order of repeated fields.
  ASSERT_TRUE(router.Handle("POST /echo/{name}", [](Request& r, ResponseWriter& w) {
    std::string out;
    out += "method=" + r.Method() + "\n";
    out += "path=" + r.Path() + "\n";
    out += "raw=" + r.RawPath() + "\n";
    out += "name=" + std::string(r.PathValue("name")) + "\n";
    out += "q=" + r.Query("q").value_or("-") + "\n";
    // The client sends "X-Multi" and the lookup uses lower case, so this also checks that field
    // names match without regard to case and that both values survive in order.
    for (std::string_view v : r.Header().Values("x-multi")) out += "multi=" + std::string(v) + "\n";
    for (const Cookie& c : r.Cookies()) out += "cookie=" + c.name + ":" + c.value + "\n";
    out += "peer=" + r.Peer().ip + "\n";
    out += "proto=" + r.Proto() + "\n";
    out += "host=" + r.Host() + "\n";
    out += "tls=" + std::to_string(r.Tls()) + "\n";
    // A missing length would show as -1, which no real length can be.
    out += "length=" + std::to_string(r.ContentLength().value_or(-1)) + "\n";
    out += "body=" + ReadBody(r).value_or("?") + "\n";
    (void)w.Write(out);
  }));
  TestServer server(Routes(router));
  FetchOptions o;
  o.method = "POST";
  o.body = "hello";
  // The quotes around 2 are dropped, the cookie whose name contains a space is skipped, and the
  // second Cookie field adds to the first, which leaves a=1, b=2 and c=3.
  o.headers = {"X-Multi: one", "X-Multi: two", "Cookie: a=1; b=\"2\"; bad name=3", "Cookie: c=3"};
  // The path is sent percent-encoded: Path and the {name} value come back decoded, RawPath as
  // sent. In the query "+" becomes a space, and of the two q values the first one, "a b", is
  // returned.
  Reply reply = Fetch(server.Url("/echo/caf%C3%A9%20x?q=a+b&q=c"), o);
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            "method=POST\npath=/echo/café x\nraw=/echo/caf%C3%A9%20x\nname=café x\nq=a b\n"
            "multi=one\nmulti=two\ncookie=a:1\ncookie=b:2\ncookie=c:3\npeer=127.0.0.1\nproto=HTTP/1.1\n"
            "host=127.0.0.1:" + std::to_string(server.Port()) + "\ntls=0\nlength=5\nbody=hello\n");
}

TEST(ServerTest, FramesBodiesByWhatTheHandlerKnows) {
  Router router;
  // A handler that writes nothing still produces a complete answer: status 200 with Content-Length
  // 0.
  ASSERT_TRUE(router.Handle("/nothing", [](Request&, ResponseWriter&) {}));
  ASSERT_TRUE(router.Handle("/small", [](Request&, ResponseWriter& w) { (void)w.Write("tiny"); }));
  // 100 writes of 1000 bytes make 100000, too much to hold back until the handler returns. The
  // header leaves before the total is known, so the body has to be chunked.
  ASSERT_TRUE(router.Handle("/large", [](Request&, ResponseWriter& w) {
    for (int i = 0; i < 100; ++i) (void)w.Write(std::string(1000, static_cast<char>('a' + i % 26)));
  }));
  ASSERT_TRUE(router.Handle("/declared", [](Request&, ResponseWriter& w) {
    // The length is given up front and 20 writes of 1000 bytes meet it exactly, so the answer
    // needs no chunking despite its size.
    w.Header().Set("Content-Length", "20000");
    for (int i = 0; i < 20; ++i) (void)w.Write(std::string(1000, 'x'));
  }));
  ASSERT_TRUE(router.Handle("/flushed", [](Request&, ResponseWriter& w) {
    (void)w.Write("part1");
    (void)w.Flush();
    (void)w.Write("part2");
  }));
  // A 204 answer has no body, so the write must fail with ErrBodyNotAllowed and the answer must
  // carry no Content-Length either.
  ASSERT_TRUE(router.Handle("/nocontent", [](Request&, ResponseWriter& w) {
    w.WriteHeader(204);
    Status s = w.Write("x");
    EXPECT_TRUE(!s && s.error().Is(ErrBodyNotAllowed));
  }));
  TestServer server(Routes(router));
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* content_length;  // "" when absent
    bool chunked;
    size_t body_size;
  };
  // The flushed route writes only 5 + 5 bytes, yet it is chunked because the flush sends the
  // header before the second write. The HEAD rows expect the length a GET would report together
  // with an empty body.
  for (const Case& c : {Case{"GET", "/nothing", 200, "0", false, 0}, Case{"GET", "/small", 200, "4", false, 4},
                        Case{"GET", "/large", 200, "", true, 100000}, Case{"GET", "/declared", 200, "20000", false, 20000},
                        Case{"GET", "/flushed", 200, "", true, 10}, Case{"HEAD", "/small", 200, "4", false, 0},
                        Case{"HEAD", "/declared", 200, "20000", false, 0},
                        Case{"GET", "/nocontent", 204, "", false, 0}}) {
    FetchOptions o;
    o.method = c.method;
    Reply reply = Fetch(server.Url(c.path), o);
    ASSERT_EQ(reply.code, CURLE_OK) << c.path;
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.Header("Content-Length"), c.content_length) << c.method << " " << c.path;
    EXPECT_EQ(reply.Header("Transfer-Encoding") == "chunked", c.chunked) << c.path;
    EXPECT_EQ(reply.body.size(), c.body_size) << c.path;
    EXPECT_FALSE(reply.Header("Date").empty());
  }
}

TEST(ServerTest, HandlerErrorsInTheResponseAreCaught) {
  // Holds whether the write that fits succeeded and whether the one past the length was refused. A
  // promise can be set once, so "/over" must be fetched exactly once.
  std::promise<std::pair<bool, bool>> seen;
  Router router;
  ASSERT_TRUE(router.Handle("/short", [](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Length", "10");
    (void)w.Write("abc");  // returns before the declared length
  }));
  ASSERT_TRUE(router.Handle("/over", [&](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Length", "3");
    bool first = w.Write("abc").has_value();
    // Three bytes have already used up the declared length, so this fourth byte is refused with
    // ErrContentLength. The client still gets a whole answer of "abc".
    Status second = w.Write("d");
    seen.set_value({first, !second && second.error().Is(ErrContentLength)});
  }));
  // The exception must not take the server down: this client's transfer fails, the text is logged
  // with the peer's address, and the "/ok" fetch afterwards still succeeds.
  ASSERT_TRUE(router.Handle("/throws", [](Request&, ResponseWriter&) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(router.Handle("/ok", [](Request&, ResponseWriter&) {}));
  TestServer server(Routes(router));

  EXPECT_NE(Fetch(server.Url("/short")).code, CURLE_OK);  // cut short, never taken as whole
  EXPECT_EQ(Fetch(server.Url("/over")).body, "abc");
  EXPECT_EQ(seen.get_future().get(), std::make_pair(true, true));
  EXPECT_NE(Fetch(server.Url("/throws")).code, CURLE_OK);
  EXPECT_EQ(Fetch(server.Url("/ok")).status, 200);  // still serving
  bool logged = false;
  for (const std::string& line : server.Logs()) logged = logged || line.find("panic serving 127.0.0.1: boom") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(ServerTest, KeepAliveReusesOneConnectionUntilDisabled) {
  TestServer server([](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  // A Client keeps its connection between fetches, so three requests should open just one.
  testing::Client client;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Fetch(server.Url("/")).body, "ok");
  EXPECT_EQ(client.ConnectionsOpened(), 1);

  // The setting is changed while the server is running. A second client is used so that its count
  // starts at zero and no connection kept from before is involved.
  server.server().SetKeepAlivesEnabled(false);
  testing::Client fresh;
  for (int i = 0; i < 3; ++i) {
    Reply reply = fresh.Fetch(server.Url("/"));
    EXPECT_EQ(reply.body, "ok");
    EXPECT_EQ(reply.Header("Connection"), "close");
  }
  // Each answer said "Connection: close", so three fetches need three connections.
  EXPECT_EQ(fresh.ConnectionsOpened(), 3);
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server([](Request& r, ResponseWriter& w) { (void)w.Write(r.Path()); });
  RawConnection c(server.Port());
  // Both requests go out in one send, so the second is already waiting while the first is handled.
  // Its "Connection: close" ends the stream, which is what lets ReadUntilClosed return.
  c.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\nGET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string out;
  EXPECT_TRUE(c.ReadUntilClosed(&out, 5s));
  size_t first = out.find("/first");
  size_t second = out.find("/second");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

// 1,000 idle keep-alive connections must not cost a read buffer each: a
// plain connection takes one only once its next request arrives.
TEST(ServerTest, IdleConnectionsHoldNoReadBufferAndServeTheirNextRequests) {
  // The measurement relies on heap figures that not every build provides, and without them there
  // is nothing to compare.
  if (!testutil::HeapInUse()) GTEST_SKIP() << "needs the sanitizer's heap figures";
  TestServer server([](Request& r, ResponseWriter& w) { (void)w.Write(r.Path()); });
  constexpr size_t kConnections = 64, kReadBuffer = 4096;
  // Taken after the server has started, so its fixed costs are left out and only growth caused by
  // the connections is counted.
  const size_t before = *testutil::HeapInUse();
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (size_t i = 0; i < kConnections; ++i) {
    auto& c = idle.emplace_back(std::make_unique<RawConnection>(server.Port()));
    c->Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waiting for the answer makes sure the connection has served a request and is idle by the
    // time the heap is measured.
    ASSERT_NE(c->ReadUntil("/first", 10s).find("/first"), std::string::npos);
  }
  // Client and server share this process, so the figure includes the RawConnection objects too. To
  // stay under 4096 bytes each, 64 connections may add less than 262144 bytes in total.
  auto per_connection = [&] { return (*testutil::HeapInUse() - before) / kConnections; };
  // Polled because the server may let go of a buffer slightly after the client has read its
  // answer.
  EXPECT_TRUE(testutil::Eventually([&] { return per_connection() < kReadBuffer; }, 10s))
      << per_connection() << " bytes per idle connection";

  for (auto& c : idle) {
    // Two requests arrive together, so the buffer taken for the first also has to yield the
    // second. The search for "/pipelined" starts at "/next" to check the order as well.
    c->Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\nGET /pipelined HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string out = c->ReadUntil("/pipelined", 10s);
    size_t next = out.find("/next");
    ASSERT_NE(next, std::string::npos) << out;
    EXPECT_NE(out.find("/pipelined", next), std::string::npos) << out;
  }
}

// Caches kept for requests are told once the requests stop, not before the
// first and not again while the server stays quiet.
TEST(ServerTest, TheQuietHookRunsOnceAfterRequestsStop) {
  std::atomic<int> quiet{0};
  ServerOptions options;
  options.when_quiet = [&] { ++quiet; };
  options.transfer_window = 40ms;  // ticks every 10 ms
  TestServer server([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }, options);
  // Spans about ten ticks, enough for a hook that ignored the lack of requests to have run.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(quiet.load(), 0) << "called before any request";
  ASSERT_EQ(Fetch(server.Url("/")).body, "ok");
  EXPECT_TRUE(testutil::Eventually([&] { return quiet.load() == 1; }, 10s));
  // Again about ten ticks without a request, during which a hook that ran on each quiet tick would
  // raise the count above 1.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(quiet.load(), 1) << "called again while quiet";
}

TEST(ServerTest, OldClientsGetACloseDelimitedBody) {
  TestServer server([](Request&, ResponseWriter& w) {
    // 9000 bytes are written without a declared length. HTTP/1.0 has no chunked coding, so the end
    // of the body can be marked only by closing the connection.
    for (int i = 0; i < 3; ++i) (void)w.Write(std::string(3000, 'z'));
  });
  RawConnection c(server.Port());
  c.Send("GET / HTTP/1.0\r\n\r\n");
  std::string out;
  EXPECT_TRUE(c.ReadUntilClosed(&out, 5s));
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out.substr(0, 100);
  EXPECT_EQ(out.find("Transfer-Encoding"), std::string::npos);
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with(std::string(9000, 'z')));
}

// Fixed fields are views of literals: they leave byte for byte as copies
// would, in the order set, and Set and SetFixed replace one another in place.
TEST(ServerTest, FixedAndCopiedFieldsLeaveInTheirOrderAndReplaceEachOther) {
  // Forty characters do not fit in the small-string storage of the common standard libraries, so
  // this value normally lives on the heap, unlike the short literals around it.
  const std::string long_copy(40, 'c');
  TestServer server([&](Request&, ResponseWriter& w) {
    Headers& h = w.Header();
    // The first field starts out fixed and is later copied over, while X-B goes the other way, so
    // replacement is checked in both directions.
    h.SetFixed("X-A-Fixed-Name-Longer-Than-Sso", "a fixed value longer than sixteen bytes");
    h.Set("X-B", long_copy);
    h.SetFixed("X-C", "short");
    h.Add("X-C", "second line");
    // The name differs in case but matches the first field. The new value takes over that field's
    // place, and the spelling from the first call is the one sent.
    h.Set("x-a-fixed-name-longer-than-sso", "copied over a fixed value");
    h.SetFixed("X-B", "fixed over a copy");
    // X-C has two lines by now, from SetFixed and Add. Setting it again must leave a single line,
    // not replace just one of them.
    h.SetFixed("x-c", "one line again");
    (void)w.Write("ok");
  });
  RawConnection c(server.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string out;
  EXPECT_TRUE(c.ReadUntilClosed(&out, 5s));
  std::string fields;
  // Each match begins at the line break before a field. The next search starts two characters on,
  // so the break that ends this line can begin the next match, and adjacent fields are all found.
  for (size_t at = out.find("\r\nX-"); at != std::string::npos; at = out.find("\r\nX-", at + 2)) {
    // The text starts at at + 2 but its length is counted from at, which adds two characters and
    // so keeps the closing line break. With at = 10 and the line ending at 30, it takes 20
    // characters, 12 through 31.
    fields += out.substr(at + 2, out.find("\r\n", at + 2) - at);
  }
  EXPECT_EQ(fields,
            "X-A-Fixed-Name-Longer-Than-Sso: copied over a fixed value\r\n"
            "X-B: fixed over a copy\r\n"
            "X-C: one line again\r\n")
      << out;
}

// 200 MiB, which is exactly 3200 of the download's 64 KiB blocks, so the received total can be
// compared for equality.
constexpr int64_t kLargeBody = 200ll << 20;
// Far below the body: what the kernel's socket buffers and ours may hold.
constexpr int64_t kMaxInFlight = 32ll << 20;

TEST(ServerTest, StreamsALargeDownloadWithoutHoldingIt) {
  std::atomic<int64_t> produced{0};
  TestServer server([&](Request&, ResponseWriter& w) {
    std::string block(64 * 1024, 'd');
    while (produced < kLargeBody) {
      // A failed write means the client can no longer be reached, so the handler stops instead of
      // producing blocks for nobody.
      if (!w.Write(block)) return;
      // Counted after the write has returned, so the total covers data the server has accepted,
      // wherever it is then waiting.
      produced += static_cast<int64_t>(block.size());
    }
  });
  int64_t received = 0;
  int64_t max_ahead = 0;
  FetchOptions o;
  o.download = [&](std::string_view chunk) {
    received += static_cast<int64_t>(chunk.size());
    // Accepted minus received is what sits in between, in the server or in socket buffers. The
    // test keeps the largest gap seen, since the gap at the end would be zero in any case.
    max_ahead = std::max(max_ahead, produced.load() - received);
    // A slow reader early on lets an unbounded server run far ahead.
    if (received < (64 << 20) && received % (1 << 20) < static_cast<int64_t>(chunk.size())) {
      // Reached about once per MiB over the first 64 MiB: the remainder is smaller than the chunk
      // just when this chunk crossed a MiB boundary. With 16 KiB chunks, a total of 1 MiB + 4 KiB
      // leaves 4096 < 16384 and sleeps; the next chunk leaves 20480 and does not.
      std::this_thread::sleep_for(2ms);
    }
  };
  Reply reply = Fetch(server.Url("/"), o);
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(received, kLargeBody);
  EXPECT_LT(max_ahead, kMaxInFlight);
}

TEST(ServerTest, StreamsALargeUploadWithoutHoldingIt) {
  std::atomic<int64_t> consumed{0};
  // Raised by the client's upload callback and read by the handler, so it has to be atomic.
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> max_ahead{0};
  TestServer server([&](Request& r, ResponseWriter& w) {
    std::vector<char> buffer(64 * 1024);
    // A buffer's worth of the byte value the client sends, so each read can be checked with one
    // memcmp over the bytes it returned.
    const std::string sevens(buffer.size(), 7);
    bool intact = true;
    for (;;) {
      auto n = r.Body().Read(buffer);
      if (!n) {
        WriteError(w, 400, n.error().Message());
        return;
      }
      // A successful read of zero bytes marks the end of the body; a failure is reported as an
      // error above.
      if (*n == 0) break;
      intact = intact && std::memcmp(buffer.data(), sevens.data(), *n) == 0;
      consumed += static_cast<int64_t>(*n);
      // The load and the store are separate steps, which is enough because the single request's
      // handler is the only writer. The value is what the client has handed over and the handler
      // has not yet read.
      max_ahead = std::max(max_ahead.load(), sent.load() - consumed.load());
      if (consumed < (64 << 20) && consumed % (1 << 20) < static_cast<int64_t>(*n)) std::this_thread::sleep_for(2ms);
    }
    (void)w.Write(std::to_string(consumed.load()) + (intact ? " intact" : " damaged"));
  });
  FetchOptions o;
  o.method = "PUT";
  o.upload_size = kLargeBody;
  o.upload = [&](char* buffer, size_t size) {
    // The last piece is trimmed so that exactly kLargeBody bytes are sent. After that the
    // remainder is zero, and the returned 0 tells the client that the upload is over.
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), kLargeBody - sent));
    std::memset(buffer, 7, n);
    sent += static_cast<int64_t>(n);
    return n;
  };
  Reply reply = Fetch(server.Url("/"), o);
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.body, std::to_string(kLargeBody) + " intact");
  EXPECT_LT(max_ahead.load(), kMaxInFlight);
}

TEST(ServerTest, HeaderBlockOverTheLimitGets431) {
  TestServer server([](Request&, ResponseWriter& w) { (void)w.Write("fine"); });
  FetchOptions under;
  // With the default options a field of 20000 bytes passes and the one of 40000 below does not, so
  // the limit lies somewhere between them.
  under.headers = {"X-Big: " + std::string(20000, 'a')};
  EXPECT_EQ(Fetch(server.Url("/"), under).body, "fine");

  RawConnection c(server.Port());
  // Sent raw because the whole exchange matters: the exact status line comes back and then the
  // server closes the connection.
  c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n");
  std::string out;
  EXPECT_TRUE(c.ReadUntilClosed(&out, 5s));
  EXPECT_TRUE(out.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << out.substr(0, 80);
}

// A header followed at once by its body, after an upload that left the
// connection a large buffer: the body bytes a read brings with the header
// are no part of the header block.
TEST(ServerTest, BodyBytesReadWithTheHeaderDoNotCountAgainstItsLimit) {
  TestServer server(AnswerBodySize);
  // Builds one request as a single string, so header and body leave in one send. Passing last adds
  // "Connection: close", which ends the stream after the answer.
  auto put = [](size_t header, size_t body, bool last) {
    return "PUT / HTTP/1.1\r\nHost: x\r\n" + std::string(last ? "Connection: close\r\n" : "") +
           "X-Pad: " + std::string(header, 'a') + "\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n" +
           std::string(body, 'b');
  };
  // Header and body sizes vary so that the bytes read along with the header differ. The last pair
  // totals 90000 bytes, and the test above shows a header of 40000 refused, so body bytes must not
  // be counted.
  struct Case {
    size_t header, body;
  } cases[] = {{100, 60000}, {5000, 1000}, {5000, 60000}, {30000, 60000}};
  for (const Case& c : cases) {
    RawConnection conn(server.Port());
    // This upload comes first and on the same connection, because the case depends on the buffer
    // it leaves behind. Its answer is read before the next request is sent.
    conn.Send(put(100, 200000, false));
    EXPECT_NE(conn.ReadUntil("got 200000", 5s).find("got 200000"), std::string::npos);
    conn.Send(put(c.header, c.body, true));
    std::string out;
    EXPECT_TRUE(conn.ReadUntilClosed(&out, 5s));
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 ")) << c.header << "+" << c.body << ": " << out.substr(0, 60);
    EXPECT_TRUE(out.ends_with("got " + std::to_string(c.body))) << c.header << "+" << c.body;
  }
}

TEST(ServerTest, MalformedRequestsGet400AndAClosedConnection) {
  std::atomic<int> handled{0};
  TestServer server([&](Request&, ResponseWriter&) { ++handled; });
  // Each request has one defect: in the request line, the target, the Host field, the body length
  // or a field name. A bad or contradictory length leaves no certain point where the next request
  // would start, so keeping the connection open is no option.
  for (std::string request : {
           "GARBAGE\r\n\r\n",
           "GET /x HTTP/9.9\r\nHost: x\r\n\r\n",
           "GET  HTTP/1.1\r\nHost: x\r\n\r\n",
           "GET x HTTP/1.1\r\nHost: x\r\n\r\n",
           "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
           "GET / HTTP/1.1\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
           "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
           "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
           "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: x\r\nBad Header: y\r\n\r\n",
           "GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n",
       }) {
    RawConnection c(server.Port());
    c.Send(request);
    std::string out;
    EXPECT_TRUE(c.ReadUntilClosed(&out, 5s)) << request;
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << request << " -> " << out.substr(0, 60);
  }
  // Refusal has to come from the parser: none of these requests may reach the handler.
  EXPECT_EQ(handled.load(), 0);
}

TEST(ServerTest, ChunkedRequestBodiesAreDecoded) {
  TestServer server([](Request& r, ResponseWriter& w) {
    (void)w.Write(ReadBody(r).value_or("?") + "|" + std::to_string(r.ContentLength().value_or(-1)));
  });
  RawConnection c(server.Port());
  // Chunks of 5 and 6 bytes join to "hello world". No total was declared, so ContentLength is
  // empty and prints as -1.
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  std::string out;
  EXPECT_TRUE(c.ReadUntilClosed(&out, 5s));
  EXPECT_TRUE(out.ends_with("\r\n\r\nhello world|-1")) << out;
}

TEST(ServerTest, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  TestServer server([](Request& r, ResponseWriter& w) { (void)w.Write(ReadBody(r).value_or("?")); });
  RawConnection c(server.Port());
  // The header goes alone and the body is held back. A server that sent no interim answer would
  // leave both sides waiting.
  c.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // Compared for equality, so nothing but the interim answer may arrive before the body is sent.
  EXPECT_EQ(c.ReadUntil("\r\n\r\n", 5s), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("abcde");
  // Reads up to the echoed body rather than to the close, since this request did not ask for the
  // connection to be closed.
  std::string reply = c.ReadUntil("abcde", 5s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
}

TEST(ServerTest, BodyCapRefusesTheExcessAndClosesTheConnection) {
  TestServer server([](Request& r, ResponseWriter& w) {
    // The cap has to be set before the body is read. It is inclusive: 1000 bytes pass and the 5000
    // sent later are refused.
    r.LimitBody(1000);
    auto body = ReadBody(r);
    if (!body) {
      AnswerBodyError(w, body.error());
      return;
    }
    (void)w.Write(std::to_string(body->size()));
  });
  FetchOptions fits;
  fits.method = "POST";
  fits.body = std::string(1000, 'a');
  Reply ok = Fetch(server.Url("/"), fits);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "1000");

  FetchOptions over = fits;
  over.body = std::string(5000, 'a');
  Reply refused = Fetch(server.Url("/"), over);
  EXPECT_EQ(refused.status, 413);
  // The refused body was not read to its end, so its remaining bytes could be mistaken for the
  // next request if the connection stayed in use.
  EXPECT_EQ(refused.Header("Connection"), "close");
}

// Sends a body of `pieces` bytes, one byte every `gap`, then waits for the answer.
std::string TrickleUpload(uint16_t port, int pieces, std::chrono::milliseconds gap) {
  RawConnection c(port);
  // The full length is promised at once, so the server keeps waiting for the missing bytes.
  // "Connection: close" makes the stream end after the answer.
  c.Send("PUT / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(pieces) + "\r\n\r\n");
  // Sending goes on even if the server has already answered, so the call takes at least pieces
  // times gap.
  for (int i = 0; i < pieces; ++i) {
    std::this_thread::sleep_for(gap);
    c.Send("x");
  }
  std::string out;
  c.ReadUntilClosed(&out, 10s);
  return out;
}

TEST(ServerTest, SlowBodyIsCutByTheRequestLimitUnlessTheHandlerChoseTheIdleLimit) {
  ServerOptions options;
  options.read_timeout = 400ms;
  TestServer server(
      [](Request& r, ResponseWriter& w) {
        // Idle limit well above the trickle's gaps, so a loaded machine keeps it.
        if (r.Query("idle")) r.UseBodyIdleTimeout(2s);
        // Runs after the choice of limit, because the limit has to be in place before the body is
        // read.
        AnswerBodySize(r, w);
      },
      options);
  // 12 bytes 100 ms apart: past the 400 ms request limit, never 2 s idle.
  std::string cut = TrickleUpload(server.Port(), 12, 100ms);
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 408 ")) << cut.substr(0, 60);

  // The same trickle of 12 bytes over about 1.2 s, written out here because the target differs.
  // The handler checks only that "idle" is present, not its value.
  RawConnection c(server.Port());
  c.Send("PUT /?idle=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 12\r\n\r\n");
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(100ms);
    c.Send("x");
  }
  std::string kept;
  c.ReadUntilClosed(&kept, 10s);
  EXPECT_TRUE(kept.ends_with("got 12")) << kept.substr(0, 80);

  // Under the idle limit a stall still ends the body.
  RawConnection stalled(server.Port());
  // Two of the twelve promised bytes are sent and then nothing, so the 2 s idle limit runs out
  // well inside the 10 s wait below.
  stalled.Send("PUT /?idle=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\nxx");
  std::string out;
  stalled.ReadUntilClosed(&out, 10s);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 408 ")) << out.substr(0, 60);
}

// A client that asked to be told to go on may start its body late, after the
// request limit, or early, before the "100 Continue" reached it; under the
// idle limit either way the whole body arrives and one final answer follows.
TEST(ServerTest, AnUploadThatAskedToContinueOutlastsTheRequestLimitUnderTheIdleLimit) {
  ServerOptions options;
  options.read_timeout = 200ms;
  TestServer server(
      [](Request& r, ResponseWriter& w) {
        // At 5 s this is far longer than the pauses below, so on its own it should not end any of
        // these uploads.
        r.UseBodyIdleTimeout(5s);
        AnswerBodySize(r, w);
      },
      options);
  struct Case {
    const char* name;
    size_t size;          // up to max_buffered_body it is read before the handler runs
    size_t with_headers;  // sent before any "100 Continue" is awaited
  };
  // Pairs both ways of taking a body, read ahead or streamed, with both client behaviours: waiting
  // before the first body byte, or sending a quarter of the body along with the header.
  for (const Case& c : {Case{"read ahead, body begun late", 12'000, 0}, Case{"read ahead, body begun early", 12'000, 3'000},
                        Case{"streamed, body begun late", 200'000, 0}, Case{"streamed, body begun early", 200'000, 50'000}}) {
    RawConnection conn(server.Port());
    conn.Send("PUT / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: " +
              std::to_string(c.size) + "\r\n\r\n" + std::string(c.with_headers, 'u'));
    // Waits 400 ms against a request limit of 200 ms, so the rest of the body starts only after
    // that limit has passed.
    std::this_thread::sleep_for(2 * options.read_timeout);
    for (size_t sent = c.with_headers; sent < c.size;) {
      // Quarters of the body: 12000 bytes go as four pieces of 3000, or three when the first 3000
      // went with the header. The min keeps the last piece from overshooting the declared length.
      const size_t piece = std::min(c.size / 4, c.size - sent);
      conn.Send(std::string(piece, 'u'));
      sent += piece;
      std::this_thread::sleep_for(50ms);
    }
    std::string out;
    EXPECT_TRUE(conn.ReadUntilClosed(&out, 10s)) << c.name;
    // The final status line must follow the interim answer directly, which rules out a second "100
    // Continue" or an error in between.
    EXPECT_TRUE(out.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << c.name << ": " << out.substr(0, 80);
    EXPECT_TRUE(out.ends_with("\r\n\r\ngot " + std::to_string(c.size))) << c.name << ": " << out.substr(0, 200);
  }
}

TEST(ServerTest, SlowHeaderIsCutOffAtTheHeaderLimit) {
  ServerOptions options;
  options.read_header_timeout = 300ms;
  std::atomic<int> handled{0};
  TestServer server([&](Request&, ResponseWriter&) { ++handled; }, options);
  RawConnection c(server.Port());
  // The empty line that ends a header is left out, so the request never becomes complete.
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finished
  std::string out;
  EXPECT_TRUE(c.ReadUntilClosed(&out, 10s));
  // The connection is closed without a word: no status line is sent for a request that did not
  // fully arrive.
  EXPECT_EQ(out, "");
  EXPECT_EQ(handled.load(), 0);
}

TEST(ServerTest, IdleKeptAliveConnectionsAreClosed) {
  ServerOptions options;
  options.idle_timeout = 300ms;
  TestServer server([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }, options);
  RawConnection c(server.Port());
  // The request does not ask for a close, so the end of the stream comes from the 300 ms idle
  // limit, well within the 10 s wait.
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string out;
  EXPECT_TRUE(c.ReadUntilClosed(&out, 10s));
  EXPECT_TRUE(out.ends_with("\r\n\r\nok")) << out;
}

// The timer armed for the first request's header fires while the
// connection waits with a later idle deadline: it must wait on, not close.
TEST(ServerTest, AKeptAliveConnectionOutlivesItsEarlierDeadlines) {
  ServerOptions options;
  options.read_header_timeout = 200ms;
  options.idle_timeout = 1500ms;
  TestServer server([](Request& r, ResponseWriter& w) { (void)w.Write("ok " + r.Path()); }, options);
  RawConnection c(server.Port());
  c.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.ReadUntil("ok /first", 5s).find("ok /first"), std::string::npos);
  // 600 ms is past the 200 ms header limit but short of the 1500 ms idle limit, so only the wrong
  // deadline could close the connection here.
  std::this_thread::sleep_for(3 * options.read_header_timeout);
  c.Send("GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string out;
  EXPECT_TRUE(c.ReadUntilClosed(&out, 5s));
  EXPECT_TRUE(out.ends_with("\r\n\r\nok /second")) << out;
}

TEST(ServerTest, StopTokenFiresWhenTheClientGoesAway) {
  std::promise<bool> stopped;
  std::latch started(1);
  TestServer server([&](Request& r, ResponseWriter&) {
    started.count_down();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constant, so the wait ends on a stop request or after 10 s and returns
    // false either way. The second operand tells the two apart and gives true only if a stop was
    // requested.
    stopped.set_value(cv.wait_for(lock, r.StopToken(), 10s, [] { return false; }) || r.StopToken().stop_requested());
  });
  {
    RawConnection c(server.Port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The connection is destroyed at the end of this block, so the wait makes sure the handler is
    // already running when the client goes away.
    started.wait();
  }
  EXPECT_TRUE(stopped.get_future().get());
}

// A handler that answers "done" once the test lets it go.
struct HeldHandler {
  void operator()(Request&, ResponseWriter& w) {
    // Tells the test that the handler is running before it blocks. The latch counts from one, so
    // an object can serve a single held request.
    entered.count_down();
    released.wait();
    (void)w.Write("done");
  }
  std::latch entered{1};
  std::promise<void> release;
  // Initialized from release, so it has to be declared after it: members are initialized in
  // declaration order.
  std::shared_future<void> released = release.get_future().share();
};

TEST(ServerTest, BlockingRoutesGet503WhenEveryHandlerThreadIsBusy) {
  ServerOptions options;
  // With a single handler thread, one held request is enough to use up the whole supply.
  options.max_handler_threads = 1;
  HeldHandler hold;
  Router router;
  // The lambda refers to the test's own object, since a HeldHandler contains a latch and cannot be
  // copied or moved.
  ASSERT_TRUE(router.Handle("/hold", Blocking([&](Request& r, ResponseWriter& w) { hold(r, w); })));
  ASSERT_TRUE(router.Handle("/blocking", Blocking([](Request&, ResponseWriter& w) { (void)w.Write("blocking"); })));
  ASSERT_TRUE(router.Handle("/quick", [](Request&, ResponseWriter& w) { (void)w.Write("quick"); }));
  TestServer server(Routes(router), options);
  // Fetched on another thread because the answer comes only after the release further down.
  std::future<Reply> held = std::async(std::launch::async, [&] { return Fetch(server.Url("/hold")); });
  // Only from here on is the one thread known to be taken. Without the wait, "/blocking" could get
  // it first and be answered normally.
  hold.entered.wait();
  EXPECT_EQ(Fetch(server.Url("/blocking")).status, 503);
  // A short handler needs no thread of its own.
  EXPECT_EQ(Fetch(server.Url("/quick")).body, "quick");
  hold.release.set_value();
  EXPECT_EQ(held.get().body, "done");
  // The held thread is given back after its handler returns, which may be
  // a moment after its client has the answer.
  Reply after = Fetch(server.Url("/blocking"));
  // Retries only while the answer is 503, for at most 5 s. Any other result ends the loop and is
  // judged by the check after it.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       after.status == 503 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
    after = Fetch(server.Url("/blocking"));
  }
  EXPECT_EQ(after.body, "blocking");
}

// One loop, a handler that holds it without declaring itself blocking, and
// a quick one that must still be answered: the watchdog has to move the loop.
class OverstayServer {
 public:
  OverstayServer() {
    // With one loop, a handler that holds it blocks every other connection until the loop is moved
    // elsewhere.
    options_.io_threads = 1;
    EXPECT_TRUE(router_.Handle("/hold", [this](Request& r, ResponseWriter& w) { hold_(r, w); }));
    EXPECT_TRUE(router_.Handle("/quick", [](Request&, ResponseWriter& w) { (void)w.Write("quick"); }));
    // The server is created last, once both routes are registered, so no request can meet a
    // half-filled router. The optional is what lets construction wait until here.
    server_.emplace(Routes(router_), options_);
  }

  std::string Quick() {
    FetchOptions quickly;
    // Turns a loop that is stuck into a failed comparison after 5 s, because an unanswered fetch
    // gives an empty body.
    quickly.timeout = 5s;
    return Fetch(server_->Url("/quick"), quickly).body;
  }

  // Call this once per object: it uses up the latch and the promise inside hold_.
  void ExpectQuickAnswerWhileHeld() {
    std::future<Reply> held = std::async(std::launch::async, [&] { return Fetch(server_->Url("/hold")); });
    hold_.entered.wait();
    // An EXPECT, so a failure does not leave the function here. The release below must still run,
    // or the held request would never finish and the wait for it would hang.
    EXPECT_EQ(Quick(), "quick");
    hold_.release.set_value();
    EXPECT_EQ(held.get().body, "done");
  }

 private:
  ServerOptions options_;
  HeldHandler hold_;
  Router router_;
  // Declared last and so destroyed first: the server goes away while the router and the held
  // handler it refers to still exist.
  std::optional<TestServer> server_;
};

TEST(ServerTest, HandlerThatOverstaysLeavesItsLoopToTheOthers) { OverstayServer().ExpectQuickAnswerWhileHeld(); }

// The watchdog sleeps while no handler runs, and the next one wakes it.
TEST(ServerTest, AnIdleServerSleepsYetStillMovesAnOverstayingHandlersLoop) {
  OverstayServer server;
  // Runs one handler first, so what is measured is a server gone quiet again, not one that has yet
  // to see a request.
  ASSERT_EQ(server.Quick(), "quick");
  // Gives the work of that first request time to settle before the counting starts.
  std::this_thread::sleep_for(200ms);
  const uint64_t before = testing::VoluntaryContextSwitches();
  std::this_thread::sleep_for(300ms);
  // Looking every millisecond would be about 300.
  EXPECT_LT(testing::VoluntaryContextSwitches() - before, 60u);
  // The sleep must not have cost the watchdog its job: after the quiet period a held loop still
  // has to be moved.
  server.ExpectQuickAnswerWhileHeld();
}

// Connections held open one after another, each with a request whose
// answer is read before the next opens; gives each answer's status.
std::vector<int> StatusesOfHeldConnections(TestServer& server, const std::vector<std::string>& forwarded_for,
                                           std::vector<std::unique_ptr<RawConnection>>& held) {
  std::vector<int> statuses;
  for (const std::string& client : forwarded_for) {
    // The connection goes into the caller's vector, so it stays open after this function returns
    // and keeps counting against its share.
    auto& c = held.emplace_back(std::make_unique<RawConnection>(server.Port()));
    c->Send("GET / HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + client + "\r\n\r\n");
    // Reading each answer before opening the next connection fixes the order in which they are
    // counted, and so which ones are refused.
    const std::string answer = c->ReadUntil("\r\n\r\n", 10s);
    // "HTTP/1.1 " is nine characters long, so the number starts at offset 9: "HTTP/1.1 503 ..."
    // gives 503. An answer without that start is recorded as 0 and matches no expected status.
    statuses.push_back(answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0);
    if (statuses.back() == 503) {
      EXPECT_NE(answer.find("\r\nRetry-After: "), std::string::npos) << answer;
      EXPECT_NE(answer.find("\r\nConnection: close"), std::string::npos) << answer;
    }
  }
  return statuses;
}

// Counts matching lines, not matches, so a line that contains the text twice counts once.
size_t LinesNaming(const std::vector<std::string>& logs, std::string_view text) {
  return std::ranges::count_if(logs, [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(ServerTest, ConnectionsOverTheirClientsShareAreAnswered503AndLoggedOnce) {
  struct Case {
    const char* what;
    size_t per_address, per_proxy;
    bool peer_is_proxy;
    std::vector<std::string> clients;
    std::vector<int> want;
    std::string logged;  // the client named by the one refusal line
  };
  const Case cases[] = {
      {"a direct peer by its own address", 2, 8, false, {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4"},
       {200, 200, 503, 503}, "from 127.0.0.1;"},
      {"clients behind a proxy apart", 1, 8, true, {"198.51.100.1", "198.51.100.2", "198.51.100.3"}, {200, 200, 200}, ""},
      {"one client behind a proxy over its share", 1, 8, true,
       {"198.51.100.1", "198.51.100.2", "198.51.100.1", "198.51.100.1"}, {200, 200, 503, 503}, "from 198.51.100.1;"},
      {"the proxy over its own bound", 8, 2, true, {"198.51.100.1", "198.51.100.2", "198.51.100.3"}, {200, 200, 503},
       "from 127.0.0.1;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerOptions options;
    options.max_connections_per_address = c.per_address;
    options.max_connections_per_proxy = c.per_proxy;
    options.proxies.is_proxy = [&](std::string_view ip) { return c.peer_is_proxy && ip == "127.0.0.1"; };
    options.proxies.client_of = [](const Request& r) { return std::string(r.Header().Get("X-Forwarded-For")); };
    std::atomic<int> handled = 0;
    TestServer server([&](Request&, ResponseWriter& w) { ++handled, (void)w.Write("served"); }, options);
    // Declared after the server, so the connections close before the server is destroyed.
    std::vector<std::unique_ptr<RawConnection>> held;
    EXPECT_EQ(StatusesOfHeldConnections(server, c.clients, held), c.want);
    // Refused connections must not reach the handler, so its count equals the number of expected
    // 200s.
    EXPECT_EQ(handled.load(), std::ranges::count(c.want, 200));
    const std::vector<std::string> logs = server.Logs();
    // Two of the cases refuse two connections in a row and still expect a single line; the case
    // with no refusal expects none.
    EXPECT_EQ(LinesNaming(logs, "too many connections"), c.logged.empty() ? 0u : 1u) << ::testing::PrintToString(logs);
    if (!c.logged.empty()) EXPECT_EQ(LinesNaming(logs, c.logged), 1u) << ::testing::PrintToString(logs);
  }
}

TEST(ServerTest, AClosedConnectionGivesItsPlaceBack) {
  ServerOptions options;
  options.max_connections_per_address = 1;
  TestServer server([](Request&, ResponseWriter& w) { (void)w.Write("served"); }, options);
  {
    RawConnection first(server.Port());
    first.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The answer proves that the single place was taken before the block ends and closes the
    // connection.
    ASSERT_NE(first.ReadUntil("served", 10s).find("served"), std::string::npos);
  }
  // The server learns of the close a moment after the client made it.
  Reply reply = Fetch(server.Url("/"));
  // A 503 here may just mean the close has not been noticed yet, so it is retried for up to 10 s.
  // A place that was never returned would still show 503 at the end.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       reply.status == 503 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
    reply = Fetch(server.Url("/"));
  }
  EXPECT_EQ(reply.status, 200);
}

TEST(ServerTest, ListenReportsABusyPortAtOnce) {
  TestServer first([](Request&, ResponseWriter&) {});
  Server second([](Request&, ResponseWriter&) {});
  // The first server already holds this port, so the failure has to come from Listen itself, with
  // an error that names the address.
  Status s = second.Listen("127.0.0.1:" + std::to_string(first.Port()));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("listen 127.0.0.1:"), std::string::npos) << s.error().Message();
  // An address without a port is refused too.
  EXPECT_FALSE(second.Listen("127.0.0.1"));
  EXPECT_FALSE(second.Serve());  // nothing to serve
}

TEST(ServerTest, ShutdownLetsRequestsFinishAndCutsTheStuckOnesAtTheDeadline) {
  // Compared with the count after the server is gone, to show that shutdown leaves no thread
  // behind.
  int threads_before = testing::ThreadCount();
  // Counts both handlers in, so the shutdown starts while two requests are truly in progress.
  std::latch both_running(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> stuck_saw_stop{false};
  Router router;
  ASSERT_TRUE(router.Handle("/finishing", [&](Request&, ResponseWriter& w) {
    both_running.count_down();
    released.wait();
    (void)w.Write("finished");
  }));
  ASSERT_TRUE(router.Handle("/stuck", [&](Request& r, ResponseWriter& w) {
    both_running.count_down();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false, so only a stop request ends this wait. The handler stays
    // stuck until the server gives up on it.
    cv.wait(lock, r.StopToken(), [] { return false; });
    stuck_saw_stop = true;
    (void)w.Write("never seen");
  }));
  {
    TestServer server(Routes(router));
    std::future<Reply> finishing = std::async(std::launch::async, [&] { return Fetch(server.Url("/finishing")); });
    std::future<Reply> stuck = std::async(std::launch::async, [&] { return Fetch(server.Url("/stuck")); });
    both_running.wait();
    // The deadline leaves a loaded machine room to refuse and then finish.
    std::future<Status> shutdown = std::async(std::launch::async, [&] { return server.Stop(3s); });
    // New connections are refused while the old ones finish.
    EXPECT_TRUE(testutil::Eventually([&] {
      return Fetch(server.Url("/finishing"), {.timeout = 300ms}).code != CURLE_OK;
    }));
    // Given only after the probes above, so the first request is still running while new
    // connections are being tried.
    release.set_value();
    Reply done = finishing.get();
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, "finished");
    // The finished request gets its full answer, marked as the last one on its connection.
    EXPECT_EQ(done.Header("Connection"), "close");
    Status result = shutdown.get();
    ASSERT_FALSE(result);
    // Stop reports the timeout because one request had to be cut, even though the other finished
    // normally.
    EXPECT_TRUE(result.error().Is(ErrShutdownTimeout));
    // What the stuck handler writes after its stop comes too late: its client sees a failed
    // transfer, not a complete answer.
    EXPECT_NE(stuck.get().code, CURLE_OK);
    EXPECT_TRUE(stuck_saw_stop);
  }
  // Checked outside the block, once the server and the futures with their threads have been
  // destroyed.
  EXPECT_EQ(testing::ThreadCount(), threads_before);
}

TEST(ServerTest, GracefulShutdownClosesIdleConnections) {
  int threads_before = testing::ThreadCount();
  {
    TestServer server([](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
    // Declared after the server, so it still holds its connection open while Stop runs.
    testing::Client idle;  // a kept-alive connection waiting for its next request
    EXPECT_EQ(idle.Fetch(server.Url("/")).body, "ok");
    Status result = server.Stop(10s);
    // Stop gives an error even when everything went well: ErrServerClosed stands for an orderly
    // end, in contrast to ErrShutdownTimeout. An idle connection must not make it wait for the
    // deadline.
    EXPECT_TRUE(result.error().Is(ErrServerClosed)) << result.error().Message();
  }
  EXPECT_EQ(testing::ThreadCount(), threads_before);
}

}  // namespace
}  // namespace tallowmere::http
