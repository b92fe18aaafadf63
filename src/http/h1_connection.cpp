// HTTP/1.1 over a plain or TLS stream. All socket work runs on the
// connection's event loop. The handler runs on the loop too, or on a thread
// of its own once it leaves the loop; either way it meets the connection in
// Exchange, whose buffers are bounded in both directions.
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <type_traits>

#include "http/blocking.h"
#include "http/connection.h"
#include "http/h1_request.h"
#include "http/url.h"
#include "kernel/fs.h"

namespace tallowmere::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBodyChunk = 64 * 1024;
constexpr size_t kReadAhead = 4096;  // the least a read of the next request asks for
constexpr size_t kBodyBuffered = 256 * 1024;             // body read ahead of the handler
constexpr size_t kConnectionOutgoingLimit = 256 * 1024;  // response bytes queued per connection
constexpr size_t kWriteThreshold = 32 * 1024;            // start writing once this much is queued
constexpr int64_t kMaxDrain = 256 * 1024;                // unread body discarded to keep a connection
constexpr auto kLinger = std::chrono::milliseconds(500);
// The most one sendfile call sends, as nginx does: a fast reader then
// holds its loop no longer than that takes before the others run.
constexpr int64_t kSendFileStep = 2 << 20;

std::string SanitizeValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::string PlainAnswer(int status, std::string_view text) {
  std::string retry = status == 503 ? fmt::format("Retry-After: {}\r\n", kRetryAfterSeconds) : "";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n{}"
      "Content-Length: {}\r\n\r\n{}",
      status, StatusText(status), retry, text.size(), text);
}

// Whether every coding of "Transfer-Encoding" is "chunked", the only one
// this server applies.
bool OnlyChunked(const bhttp::fields& fields) {
  auto [first, last] = fields.equal_range(bhttp::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view list(field->value().data(), field->value().size());
    for (size_t at = 0; at <= list.size();) {
      size_t comma = std::min(list.find(',', at), list.size());
      std::string_view coding = TrimOws(list.substr(at, comma - at));
      if (!coding.empty() && !EqualFold(coding, "chunked")) return false;
      at = comma + 1;
    }
  }
  return true;
}

enum class Continue { kNone, kNeeded, kSent, kSkipped };

}  // namespace

template <class Stream>
class H1Connection final : public Connection {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  H1Connection(ServerCore& core, Stream stream, SteadyTime accepted)
      : Connection(core),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        buffer_(core.options.max_header_bytes + kBodyChunk),
        request_start_(accepted) {
    peer_ = PeerOf(Socket());
  }

  asio::any_io_executor Executor() override { return stream_.get_executor(); }

  void Start() override {
    if (phase_ == Phase::kClosed) return;  // closed by a shutdown before it began
    // Its reads after a readiness must not block the loop.
    error_code ignored;
    if constexpr (!kTls) Socket().non_blocking(true, ignored);
    header_deadline_ = request_start_ + core_.options.read_header_timeout;
    phase_ = Phase::kWaiting;
    ArmTimer(HeaderDeadline());
    ReadAhead();
  }

  void CloseWhenIdle() override {
    if (phase_ == Phase::kWaiting && !exchange_ && buffer_.size() == 0) Close();
  }

  void ForceClose() override { Close(); }

  void CheckStalls(SteadyTime now) override {
    if (phase_ == Phase::kClosed) return;
    const std::optional<std::chrono::milliseconds> own = OwnStallLimit();
    const std::chrono::milliseconds stall = own.value_or(core_.options.write_stall_timeout);
    if ((stall.count() > 0 && write_progress_ < now - stall) ||
        (!own && !rate_.Keeps(now, WaitsForClient(), moved_, core_.options))) {
      Close();
    }
  }

 private:
  class Exchange;
  enum class Phase { kWaiting, kHeader, kExchange, kDraining, kLinger, kClosed };

  std::shared_ptr<H1Connection> Self() { return std::static_pointer_cast<H1Connection>(shared_from_this()); }
  tcp::socket& Socket() { return beast::get_lowest_layer(stream_); }

  // The exchange's own bound on waiting for its client, when it chose one.
  std::optional<std::chrono::milliseconds> OwnStallLimit() {
    if (phase_ != Phase::kExchange || !exchange_) return std::nullopt;
    std::lock_guard lock(exchange_->mu_);
    return exchange_->stall_limit_;
  }

  // Whether the exchange waits for the client to send its body or read.
  bool WaitsForClient() {
    if (phase_ != Phase::kExchange || !exchange_) return false;
    if (write_progress_ != SteadyTime::max()) return true;
    std::lock_guard lock(exchange_->mu_);
    return exchange_->body_pending_;
  }

