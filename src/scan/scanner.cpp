/*
 * Every call makes its own connection, sends one NUL-terminated command and reads one reply, so
 * calls share no state. Ping and Version go through Command; Scan puts a write buffer over the
 * connection, streams the content as framed pieces, then reads and parses the reply even when
 * sending broke off. The end time of the exchange is fixed once, right after connecting, and
 * handed to the connection.
 */
#include "scan/scanner.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/core.h>

#include "kernel/text.h"
#include "scan/connection.h"

namespace tallowmere::scan {
namespace {

constexpr size_t kPieceSize = 32 * 1024;
constexpr size_t kWriteBuffer = 64 * 1024;
// Real replies are one short line; a peer that is no daemon must not make
// the reply grow without end.
constexpr size_t kMaxReply = 64 * 1024;

std::string_view AddrOf(const Scanner& s) { return TrimAsciiSpace(s.addr); }

std::chrono::nanoseconds TimeoutOf(const Scanner& s) {
  return s.timeout > std::chrono::nanoseconds::zero() ? s.timeout : kDefaultTimeout;
}

Result<Connection> Open(const Scanner& s, const std::stop_token& stop) {
  std::string_view addr = AddrOf(s);
  if (addr.empty()) return Fail(ErrNoScanner);
  Endpoint endpoint = ParseAddress(addr);
  // A default-constructed time point stands for "no deadline".
  const bool bounded = s.deadline != Clock::time_point{};
  std::chrono::nanoseconds dial_limit = kDialTimeout;
  // A deadline 3 seconds away cuts the 10-second dial limit to 3. A custom dial function gets no
  // limit, only the endpoint and the stop token.
  if (bounded) dial_limit = std::min<std::chrono::nanoseconds>(dial_limit, s.deadline - Clock::now());
  auto fd = s.dial ? s.dial(endpoint, stop) : DialDirect(endpoint, dial_limit, stop);
  if (!fd) {
    return Fail(ErrUnreachable,
                fmt::format("scan: cannot reach the scanner at {}: {}", addr, fd.error().Message()));
  }
  // The timeout starts counting after the dial, so a slow connect does not use it up; the deadline
  // covers both.
  Clock::time_point end = Clock::now() + TimeoutOf(s);
  return Connection(*fd, bounded ? std::min(end, s.deadline) : end);
}

// The reply up to its NUL (or the end of the stream), without surrounding
// blanks; ErrNoReply when not a byte came.
Result<std::string> ReadReply(Connection& conn) {
  std::string reply;
  std::array<char, 4096> buffer;
  std::optional<Error> failure;
  // The size is checked before a read, so the reply can overshoot: 65535 bytes plus a full buffer
  // make 69631. Reaching the cap is no error; the text so far is returned.
  while (reply.size() < kMaxReply) {
    auto n = conn.Read(buffer);
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    std::string_view got(buffer.data(), *n);
    // A lone NUL gives an empty reply, not ErrNoReply, because this path returns before the check
    // below.
    if (size_t nul = got.find('\0'); nul != std::string_view::npos) {
      reply.append(got.substr(0, nul));
      return std::string(TrimAsciiSpace(reply));
    }
    reply.append(got);
  }
  // A read failure after some bytes is dropped in favour of the partial text.
  if (reply.empty()) {
    std::string cause = failure ? failure->Message() : "connection closed by the scanner";
    return Fail(ErrNoReply, "scan: no reply: " + cause);
  }
  return std::string(TrimAsciiSpace(reply));
}

Result<std::string> Command(const Scanner& s, const std::stop_token& stop, std::string_view command) {
  Connection conn = TRY(Open(s, stop));
  // The z prefix selects NUL as the terminator, for the command and for the reply that ReadReply
  // cuts at it.
  std::string line = fmt::format("z{}", command);
  line.push_back('\0');
  TRY_CTX(conn.Write(line), "scan: send");
  return ReadReply(conn);
}

// Collects writes into 64 KiB before they go out.
class BufferedConnection {
 public:
  // The connection must outlive this object. Destruction does not flush, so bytes still held then
  // are never sent.
  explicit BufferedConnection(Connection& conn) : conn_(conn) { buffer_.reserve(kWriteBuffer); }

  Status Write(std::string_view data) {
    // Flushing first keeps the order. With the command, one full piece and the next length, 32786
    // bytes are held; another 32768 would make 65554, so the held bytes go out before it.
    if (buffer_.size() + data.size() > kWriteBuffer) TRY(Flush());
    if (data.size() >= kWriteBuffer) return conn_.Write(data);
    buffer_.append(data);
    return {};
  }
  Status Flush() {
    auto status = conn_.Write(buffer_);
    buffer_.clear();
    return status;
  }

