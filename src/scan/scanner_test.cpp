/*
 * The tests go from pure parsing to a real daemon. Address and verdict parsing run on tables of
 * strings; framing and odd replies run against a thread on a socket pair, injected through the
 * scanner's dial function; the ClamdTest cases talk to a running clamd, mostly over both its Unix
 * and its TCP address. Together they pin down which error kind and message each failure gives,
 * including which one wins when sending and reading both go wrong.
 */
#include "scan/scanner.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testutil/clamd.h"
#include "testutil/testutil.h"

namespace tallowmere::scan {
namespace {

using testutil::Clamd;

TEST(ScanAddress, PicksTheNetworkByItsForm) {
  struct Case {
    std::string addr;
    Endpoint::Network network;
    std::string address;
  } cases[] = {
      {"unix:/run/clamd.sock", Endpoint::Network::kUnix, "/run/clamd.sock"},
      {"/run/clamd.sock", Endpoint::Network::kUnix, "/run/clamd.sock"},
      {"tcp:127.0.0.1:3310", Endpoint::Network::kTcp, "127.0.0.1:3310"},
      {"scanner.lan:3310", Endpoint::Network::kTcp, "scanner.lan:3310"},
  };
  for (const auto& c : cases) {
    Endpoint e = ParseAddress(c.addr);
    EXPECT_EQ(e.network, c.network) << c.addr;
    EXPECT_EQ(e.address, c.address) << c.addr;
  }
}

TEST(ScanVerdict, ReadsTheReplyForms) {
  auto infected = ParseVerdict("stream: Win.Test.EICAR_HDB-1 FOUND");
  ASSERT_TRUE(infected) << infected.error().Message();
  EXPECT_FALSE(infected->clean);
  EXPECT_EQ(infected->signature, "Win.Test.EICAR_HDB-1");
  EXPECT_EQ(infected->raw, "stream: Win.Test.EICAR_HDB-1 FOUND");

  auto clean = ParseVerdict("stream: OK");
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->clean);
  EXPECT_EQ(clean->signature, "");

  struct Failure {
    std::string reply;
    // Held by pointer so that the table refers to the same constants the parser fails with.
    const ErrorKind* kind;
    std::string message;
  } failures[] = {
      {"stream: Can't allocate memory ERROR", &ErrScannerError, "scan: scanner error: stream: Can't allocate memory ERROR"},
      {"INSTREAM size limit exceeded. ERROR", &ErrStreamTooLarge, "scan: scanner error: INSTREAM size limit exceeded. ERROR"},
      {"UNKNOWN COMMAND", &ErrUnexpectedReply, "scan: unexpected reply: \"UNKNOWN COMMAND\""},
      {"stream: OK please", &ErrUnexpectedReply, "scan: unexpected reply: \"stream: OK please\""},
  };
  // "stream: OK please" guards the exact match on "OK": text that merely begins like a pass must
  // not count as one. The messages quote the whole reply, with its "stream: " prefix.
  for (const auto& f : failures) {
    auto v = ParseVerdict(f.reply);
    ASSERT_FALSE(v) << f.reply;
    EXPECT_TRUE(v.error().Is(*f.kind)) << f.reply;
    EXPECT_EQ(v.error().Message(), f.message);
  }
}

TEST(ScanScanner, WithoutAnAddressThereIsNoScanner) {
  // The second address is blank only after trimming. No dial function is set, as both calls must
  // fail before any connection is tried.
  for (std::string addr : {"", " \t\n"}) {
    Scanner scanner{.addr = addr};
    EXPECT_FALSE(scanner.Configured());
    auto ping = scanner.Ping({});
    ASSERT_FALSE(ping);
    EXPECT_TRUE(ping.error().Is(ErrNoScanner));
    StringReader content("x");
    EXPECT_TRUE(scanner.Scan({}, content).error().Is(ErrNoScanner));
  }
  EXPECT_TRUE(Scanner{.addr = " /run/clamd.sock\n"}.Configured());
}

// A peer on the far end of a socket pair that records one INSTREAM request
// as it arrives (command, then each piece's length) and answers `reply`.
class RecordingPeer {
 public:
  explicit RecordingPeer(std::string reply) : reply_(std::move(reply)) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[0];
    // Started last, when client_ is set. The thread owns the other end of the pair and closes it
    // when done.
    thread_ = std::thread([this, peer = fds[1]] { Serve(peer); });
  }
  // Serve returns once it has seen the end mark or the client end is closed, so a peer that is
  // never dialed would block here. Joining in the body also keeps the members alive for as long as
  // the thread uses them.
  ~RecordingPeer() { thread_.join(); }