  SteadyTime HeaderDeadline() const {
    return std::min(header_deadline_, request_start_ + core_.options.read_timeout);
  }

  // OnTimer runs at `when`, instead of at any earlier choice. A keep-alive
  // connection moves its deadline at every request; only a deadline before
  // the armed one re-arms the timer (a system call), and a wait that ends
  // early waits again for what is left.
  void ArmTimer(SteadyTime when) {
    deadline_ = when;
    if (!timer_at_ || *timer_at_ > when) WaitForTimer(when);
  }

  void CancelTimer() { deadline_.reset(); }

  // A closed connection's wait must not keep it alive until it ends.
  void StopTimer() {
    deadline_.reset();
    ++timer_generation_;
    timer_at_.reset();
    timer_.cancel();
  }

  void WaitForTimer(SteadyTime when) {
    timer_at_ = when;
    timer_.expires_at(when);
    timer_.async_wait([self = Self(), generation = ++timer_generation_](error_code ec) {
      if (ec || generation != self->timer_generation_) return;
      self->timer_at_.reset();
      self->OnTimerWaited();
    });
  }

  void OnTimerWaited() {
    if (!deadline_) return;
    if (*deadline_ > Clock::now()) {
      WaitForTimer(*deadline_);
      return;
    }
    deadline_.reset();
    OnTimer();
  }

  void OnTimer();

  // One read of whatever arrives next: the first bytes of the next request,
  // or, while a handler runs, the sign that the client went away. A plain
  // connection waits for the socket to turn readable before it takes a read
  // buffer, so that one waiting for its next request holds none; a TLS
  // stream may hold decrypted bytes already, so it reads at once.
  void ReadAhead() {
    if (read_ahead_ || phase_ == Phase::kClosed || buffer_.size() > 0) return;
    if (buffer_.max_size() - buffer_.size() < kReadAhead) return;
    read_ahead_ = true;
    if constexpr (kTls) {
      stream_.async_read_some(buffer_.prepare(ReadRoom()), [self = Self()](error_code ec, size_t n) {
        self->read_ahead_ = false;
        self->buffer_.commit(n);
        self->OnReadAhead(ec);
      });
    } else {
      buffer_.shrink_to_fit();
      Socket().async_wait(tcp::socket::wait_read, [self = Self()](error_code ec) { self->OnReadable(ec); });
    }
  }

  // Reads what the socket holds at once, in this completion: a read started
  // anew would cost the loop another turn. A readiness that brought nothing
  // waits again.
  void OnReadable(error_code ec) {
    if (!ec && phase_ != Phase::kClosed) {
      const size_t n = Socket().read_some(buffer_.prepare(ReadRoom()), ec);
      buffer_.commit(n);
      if (ec == asio::error::would_block) {
        read_ahead_ = false;
        ReadAhead();
        return;
      }
    }
    read_ahead_ = false;
    OnReadAhead(ec);
  }

  // Into what the buffer holds already: a small upload then comes in one
  // read with its header.
  size_t ReadRoom() const {
    return std::clamp(buffer_.capacity() - buffer_.size(), kReadAhead, buffer_.max_size() - buffer_.size());
  }

  void OnReadAhead(error_code ec);
  void StartHeader();
  void ReadHeader();
  void OnHeader(error_code ec);
  void Dispatch();
  void StartHandler(bool streaming);
  void ReadBody();
  void ReadBodyChunk(SteadyTime deadline);
  void OnBody(error_code ec);
  void WriteOut();
  size_t SendBeforeFile();
  void WriteInflight(size_t offset);
  void InflightWritten(error_code ec);
  void RunSendFile();
  void FinishExchange();
  void NextRequest();
  void Answer(int status, std::string_view text);
  void CloseGracefully(bool linger);
  void Linger();
  void Close();

  Stream stream_;
  asio::steady_timer timer_;
  uint64_t timer_generation_ = 0;
  std::optional<SteadyTime> timer_at_;  // while the timer is armed
  std::optional<SteadyTime> deadline_;  // when OnTimer is to run
  // When body bytes last arrived or were asked for: the idle limit runs from
  // there, and the timer is moved only when it fires.
  SteadyTime body_since_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  Phase phase_ = Phase::kWaiting;
  bool read_ahead_ = false;
  bool first_request_ = true;
  SteadyTime request_start_;
  SteadyTime header_deadline_;
  size_t header_bytes_ = 0;
  // When the write under way last moved; max while none is under way.
  SteadyTime write_progress_ = SteadyTime::max();
  bool handler_started_ = false;
  bool sending_file_ = false;
  // Request body and response bytes moved, for the minimum transfer rate.
  uint64_t moved_ = 0;
  RateWindow rate_;
  std::vector<char> chunk_;  // a body's bytes as they arrive; none while idle
  std::string inflight_;
  std::shared_ptr<Exchange> exchange_;
  int64_t drained_ = 0;
};