 private:
  Connection& conn_;
  std::string buffer_;
};

// Shifting makes the result independent of the host's byte order: 4464 becomes 0, 0, 17, 112.
std::string BigEndian32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Sends INSTREAM, the content as length-prefixed pieces and the zero-length
// end mark. A content read error or a stop fails the call; a write error is
// given as the value, as the caller looks for the daemon's reply first.
Result<std::optional<Error>> Stream(BufferedConnection& out, const std::stop_token& stop, Reader& content) {
  // The explicit length keeps the NUL, which a view built from the bare literal would lose.
  if (auto sent = out.Write(std::string_view("zINSTREAM\0", 10)); !sent) return std::optional<Error>(sent.error());
  std::array<char, kPieceSize> piece;
  for (;;) {
    size_t n = TRY(content.Read(piece));
    // Checked before the end test, so a stop during the last read also cancels.
    if (stop.stop_requested()) return Fail(ErrCancelled);
    if (n == 0) break;
    auto sent = out.Write(BigEndian32(static_cast<uint32_t>(n)));
    if (sent) sent = out.Write(std::string_view(piece.data(), n));
    if (!sent) return std::optional<Error>(sent.error());
  }
  auto sent = out.Write(BigEndian32(0));
  // Short content sits wholly in the buffer until here: one byte makes 10 + 4 + 1 + 4 = 19 bytes.
  if (sent) sent = out.Flush();
  if (!sent) return std::optional<Error>(sent.error());
  return std::optional<Error>();
}

bool IsSizeLimit(std::string_view reply) { return reply.find("size limit exceeded") != std::string_view::npos; }

}  // namespace

Endpoint ParseAddress(std::string_view addr) {
  if (addr.starts_with("unix:")) return {Endpoint::Network::kUnix, std::string(addr.substr(5))};
  if (addr.starts_with("tcp:")) return {Endpoint::Network::kTcp, std::string(addr.substr(4))};
  if (addr.starts_with("/")) return {Endpoint::Network::kUnix, std::string(addr)};
  return {Endpoint::Network::kTcp, std::string(addr)};
}

Result<Verdict> ParseVerdict(std::string_view reply) {
  Verdict verdict{.raw = std::string(reply)};
  std::string_view rest = reply;
  // Turns "stream: X FOUND" into "X FOUND"; a reply without ": " is judged whole.
  if (size_t colon = rest.find(": "); colon != std::string_view::npos) rest.remove_prefix(colon + 2);
  constexpr std::string_view kFound = " FOUND";
  if (rest.ends_with(kFound)) {
    rest.remove_suffix(kFound.size());
    verdict.signature = std::string(rest);
    return verdict;
  }
  if (rest == "OK") {
    verdict.clean = true;
    return verdict;
  }
  if (rest.ends_with("ERROR")) {
    std::string message = fmt::format("scan: scanner error: {}", reply);
    return Fail(IsSizeLimit(reply) ? ErrStreamTooLarge : ErrScannerError, std::move(message));
  }
  return Fail(ErrUnexpectedReply, "scan: unexpected reply: " + Quote(reply));
}

bool Scanner::Configured() const { return !AddrOf(*this).empty(); }

Status Scanner::Ping(std::stop_token stop) const {
  std::string reply = TRY(Command(*this, stop, "PING"));
  if (reply != "PONG") return Fail(ErrUnexpectedReply, "scan: unexpected answer to PING: " + Quote(reply));
  return {};
}

Result<std::string> Scanner::Version(std::stop_token stop) const { return Command(*this, stop, "VERSION"); }

Result<Verdict> Scanner::Scan(std::stop_token stop, Reader& content) const {
  Connection conn = TRY(Open(*this, stop));
  BufferedConnection out(conn);
  std::optional<Error> send_error = TRY(Stream(out, stop, content));
  // A daemon that refuses the stream (its size limit) answers and closes
  // before the stream ends; its answer says more than the broken pipe.
  auto reply = ReadReply(conn);
  // The send error counts only when no reply could be read.
  if (send_error && !reply) return Fail(send_error->Wrap("scan: send"));
  if (!reply) return Fail(reply.error());
  return ParseVerdict(*reply);
}

std::string LastRun(settings::Querier& q) { return settings::GetOr(q, kLastRunKey, ""); }

}  // namespace tallowmere::scan