  DialFunc Dial() {
    // Hands out the same descriptor each time, and the scanner closes it after the call, so one
    // peer serves one scan. The function refers to this object and must not outlive it.
    return [this](const Endpoint&, std::stop_token) -> Result<int> { return client_; };
  }
  const std::string& command() const { return command_; }
  const std::vector<uint32_t>& pieces() const { return pieces_; }
  const std::string& data() const { return data_; }

 private:
  // A stream socket may return fewer bytes than asked for, so this loops until n have come; false
  // means the stream ended or failed first.
  bool ReadExactly(int fd, char* out, size_t n) {
    while (n > 0) {
      ssize_t got = ::read(fd, out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  // The reply goes out even when the request broke off halfway. MSG_NOSIGNAL matters when the
  // scanner has already closed its end: the send then fails instead of raising SIGPIPE and ending
  // the test process.
  void Serve(int peer) {
    // Read one byte at a time, so that nothing of the first length prefix is swallowed with the
    // command.
    char c;
    while (ReadExactly(peer, &c, 1) && c != '\0') command_.push_back(c);
    for (;;) {
      unsigned char length[4];
      if (!ReadExactly(peer, reinterpret_cast<char*>(length), 4)) break;
      // Each byte is widened before the shift, as a plain byte would be promoted to a signed int.
      // The bytes 0, 0, 17, 112 give 17 * 256 + 112 = 4464.
      uint32_t n = uint32_t(length[0]) << 24 | uint32_t(length[1]) << 16 | uint32_t(length[2]) << 8 | length[3];
      // Recorded before the zero check, so a complete request ends its list with 0.
      pieces_.push_back(n);
      if (n == 0) break;
      std::string piece(n, '\0');
      if (!ReadExactly(peer, piece.data(), n)) break;
      data_ += piece;
    }
    ::send(peer, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(peer);
  }

  std::string reply_;
  int client_ = -1;
  std::string command_;
  std::vector<uint32_t> pieces_;
  std::string data_;
  std::thread thread_;
};

TEST(ScanScanner, FramesTheStreamIn32KiBPiecesAndEndsWithAZeroLength) {
  // 70000 bytes are two full pieces of 32768 and a rest of 4464. Empty content still sends the end
  // mark, hence the single 0.
  struct Case {
    size_t size;
    std::vector<uint32_t> pieces;
  } cases[] = {
      {0, {0}},
      {1, {1, 0}},
      {70000, {32768, 32768, 4464, 0}},
  };
  for (const auto& c : cases) {
    std::string content(c.size, 'a');
    // The 26-letter cycle does not divide 32768 evenly (8 are left over), so pieces that were
    // lost, repeated or swapped would change the text.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    // The length 11 keeps the NUL after the ten characters of the reply.
    RecordingPeer peer(std::string("stream: OK\0", 11));
    // The address is not connected to; it only has to be non-blank for the scanner to get as far
    // as the dial function.
    Scanner scanner{.addr = "unix:/nowhere", .dial = peer.Dial()};
    StringReader reader(content);
    auto verdict = scanner.Scan({}, reader);
    ASSERT_TRUE(verdict) << verdict.error().Message();
    EXPECT_TRUE(verdict->clean);
    EXPECT_EQ(peer.command(), "zINSTREAM") << c.size;
    EXPECT_EQ(peer.pieces(), c.pieces) << c.size;
    EXPECT_EQ(peer.data(), content) << c.size;
  }
}

TEST(ScanScanner, AReplyCutOffByTheDaemonStillCounts) {
  RecordingPeer with_text("stream: OK\n");  // closed without its NUL
  StringReader content("x");
  auto verdict = Scanner{.addr = "/nowhere", .dial = with_text.Dial()}.Scan({}, content);
  ASSERT_TRUE(verdict) << verdict.error().Message();
  EXPECT_TRUE(verdict->clean);

  // Closes without sending a byte, so the read sees the end of the stream rather than an error,
  // and the message names the closed connection as the cause.
  RecordingPeer silent("");
  StringReader again("x");
  auto none = Scanner{.addr = "/nowhere", .dial = silent.Dial()}.Scan({}, again);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoReply));
  EXPECT_EQ(none.error().Message(), "scan: no reply: connection closed by the scanner");

  // A peer that is no daemon and talks without end is cut off at 64 KiB.
  RecordingPeer endless(std::string(1 << 20, 'A'));
  StringReader third("x");
  auto flood = Scanner{.addr = "/nowhere", .dial = endless.Dial()}.Scan({}, third);
  ASSERT_FALSE(flood);
  EXPECT_TRUE(flood.error().Is(ErrUnexpectedReply));
  // The reply may pass the cap by part of one 4096-byte read, to 69631 bytes at most; the message
  // text and the quotes around it still leave the total under 70000.
  EXPECT_LT(flood.error().Message().size(), size_t(70000));
}

TEST(ScanScanner, AFailingDialNamesTheConfiguredAddress) {
  Scanner scanner{.addr = "tcp:scanner.lan:3310", .dial = [](const Endpoint& e, std::stop_token) -> Result<int> {
                    return Fail(Error::Msg("refused " + e.address));
                  }};
  auto ping = scanner.Ping({});
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().Is(ErrUnreachable));
  // The outer part shows the address as configured, "tcp:" included, while the dial function was
  // given it without the prefix.
  EXPECT_EQ(ping.error().Message(), "scan: cannot reach the scanner at tcp:scanner.lan:3310: refused scanner.lan:3310");
}

// Reads a fixed text, then fails or asks for a stop after the first piece.
class TroubledReader final : public Reader {
 public:
  TroubledReader(std::stop_source* stop) : stop_(stop) {}
  Result<size_t> Read(std::span<char> buffer) override {
    // The first read succeeds in both modes. From the second on, a null stop source means failure;
    // otherwise the stop is requested during the read, so the scan notices it right after and does
    // not send that piece.
    if (reads_++ > 0) {
      if (!stop_) return Fail(Error::Msg("volume offline"));
      stop_->request_stop();
    }
    std::fill(buffer.begin(), buffer.end(), 'x');
    // Never returns 0, so the content has no end of its own and only the stop or the failure can
    // finish the scan.
    return buffer.size();
  }