// The meeting point of the handler's thread and the I/O thread for one
// request. Fields under mu_ are shared; the rest belong to one side.
template <class Stream>
class H1Connection<Stream>::Exchange final : public Transport, public Reader, public BodyControl,
                                             public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<H1Connection> conn, Request request, bool http11, bool keep_alive,
           std::optional<int64_t> body_length)
      : conn_(std::move(conn)),
        request_(std::move(request)),
        response_(*this, request_.Method() == "HEAD", conn_->core_.log),
        http11_(http11),
        client_keep_alive_(keep_alive),
        body_length_(body_length),
        share_(conn_->core_.shares, conn_->peer_.ip) {}

  // --- handler thread ---

  Result<size_t> Read(std::span<char> buffer) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (in_.Available() > 0) {
        size_t n = in_.Take(buffer);
        WantBody();
        return n;
      }
      if (body_error_) return Fail(*body_error_);
      if (body_done_) return 0;
      if (closed_) return Fail(ErrConnectionClosed);
      if (request_timed_out_ && !body_idle_) {
        close_after_ = true;
        return Fail(ErrBodyTimeout);
      }
      WantBody();
      TRY(WaitForClient());
      cv_.wait(lock);
    }
  }

  void UseIdleTimeout(std::chrono::milliseconds limit) override {
    std::lock_guard lock(mu_);
    body_idle_ = limit;
    asio::post(conn_->Executor(), [conn = conn_] {
      if (conn->phase_ != Phase::kExchange || !conn->exchange_) return;
      bool pending;
      {
        std::lock_guard lock(conn->exchange_->mu_);
        pending = conn->exchange_->body_pending_;
      }
      if (pending) conn->ArmTimer(conn->exchange_->BodyDeadline());
    });
  }

  void LimitExceeded() override {
    std::lock_guard lock(mu_);
    close_after_ = true;
  }

  bool ChargeTo(const ClientKey& client) override { return share_.ChargeTo(client); }

  void SetWriteStallTimeout(std::chrono::milliseconds limit) override {
    std::lock_guard lock(mu_);
    stall_limit_ = limit;
  }

  Status SendHead(int status, Headers& headers, const Framing& framing) override {
    std::unique_lock lock(mu_);
    if (closed_) return Fail(ErrConnectionClosed);
    if (!body_done_ && !CanKeepUnreadBody()) close_after_ = true;
    if (!client_keep_alive_ || !conn_->core_.KeepAlive() || HasToken(headers.Get("Connection"), "close")) {
      close_after_ = true;
    }
    chunked_ = framing.body && !framing.content_length && http11_;
    if (framing.body && !framing.content_length && !http11_) close_after_ = true;
    if (continue_ == Continue::kNeeded) continue_ = Continue::kSkipped;
    AppendStatusLine(out_, status);
    for (const Headers::Field& f : headers.Fields()) {
      if (!IsToken(f.name)) {
        conn_->core_.Log(fmt::format("http: invalid header field name \"{}\"", SanitizeValue(f.name)));
        continue;
      }
      if (EqualFold(f.name, "Connection") || EqualFold(f.name, "Transfer-Encoding")) continue;
      AppendField(out_, f.name, f.value);
    }
    if (chunked_) out_ += "Transfer-Encoding: chunked\r\n";
    if (close_after_) {
      out_ += "Connection: close\r\n";
    } else if (!http11_) {
      out_ += "Connection: keep-alive\r\n";
    }
    out_ += "\r\n";
    return {};
  }

  Status SendBody(std::string_view data) override {
    std::unique_lock lock(mu_);
    TRY(WaitForRoom(lock));
    if (chunked_) fmt::format_to(std::back_inserter(out_), "{:x}\r\n", data.size());
    out_.append(data);
    if (chunked_) out_ += "\r\n";
    if (out_.size() >= kWriteThreshold) Kick();
    return {};
  }

  bool CanSendFile() const override { return !kTls && !chunked_; }

  // The loop sends the file after what is queued, so no thread waits for a
  // reader; a failure ends the connection.
  Status SendFile(OpenFile file, int64_t offset, int64_t length) override {
    std::unique_lock lock(mu_);
    TRY(WaitForRoom(lock));
    file_.emplace(FileJob{std::move(file), offset, length});
    Kick();
    return {};
  }

  Status Flush() override {
    std::unique_lock lock(mu_);
    return WaitUntilFlushed(lock);
  }

  void End() override {
    std::lock_guard lock(mu_);
    if (chunked_) out_ += "0\r\n\r\n";
  }

  void Abort() override {
    std::lock_guard lock(mu_);
    close_after_ = true;
  }

  // After the handler returned and its response was ended or aborted.
  void HandlerReturned() {
    std::lock_guard lock(mu_);
    handler_done_ = true;
    Kick();
  }

  void Run(const Handler& handler) {
    RunHandler(handler, request_, response_, conn_->core_.log);
    share_.Release();
    HandlerReturned();
  }

  // --- I/O thread ---

  SteadyTime BodyDeadline() {
    std::lock_guard lock(mu_);
    if (body_idle_) return conn_->body_since_ + *body_idle_;
    if (request_timed_out_) return SteadyTime::max();  // the handler's read fails at once
    return conn_->request_start_ + conn_->core_.options.read_timeout;
  }

  void Closed() {
    std::lock_guard lock(mu_);
    closed_ = true;
    stop_.request_stop();
    cv_.notify_all();
  }

  std::shared_ptr<H1Connection> conn_;
  Request request_;
  ResponseState response_;
  std::stop_source stop_;
  const bool http11_;
  const bool client_keep_alive_;
  const std::optional<int64_t> body_length_;
  // The request's place among those that hold a thread for their client.
  Share share_;

  struct FileJob {
    OpenFile file;
    int64_t offset;
    int64_t length;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  // Body side.
  BodyBuffer in_;
  int64_t body_received_ = 0;
  bool body_pending_ = false;  // a read is requested or running
  bool body_done_ = false;
  std::optional<Error> body_error_;
  std::optional<std::chrono::milliseconds> body_idle_;
  std::optional<std::chrono::milliseconds> stall_limit_;
  // The request's limit passed while its body was read ahead of the
  // handler; only a handler that chose the idle limit may read on.
  bool request_timed_out_ = false;
  Continue continue_ = Continue::kNone;
  // Response side.
  std::string out_;
  bool writing_ = false;
  bool write_posted_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool handler_done_ = false;
  std::optional<FileJob> file_;  // sent once out_ is
  bool closed_ = false;

 private:
  // Callers hold mu_.
  void WantBody() {
    if (body_done_ || body_error_ || closed_ || body_pending_ || in_.Available() >= kBodyBuffered) return;
    body_pending_ = true;
    asio::post(conn_->Executor(), [conn = conn_] { conn->ReadBody(); });
  }

  void Kick() {
    if (writing_ || write_posted_) return;
    write_posted_ = true;
    asio::post(conn_->Executor(), [conn = conn_] { conn->WriteOut(); });
  }

  // Output waits behind a file being sent.
  Status WaitForRoom(std::unique_lock<std::mutex>& lock) {
    auto room = [&] { return (out_.size() < kConnectionOutgoingLimit && !file_) || closed_; };
    if (!room()) {
      Kick();
      TRY(WaitForClient());
    }
    cv_.wait(lock, room);
    if (closed_) return Fail(ErrConnectionClosed);
    return {};
  }

  Status WaitUntilFlushed(std::unique_lock<std::mutex>& lock) {
    Kick();
    auto flushed = [&] { return (out_.empty() && !writing_ && !file_) || closed_; };
    if (!flushed()) TRY(WaitForClient());
    cv_.wait(lock, flushed);
    if (closed_) return Fail(ErrConnectionClosed);
    return {};
  }

  // Before the handler's thread waits for its client: counts it among the
  // client's share of such threads, and leaves the loop.
  Status WaitForClient() {
    if (!share_.Hold()) {
      conn_->core_.LogRefusal(share_.Address(), "too many requests waiting for their client");
      return Fail(ErrClientShare);
    }
    return WaitOffLoop();
  }

  // An unread rest of the body can be skipped on the connection only when
  // the client will send it and it is small.
  bool CanKeepUnreadBody() const {
    if (continue_ == Continue::kNeeded || body_error_ || !body_length_) return false;
    return *body_length_ - body_received_ <= kMaxDrain;
  }
};

template <class Stream>
void H1Connection<Stream>::OnTimer() {
  if (phase_ == Phase::kExchange && exchange_) {
    SteadyTime deadline = exchange_->BodyDeadline();
    std::lock_guard lock(exchange_->mu_);
    if (!exchange_->body_pending_ || exchange_->body_error_) return;
    if (deadline > Clock::now()) {
      ArmTimer(deadline);
      return;
    }
    if (!handler_started_) {
      // The handler decides: an upload may go on under its idle limit.
      exchange_->request_timed_out_ = true;
      asio::post(Executor(), [self = Self()] {
        if (self->exchange_ && !self->handler_started_) self->StartHandler(true);
      });
      return;
    }
    // The pending read stays; the connection ends after the answer.
    exchange_->body_error_ = Error(ErrBodyTimeout);
    exchange_->close_after_ = true;
    exchange_->cv_.notify_all();
    return;
  }
  Close();
}

template <class Stream>
void H1Connection<Stream>::OnReadAhead(error_code ec) {
  if (phase_ == Phase::kClosed) return;
  if (phase_ == Phase::kLinger) {
    buffer_.clear();
    if (ec) {
      Close();
    } else {
      Linger();
    }
    return;
  }
  if (ec) {
    if (exchange_) {
      // The client is gone; the handler learns it from its stop token.
      std::lock_guard lock(exchange_->mu_);
      exchange_->close_after_ = true;
      exchange_->stop_.request_stop();
      return;
    }
    Close();
    return;
  }
  if (phase_ == Phase::kWaiting) {
    if (!first_request_) {
      request_start_ = Clock::now();
      header_deadline_ = request_start_ + core_.options.read_header_timeout;
    }
    StartHeader();
  }
}