 private:
  std::stop_source* stop_;
  int reads_ = 0;
};

class ClamdTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT("clamd"); }
  static std::unique_ptr<Clamd> Start(Clamd::Options options = {}) { return Clamd::Start(options); }
  static std::vector<std::string> Addresses(const Clamd& clamd) { return {clamd.UnixAddress(), clamd.TcpAddress()}; }
};

TEST_F(ClamdTest, AnswersPingAndVersionOverBothSockets) {
  auto clamd = Start();
  ASSERT_TRUE(clamd);
  for (const auto& addr : Addresses(*clamd)) {
    Scanner scanner{.addr = addr};
    auto ping = scanner.Ping({});
    EXPECT_TRUE(ping) << addr << ": " << ping.error().Message();
    auto version = scanner.Version({});
    ASSERT_TRUE(version) << addr << ": " << version.error().Message();
    EXPECT_TRUE(version->starts_with("ClamAV ")) << *version;
  }
}

TEST_F(ClamdTest, FindsEicarAnywhereInTheStreamAndPassesCleanContent) {
  auto clamd = Start();
  ASSERT_TRUE(clamd);
  std::string padding(100000, 'p');
  // Starts the signature 30 bytes before the 32768-byte boundary, so it is split between the first
  // and the second piece and is found only if the daemon joins them seamlessly.
  std::string across_pieces = padding.substr(0, 32768 - 30) + Clamd::Eicar() + padding;
  struct Case {
    std::string name;
    std::string content;
    bool clean;
  } cases[] = {
      {"eicar alone", Clamd::Eicar(), false},
      {"eicar across two pieces", across_pieces, false},
      {"text", "just a shopping list\n", true},
      {"empty", "", true},
      {"large clean", std::string(3 << 20, 'c'), true},
  };
  for (const auto& addr : Addresses(*clamd)) {
    for (const auto& c : cases) {
      // Made anew for each case, as a scan reads its content to the end.
      StringReader content(c.content);
      auto verdict = Scanner{.addr = addr}.Scan({}, content);
      ASSERT_TRUE(verdict) << c.name << " via " << addr << ": " << verdict.error().Message();
      EXPECT_EQ(verdict->clean, c.clean) << c.name << ": " << verdict->raw;
      if (c.clean) {
        EXPECT_EQ(verdict->raw, "stream: OK");
        EXPECT_EQ(verdict->signature, "");
      } else {
        EXPECT_TRUE(verdict->signature.starts_with("Test.EICAR.NDB")) << verdict->raw;
        EXPECT_EQ(verdict->raw, "stream: " + verdict->signature + " FOUND");
      }
    }
  }
}