template <class Stream>
void H1Connection<Stream>::StartHeader() {
  phase_ = Phase::kHeader;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(core_.options.max_header_bytes));
  parser_->body_limit(boost::none);
  header_bytes_ = 0;
  ArmTimer(HeaderDeadline());
  ReadHeader();
}

// The parser checks its header limit only against the bytes of one read,
// so the block is counted here across reads. Bytes after a whole header
// are body, which the same read may have brought.
template <class Stream>
void H1Connection<Stream>::ReadHeader() {
  bhttp::async_read_some(stream_, buffer_, *parser_, [self = Self()](error_code ec, size_t n) {
    self->header_bytes_ += n;
    const size_t unparsed = self->parser_->is_header_done() ? 0 : self->buffer_.size();
    if (!ec && self->header_bytes_ + unparsed > self->core_.options.max_header_bytes) {
      ec = bhttp::error::header_limit;
    }
    if (!ec && !self->parser_->is_header_done() && self->phase_ != Phase::kClosed) {
      self->ReadHeader();
      return;
    }
    self->OnHeader(ec);
  });
}

template <class Stream>
void H1Connection<Stream>::OnHeader(error_code ec) {
  if (phase_ == Phase::kClosed) return;
  CancelTimer();
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    Answer(431, "431 Request Header Fields Too Large");
    return;
  }
  // A coding other than chunked last leaves the body's end unknown; taking
  // it as no body would read the body as the next request.
  if (!ec && parser_->get().count(bhttp::field::transfer_encoding) > 0 && !parser_->chunked()) {
    Answer(400, "400 Bad Request: unsupported Transfer-Encoding");
    return;
  }
  // A body still compressed must not reach a handler as if it were plain.
  if (!ec && !OnlyChunked(parser_->get())) {
    Answer(501, "501 Not Implemented: unsupported Transfer-Encoding");
    return;
  }
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
    Close();
    return;
  }
  if (ec) {
    Answer(400, "400 Bad Request");
    return;
  }
  Dispatch();
}

template <class Stream>
void H1Connection<Stream>::Dispatch() {
  auto& message = parser_->get();
  bool http11 = message.version() == 11;
  auto request = RequestFromHead(message);
  if (!request) {
    Answer(400, request.error().Message());
    return;
  }
  Request& req = *request;
  req.SetPeer(peer_);
  req.SetTls(kTls);
  if (!core_.Serves(*this, req)) {
    Answer(503, "503 Service Unavailable: too many connections from your address");
    return;
  }

  std::optional<int64_t> length;
  if (auto n = parser_->content_length()) length = static_cast<int64_t>(*n);
  auto exchange = std::make_shared<Exchange>(Self(), std::move(req), http11, parser_->keep_alive(), length);
  exchange->request_.SetStopToken(exchange->stop_.get_token());
  // The exchange owns the request, so the request must not own the exchange.
  exchange->request_.SetBody(std::shared_ptr<Reader>(std::shared_ptr<void>(), exchange.get()), length,
                             std::shared_ptr<BodyControl>(std::shared_ptr<void>(), exchange.get()));
  if (parser_->is_done()) {
    exchange->body_done_ = true;
  } else if (http11 && HasToken(message[bhttp::field::expect], "100-continue")) {
    exchange->continue_ = Continue::kNeeded;
  }
  exchange_ = exchange;
  phase_ = Phase::kExchange;
  handler_started_ = false;
  if (exchange->body_done_) {
    ReadAhead();
    StartHandler(false);
    return;
  }
  const size_t cap = core_.options.max_buffered_body;
  bool small = length ? *length <= static_cast<int64_t>(cap) : cap > 0;
  if (!small) {
    StartHandler(true);
    return;
  }
  // Read before the handler runs, so that a slow client holds no thread.
  exchange->body_pending_ = true;
  ReadBody();
}

// Runs the handler in a completion of its own, so that a handler thread that
// left the loop leaves nothing of the loop's work half done. A streamed body
// needs a thread for its reads; the client's share of those is bounded.
template <class Stream>
void H1Connection<Stream>::StartHandler(bool streaming) {
  handler_started_ = true;
  std::shared_ptr<Exchange> ex = exchange_;
  if (streaming && !ex->share_.Hold()) {
    exchange_.reset();
    ex->Closed();
    core_.LogRefusal(peer_.ip, "too many streamed requests");
    Answer(503, "503 Service Unavailable");
    return;
  }
  asio::post(Executor(), [ex, streaming] {
    ServerCore& core = ex->conn_->core_;
    core.loops.RunHandler([&] { ex->Run(streaming ? core.blocking_handler : core.handler); });
  });
}

template <class Stream>
void H1Connection<Stream>::ReadBody() {
  if (phase_ == Phase::kClosed || !exchange_) return;
  Exchange& ex = *exchange_;
  {
    std::lock_guard lock(ex.mu_);
    if (ex.body_error_ || ex.body_done_) {
      ex.body_pending_ = false;
      return;
    }
    if (ex.continue_ == Continue::kNeeded) {
      ex.continue_ = Continue::kSent;
      ex.out_.insert(0, "HTTP/1.1 100 Continue\r\n\r\n");
      if (!ex.writing_ && !ex.write_posted_) {
        ex.write_posted_ = true;
        asio::post(Executor(), [self = Self()] { self->WriteOut(); });
      }
    }
  }
  body_since_ = Clock::now();
  SteadyTime deadline = ex.BodyDeadline();
  if (body_since_ >= deadline) {
    OnTimer();
    // No read was started, so a handler that may read on must ask anew.
    std::lock_guard lock(ex.mu_);
    ex.body_pending_ = false;
    return;
  }
  ReadBodyChunk(deadline);
}

// Reads up to kBodyChunk at a time. A timer armed for an earlier time stays:
// it looks at the deadline again when it fires.
template <class Stream>
void H1Connection<Stream>::ReadBodyChunk(SteadyTime deadline) {
  if (!deadline_ || *deadline_ > deadline) ArmTimer(deadline);
  // Not under a pending read, which holds on to the buffer's memory.
  if (!read_ahead_ && buffer_.capacity() < kBodyChunk) buffer_.reserve(kBodyChunk);
  if (chunk_.empty()) chunk_.resize(kBodyChunk);
  auto& body = parser_->get().body();
  body.data = chunk_.data();
  body.size = chunk_.size();
  bhttp::async_read_some(stream_, buffer_, *parser_, [self = Self()](error_code ec, size_t) { self->OnBody(ec); });
}