TEST_F(ClamdTest, AStoppedDaemonIsUnreachable) {
  auto clamd = Start();
  ASSERT_TRUE(clamd);
  // Collected while the daemon is still running, for use after it has stopped.
  auto addresses = Addresses(*clamd);
  clamd->Stop();
  for (const auto& addr : addresses) {
    Scanner scanner{.addr = addr};
    auto ping = scanner.Ping({});
    ASSERT_FALSE(ping) << addr;
    EXPECT_TRUE(ping.error().Is(ErrUnreachable));
    EXPECT_TRUE(ping.error().Message().starts_with("scan: cannot reach the scanner at " + addr + ": connect"))
        << ping.error().Message();
    StringReader content("x");
    EXPECT_TRUE(scanner.Scan({}, content).error().Is(ErrUnreachable));
  }
}

TEST_F(ClamdTest, ADaemonThatNeverAnswersRunsIntoTheTimeLimit) {
  auto clamd = Start();
  ASSERT_TRUE(clamd);
  // The kernel still completes connections to a listening socket whose process is paused, so the
  // calls below fail with ErrNoReply and not with ErrUnreachable.
  clamd->Pause();
  for (const auto& addr : Addresses(*clamd)) {
    Scanner scanner{.addr = addr, .timeout = std::chrono::milliseconds(300)};
    auto ping = scanner.Ping({});
    ASSERT_FALSE(ping) << addr;
    EXPECT_TRUE(ping.error().Is(ErrNoReply));
    EXPECT_EQ(ping.error().Message(), "scan: no reply: timed out");
    // Five bytes fit into the socket buffers, so sending succeeds and the time runs out while
    // waiting for the reply.
    StringReader content("hello");
    auto verdict = scanner.Scan({}, content);
    ASSERT_FALSE(verdict) << addr;
    EXPECT_TRUE(verdict.error().Is(ErrNoReply)) << verdict.error().Message();
    // More than the socket buffers hold: the send itself runs out of time.
    StringReader large(std::string(32 << 20, 'x'));
    auto stuck = scanner.Scan({}, large);
    ASSERT_FALSE(stuck) << addr;
    // Reading the reply fails as well, since the time is already up, and so the send error is the
    // one reported.
    EXPECT_EQ(stuck.error().Message(), "scan: send: timed out");
    // A deadline ends the call however long the exchange's own limit.
    Scanner bounded{.addr = addr, .deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300)};
    // No timeout is set, so the default of 5 minutes applies and the deadline 300 ms away is the
    // earlier end. Being an absolute time, it is computed afresh for each address.
    auto version = bounded.Version({});
    ASSERT_FALSE(version) << addr;
    EXPECT_EQ(version.error().Message(), "scan: no reply: timed out");
  }
  clamd->Resume();
  // The daemon must still answer after the exchanges abandoned above.
  EXPECT_TRUE(Scanner{.addr = clamd->UnixAddress()}.Ping({}));
}

TEST_F(ClamdTest, AStreamOverTheDaemonsLimitIsToldApart) {
  auto clamd = Start({.stream_max_length = "1M"});
  ASSERT_TRUE(clamd);
  for (const auto& addr : Addresses(*clamd)) {
    // Four times the limit, so the daemon can answer and hang up while pieces are still being
    // sent. The expected error comes from its reply, even if a write failed first.
    StringReader content(std::string(4 << 20, 'x'));
    auto verdict = Scanner{.addr = addr}.Scan({}, content);
    ASSERT_FALSE(verdict) << addr;
    EXPECT_TRUE(verdict.error().Is(ErrStreamTooLarge)) << addr << ": " << verdict.error().Message();
    EXPECT_EQ(verdict.error().Message(), "scan: scanner error: INSTREAM size limit exceeded. ERROR");
  }
  // Half the limit, to show that the setting does not turn away smaller content.
  StringReader small(std::string(512 << 10, 'x'));
  EXPECT_TRUE(Scanner{.addr = clamd->UnixAddress()}.Scan({}, small));
}

TEST_F(ClamdTest, AStopOrAContentFailureEndsTheScan) {
  auto clamd = Start();
  ASSERT_TRUE(clamd);
  Scanner scanner{.addr = clamd->UnixAddress()};
  std::stop_source stop;
  TroubledReader stopping(&stop);
  auto cancelled = scanner.Scan(stop.get_token(), stopping);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCancelled));

  TroubledReader failing(nullptr);
  auto failed = scanner.Scan({}, failing);
  ASSERT_FALSE(failed);
  // The reader's own error comes through unchanged, without the "scan: send" prefix that marks a
  // failed write.
  EXPECT_EQ(failed.error().Message(), "volume offline");
  // Both scans dropped their connection without an end mark; the daemon must still serve the next
  // call.
  EXPECT_TRUE(scanner.Ping({}));
}

}  // namespace
}  // namespace tallowmere::scan