template <class Stream>
void H1Connection<Stream>::OnBody(error_code ec) {
  if (phase_ == Phase::kClosed) return;
  if (ec == bhttp::error::need_buffer) ec = {};
  size_t got = chunk_.size() - parser_->get().body().size;
  if (phase_ == Phase::kDraining) {
    drained_ += static_cast<int64_t>(got);
    if (ec || drained_ > kMaxDrain) {
      Close();
    } else if (parser_->is_done()) {
      NextRequest();
    } else {
      ReadBodyChunk(request_start_ + core_.options.read_timeout);
    }
    return;
  }
  body_since_ = Clock::now();
  if (!exchange_) return;
  Exchange& ex = *exchange_;
  bool done = false;
  {
    std::lock_guard lock(ex.mu_);
    ex.body_pending_ = false;
    if (ex.body_error_) return;  // timed out meanwhile; the connection ends after the answer
    ex.in_.Append(chunk_.data(), got);
    ex.body_received_ += static_cast<int64_t>(got);
    moved_ += got;
    if (ec) {
      ex.body_error_ = ec == asio::error::eof || ec == bhttp::error::partial_message
                           ? Error(ErrConnectionClosed, "http: unexpected EOF reading the request body")
                           : Error(ErrMalformedRequest, "http: malformed request body: " + ec.message());
      ex.close_after_ = true;
    } else if (parser_->is_done()) {
      ex.body_done_ = true;
      done = true;
    } else if (ex.in_.Available() < kBodyBuffered) {
      // Read ahead of the handler while there is room.
      ex.body_pending_ = true;
      asio::post(Executor(), [self = Self()] { self->ReadBody(); });
    }
    ex.cv_.notify_all();
  }
  if (done) ReadAhead();
  if (!handler_started_ && exchange_) {
    bool whole = done || ex.body_error_;
    if (whole || ex.in_.Available() > core_.options.max_buffered_body) StartHandler(!whole);
  }
}

template <class Stream>
void H1Connection<Stream>::WriteOut() {
  if (phase_ == Phase::kClosed || !exchange_) return;
  Exchange& ex = *exchange_;
  bool file_follows = false;
  {
    std::lock_guard lock(ex.mu_);
    ex.write_posted_ = false;
    if (ex.writing_ || sending_file_) return;
    if (ex.out_.empty()) {
      sending_file_ = ex.file_.has_value();
      if (!sending_file_ && !ex.handler_done_) return;
    } else {
      inflight_.clear();
      inflight_.swap(ex.out_);
      ex.writing_ = true;
      file_follows = ex.file_.has_value();
      ex.cv_.notify_all();
    }
  }
  if (sending_file_) {
    RunSendFile();
    return;
  }
  if (!ex.writing_) {  // only this thread sets it
    FinishExchange();
    return;
  }
  write_progress_ = Clock::now();
  WriteInflight(file_follows ? SendBeforeFile() : 0);
}

// Hands what is queued before a file (a response's head) to the kernel at
// once, marked as incomplete, so that it leaves in the same packets as the
// file's first bytes instead of in a packet and a loop turn of its own.
// Gives how much it took; the rest goes the usual way.
template <class Stream>
size_t H1Connection<Stream>::SendBeforeFile() {
  if constexpr (kTls) {
    return 0;
  } else {
    ssize_t n;
    do {
      n = ::send(Socket().native_handle(), inflight_.data(), inflight_.size(), MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;  // a failure shows again on the usual way
    moved_ += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

template <class Stream>
void H1Connection<Stream>::WriteInflight(size_t offset) {
  if (offset == inflight_.size()) {
    InflightWritten({});
    return;
  }
  stream_.async_write_some(asio::buffer(inflight_.data() + offset, inflight_.size() - offset),
                           [self = Self(), offset](error_code ec, size_t n) {
                             if (self->phase_ == Phase::kClosed || !self->exchange_) return;
                             self->moved_ += n;
                             if (!ec && offset + n < self->inflight_.size()) {
                               self->write_progress_ = Clock::now();
                               self->WriteInflight(offset + n);
                               return;
                             }
                             self->InflightWritten(ec);
                           });
}

template <class Stream>
void H1Connection<Stream>::InflightWritten(error_code ec) {
  write_progress_ = SteadyTime::max();
  {
    std::lock_guard lock(exchange_->mu_);
    exchange_->writing_ = false;
    exchange_->cv_.notify_all();
  }
  if (ec) {
    Close();
    return;
  }
  WriteOut();
}

// Sends the handler's file on the loop; `file_` is left alone by the
// handler's thread until this is done with it.
template <class Stream>
void H1Connection<Stream>::RunSendFile() {
  if (phase_ == Phase::kClosed || !exchange_) return;
  if constexpr (kTls) {
    return;
  } else {
    Exchange& ex = *exchange_;
    // Set once: the call is a system call each time, also when it changes nothing.
    error_code ignored;
    if (!Socket().native_non_blocking()) Socket().native_non_blocking(true, ignored);
    typename Exchange::FileJob& job = *ex.file_;
    while (job.length > 0) {
      off_t offset = job.offset;
      ssize_t n = ::sendfile(Socket().native_handle(), job.file.Get(), &offset,
                             static_cast<size_t>(std::min(job.length, kSendFileStep)));
      if (n > 0) {
        job.offset += n;
        job.length -= n;
        moved_ += static_cast<uint64_t>(n);
        if (job.length == 0) break;
        asio::post(Executor(), [self = Self()] { self->RunSendFile(); });
        return;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        write_progress_ = Clock::now();
        Socket().async_wait(tcp::socket::wait_write, [self = Self()](error_code ec) {
          self->write_progress_ = SteadyTime::max();
          if (ec) {
            self->Close();
          } else {
            self->RunSendFile();
          }
        });
        return;
      }
      if (n == 0) core_.Log("http: content ended before its size");
      Close();  // the client must not take what it got as whole
      return;
    }
    {
      std::lock_guard lock(ex.mu_);
      ex.file_.reset();
      ex.cv_.notify_all();
    }
    sending_file_ = false;
    WriteOut();
  }
}

template <class Stream>
void H1Connection<Stream>::FinishExchange() {
  std::shared_ptr<Exchange> ex = std::move(exchange_);
  bool close_after, body_done;
  {
    std::lock_guard lock(ex->mu_);
    close_after = ex->close_after_;
    body_done = ex->body_done_;
  }
  if (close_after) {
    CloseGracefully(!body_done);
    return;
  }
  if (!body_done) {
    // The client will send the small rest of the body; skip it.
    phase_ = Phase::kDraining;
    drained_ = 0;
    ArmTimer(request_start_ + core_.options.read_timeout);
    ReadBodyChunk(request_start_ + core_.options.read_timeout);
    return;
  }
  NextRequest();
}

template <class Stream>
void H1Connection<Stream>::NextRequest() {
  CancelTimer();
  parser_.reset();
  first_request_ = false;
  if (!core_.KeepAlive()) {
    CloseGracefully(buffer_.size() > 0);
    return;
  }
  phase_ = Phase::kWaiting;
  // What a body or a large answer took goes back while the connection idles.
  // The last answer's bytes are of no use to the next, which is queued in
  // its exchange's own buffer.
  if (!read_ahead_ && buffer_.size() == 0 && buffer_.capacity() > 16 * 1024) buffer_.shrink_to_fit();
  std::vector<char>().swap(chunk_);
  std::string().swap(inflight_);
  if (buffer_.size() > 0) {
    request_start_ = Clock::now();
    header_deadline_ = request_start_ + core_.options.read_header_timeout;
    StartHeader();
    return;
  }
  ArmTimer(Clock::now() + core_.options.idle_timeout);
  ReadAhead();
}

template <class Stream>
void H1Connection<Stream>::Answer(int status, std::string_view text) {
  phase_ = Phase::kExchange;
  inflight_ = PlainAnswer(status, text);
  asio::async_write(stream_, asio::buffer(inflight_), [self = Self()](error_code ec, size_t) {
    if (ec) {
      self->Close();
    } else {
      self->CloseGracefully(true);
    }
  });
}

// Ends the connection after a complete answer. With `linger`, what the
// client still sends is read and dropped for a moment, so that closing with
// unread data does not reset the connection before the answer arrives.
template <class Stream>
void H1Connection<Stream>::CloseGracefully(bool linger) {
  if (phase_ == Phase::kClosed) return;
  error_code ignored;
  Socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (!linger) {
    Close();
    return;
  }
  phase_ = Phase::kLinger;
  ArmTimer(Clock::now() + kLinger);
  if (!read_ahead_) Linger();
}

template <class Stream>
void H1Connection<Stream>::Linger() {
  // What arrives now is thrown away; the read buffer holds it meanwhile, so
  // that no connection carries a buffer of its own for this.
  buffer_.clear();
  Socket().async_read_some(buffer_.prepare(kReadAhead), [self = Self()](error_code ec, size_t) {
    if (self->phase_ == Phase::kClosed) return;
    if (ec) {
      self->Close();
    } else {
      self->Linger();
    }
  });
}

template <class Stream>
void H1Connection<Stream>::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  StopTimer();
  error_code ignored;
  Socket().shutdown(tcp::socket::shutdown_both, ignored);
  Socket().close(ignored);
  if (exchange_) {
    exchange_->Closed();
    exchange_.reset();
  }
}

std::shared_ptr<Connection> NewH1Connection(ServerCore& core, tcp::socket socket, SteadyTime accepted) {
  return std::make_shared<H1Connection<tcp::socket>>(core, std::move(socket), accepted);
}

std::shared_ptr<Connection> NewH1TlsConnection(ServerCore& core, SslStream stream, SteadyTime accepted) {
  return std::make_shared<H1Connection<SslStream>>(core, std::move(stream), accepted);
}

}  // namespace tallowmere::http
