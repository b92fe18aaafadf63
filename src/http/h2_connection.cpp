// HTTP/2 over TLS on nghttp2's server session. The session lives on the
// connection's event loop; each stream's handler runs on the loop too, or on
// a thread of its own once it leaves the loop, and meets the session in
// H2Stream. A small request body is read whole before its handler starts;
// a larger one is bounded by the flow control windows, which open only as
// the handler reads. Response bodies are bounded by a per-stream buffer that
// the session drains as the peer's window allows.
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <map>

#include "http/blocking.h"
#include "http/connection.h"
#include "http/url.h"
#include "kernel/fs.h"
#include "kernel/text.h"

namespace tallowmere::http {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 8 << 20;
constexpr uint32_t kMaxStreams = 100;
constexpr size_t kStreamOutgoingLimit = 256 * 1024;  // response bytes queued per stream
constexpr size_t kWriteBatch = 64 * 1024;

bool IsConnectionSpecific(std::string_view name) {
  for (std::string_view n : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (EqualFold(name, n)) return true;
  }
  return false;
}

nghttp2_nv Nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

class H2Connection;

// One request stream, shared by the handler's thread and the I/O thread.
// Fields under mu_ are shared; the rest belong to the I/O thread.
class H2Stream final : public Transport, public Reader, public BodyControl,
                       public std::enable_shared_from_this<H2Stream> {
 public:
  H2Stream(std::shared_ptr<H2Connection> conn, int32_t id, asio::any_io_executor executor);

  // --- handler thread ---
  Result<size_t> Read(std::span<char> buffer) override;
  void UseIdleTimeout(std::chrono::milliseconds limit) override;
  void LimitExceeded() override {}  // the stream is reset after the answer
  bool ChargeTo(const ClientKey& client) override { return share_.ChargeTo(client); }
  void SetWriteStallTimeout(std::chrono::milliseconds limit) override {
    std::lock_guard lock(mu_);
    stall_limit_ = limit;
  }
  Status SendHead(int status, Headers& headers, const Framing& framing) override;
  Status SendBody(std::string_view data) override;
  bool CanSendFile() const override { return true; }
  Status SendFile(OpenFile file, int64_t offset, int64_t length) override;
  Status Flush() override;
  void End() override;
  void Abort() override;
  void Run(const Handler& handler);

  // --- I/O thread ---
  ssize_t ReadData(uint8_t* buf, size_t length, uint32_t* flags);
  void Received(const uint8_t* data, size_t n);
  void BodyEnded();
  void Closed(bool reset_by_peer);
  void ArmBodyTimer();
  void CancelBodyTimer();
  // Whether output waits for the peer's window since before `limit`, or
  // longer than the response's own bound when it chose one.
  bool StalledSince(SteadyTime limit);
  // Whether the stream keeps the minimum rate while it waits for its client.
  bool KeepsRate(SteadyTime now);
  // Queues response bytes; callers hold mu_.
  void Queue(std::string_view data);

  std::shared_ptr<H2Connection> conn_;
  const int32_t id_;
  asio::steady_timer timer_;
  std::optional<SteadyTime> timer_at_;  // while the timer is armed
  SteadyTime body_since_;               // when body bytes last arrived
  // The request's place among those that hold a thread for their client.
  Share share_;
  RateWindow rate_;
  // Header collection before dispatch.
  std::string method_, path_, authority_, scheme_;
  Headers headers_;
  size_t header_bytes_ = 0;
  bool end_stream_on_headers_ = false;
  bool eof_sent_ = false;
  SteadyTime started_ = Clock::now();
  std::optional<Request> request_;
  std::optional<ResponseState> response_;
  std::stop_source stop_;
  bool started_handler_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  BodyBuffer in_;
  bool body_done_ = false;
  std::optional<Error> body_error_;
  std::optional<std::chrono::milliseconds> body_idle_;
  std::optional<std::chrono::milliseconds> stall_limit_;  // the response's own
  // The request's limit passed while its body was read ahead of the
  // handler; only a handler that chose the idle limit may read on.
  bool request_timed_out_ = false;
  std::string out_;
  size_t out_head_ = 0;
  struct FileJob {
    OpenFile file;
    int64_t offset;
    int64_t length;
  };
  std::optional<FileJob> file_;  // read as the window allows, once out_ is sent
  uint64_t moved_ = 0;           // body and response bytes, for the minimum rate
  SteadyTime out_moved_;  // when output last went out or began to wait
  bool writer_waiting_ = false;
  bool ended_ = false;
  bool deferred_ = false;
  bool handler_done_ = false;
  bool closed_ = false;

 private:
  void Post(std::function<void(H2Connection&)> f);
  void Resume();
  bool Room() const;
  // The body timer; callers of BodyDeadline hold mu_.
  SteadyTime BodyDeadline() const;
  void WaitForBodyUntil(SteadyTime when);
  void OnBodyTimer();
  Status WaitFor(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);
  Status WaitForClient();
};

class H2Connection final : public Connection {
 public:
  H2Connection(ServerCore& core, SslStream stream)
      : Connection(core), executor_(stream.get_executor()), stream_(std::move(stream)), idle_(executor_) {
    peer_ = PeerOf(stream_.lowest_layer());
  }

  ~H2Connection() override {
    if (session_) nghttp2_session_del(session_);
  }

  asio::any_io_executor Executor() override { return executor_; }

  void Start() override;
  void CloseWhenIdle() override { GoAway(); }
  void ForceClose() override { Close(); }
  void CheckStalls(SteadyTime now) override;

  nghttp2_session* Session() { return session_; }
  bool IsClosed() const { return closed_; }
  void Flush();
  void Dispatch(const std::shared_ptr<H2Stream>& stream);
  // Runs the stream's handler once its body is in, or large enough to stream.
  void StartHandler(const std::shared_ptr<H2Stream>& stream, bool streaming);
  void Reset(int32_t id, uint32_t code) {
    if (!closed_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  }
  void Consume(int32_t id, size_t n) {
    if (!closed_ && n > 0) nghttp2_session_consume(session_, id, n);
  }
  ServerCore& Core() { return core_; }
  // Response bytes queued on this connection, within its budget and the
  // server's; Unqueued runs on the connection's thread.
  bool QueueRoom() const {
    return queued_.load(std::memory_order_relaxed) < core_.options.max_queued_response_bytes_per_connection &&
           !core_.QueueFull();
  }
  void Queued(size_t n) {
    queued_.fetch_add(n, std::memory_order_relaxed);
    core_.Queued(n);
  }
  void Unqueued(size_t n) {
    if (n == 0) return;
    queued_.fetch_sub(n, std::memory_order_relaxed);
    core_.Unqueued(n);
    wake_writers_ = true;
  }

 private:
  std::shared_ptr<H2Connection> Self() { return std::static_pointer_cast<H2Connection>(shared_from_this()); }
  H2Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void Read();
  void WakeWriters();
  void GoAway();
  void ArmIdle();
  void Close();
  void AnswerDirectly(H2Stream& s, int status);

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* user);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);

  asio::any_io_executor executor_;
  SslStream stream_;
  asio::steady_timer idle_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  uint8_t read_buffer_[16 * 1024];
  std::string write_buffer_;
  std::atomic<size_t> queued_{0};
  bool wake_writers_ = false;  // writers may wait for the connection's budget
  SteadyTime write_started_;
  bool writing_ = false;
  bool going_away_ = false;
  bool closed_ = false;
};

// --- H2Stream ---

H2Stream::H2Stream(std::shared_ptr<H2Connection> conn, int32_t id, asio::any_io_executor executor)
    : conn_(std::move(conn)), id_(id), timer_(executor), share_(conn_->Core().shares, conn_->Peer().ip) {}

bool H2Stream::Room() const {
  return (out_.size() - out_head_ < kStreamOutgoingLimit && !file_ && conn_->QueueRoom()) || closed_;
}

// The connection's budget is watched by the connection; the server's cap is
// looked at again now and then, as other connections drain.
Status H2Stream::WaitFor(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
  if (ready()) return {};
  TRY(WaitForClient());
  writer_waiting_ = true;
  while (!ready()) cv_.wait_for(lock, std::chrono::milliseconds(50));
  writer_waiting_ = false;
  return {};
}

Status H2Stream::WaitForClient() {
  if (!share_.Hold()) {
    conn_->Core().LogRefusal(share_.Address(), "too many requests waiting for their client");
    return Fail(ErrClientShare);
  }
  return WaitOffLoop();
}

void H2Stream::Queue(std::string_view data) {
  if (out_head_ > out_.size() / 2) {
    out_.erase(0, out_head_);
    out_head_ = 0;
  }
  out_.append(data);
  conn_->Queued(data.size());
}

void H2Stream::Post(std::function<void(H2Connection&)> f) {
  asio::post(conn_->Executor(), [conn = conn_, f = std::move(f)] {
    if (conn->IsClosed()) return;
    f(*conn);
    conn->Flush();
  });
}

void H2Stream::Resume() {
  if (!deferred_) return;
  deferred_ = false;
  Post([id = id_](H2Connection& c) { nghttp2_session_resume_data(c.Session(), id); });
}

Result<size_t> H2Stream::Read(std::span<char> buffer) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (in_.Available() > 0) {
      size_t n = in_.Take(buffer);
      Post([id = id_, n](H2Connection& c) { c.Consume(id, n); });
      return n;
    }
    if (body_error_) return Fail(*body_error_);
    if (body_done_) return 0;
    if (closed_) return Fail(ErrConnectionClosed);
    if (request_timed_out_ && !body_idle_) return Fail(ErrBodyTimeout);
    TRY(WaitForClient());
    cv_.wait(lock);
  }
}

void H2Stream::UseIdleTimeout(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mu_);
    body_idle_ = limit;
  }
  Post([self = shared_from_this()](H2Connection&) { self->ArmBodyTimer(); });
}

Status H2Stream::SendHead(int status, Headers& headers, const Framing& framing) {
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(2 * headers.Fields().size() + 2);
  names->push_back(":status");
  names->push_back(std::to_string(status));
  for (const Headers::Field& f : headers.Fields()) {
    if (!IsToken(f.name) || IsConnectionSpecific(f.name)) continue;
    names->push_back(AsciiLower(f.name));
    std::string value(f.value.View());
    std::replace_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    names->push_back(std::move(value));
  }
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrConnectionClosed);
  bool body = framing.body && framing.content_length.value_or(1) != 0;
  if (!body) ended_ = true;
  Post([self = shared_from_this(), names, body](H2Connection& c) {
    std::vector<nghttp2_nv> nva;
    for (size_t i = 0; i + 1 < names->size(); i += 2) nva.push_back(Nv((*names)[i], (*names)[i + 1]));
    nghttp2_data_provider provider{};
    provider.source.ptr = self.get();
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* source, void*) -> ssize_t {
      return static_cast<H2Stream*>(source->ptr)->ReadData(buf, length, flags);
    };
    nghttp2_submit_response(c.Session(), self->id_, nva.data(), nva.size(), body ? &provider : nullptr);
  });
  return {};
}

Status H2Stream::SendBody(std::string_view data) {
  std::unique_lock lock(mu_);
  TRY(WaitFor(lock, [&] { return Room(); }));
  if (closed_) return Fail(ErrConnectionClosed);
  if (out_head_ == out_.size()) out_moved_ = Clock::now();
  Queue(data);
  Resume();
  return {};
}

// The session reads the file as the window allows, so no thread waits for
// the reader.
Status H2Stream::SendFile(OpenFile file, int64_t offset, int64_t length) {
  std::unique_lock lock(mu_);
  TRY(WaitFor(lock, [&] { return !file_ || closed_; }));
  if (closed_) return Fail(ErrConnectionClosed);
  if (out_head_ == out_.size()) out_moved_ = Clock::now();
  file_.emplace(FileJob{std::move(file), offset, length});
  Resume();
  return {};
}

Status H2Stream::Flush() {
  std::unique_lock lock(mu_);
  Resume();
  TRY(WaitFor(lock, [&] { return (out_head_ == out_.size() && !file_) || closed_; }));
  return closed_ ? Fail(ErrConnectionClosed) : Status{};
}

void H2Stream::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
  Resume();
}

void H2Stream::Abort() {
  std::lock_guard lock(mu_);
  ended_ = true;
  Post([id = id_](H2Connection& c) { c.Reset(id, NGHTTP2_INTERNAL_ERROR); });
}

void H2Stream::Run(const Handler& handler) {
  RunHandler(handler, *request_, *response_, conn_->Core().log);
  share_.Release();
  std::lock_guard lock(mu_);
  handler_done_ = true;
  size_t unread = in_.Available();
  in_.Clear();
  bool body_left = !body_done_;
  // Whatever the client still sends is not wanted: give its window back and
  // tell it to stop once the answer is out.
  Post([self = shared_from_this(), unread, body_left](H2Connection& c) {
    c.Consume(self->id_, unread);
    if (body_left && self->eof_sent_) c.Reset(self->id_, NGHTTP2_NO_ERROR);
    self->CancelBodyTimer();
  });
}

ssize_t H2Stream::ReadData(uint8_t* buf, size_t length, uint32_t* flags) {
  std::lock_guard lock(mu_);
  size_t n = std::min(length, out_.size() - out_head_);
  std::memcpy(buf, out_.data() + out_head_, n);
  out_head_ += n;
  if (n > 0) conn_->Unqueued(n);
  if (n == 0 && file_) {
    ssize_t got = ::pread(file_->file.Get(), buf, std::min<int64_t>(length, file_->length), file_->offset);
    if (got <= 0) {
      conn_->Core().Log(got == 0 ? "http2: content ended before its size" : "http2: cannot read content");
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    n = static_cast<size_t>(got);
    file_->offset += got;
    file_->length -= got;
    if (file_->length == 0) {
      file_.reset();
      cv_.notify_all();
    }
  }
  moved_ += n;
  if (out_head_ == out_.size() && !file_ && ended_) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (n == 0) {
    deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  out_moved_ = Clock::now();
  // The writer wakes at the low-water mark, not for every frame.
  size_t left = out_.size() - out_head_;
  if (writer_waiting_ && left <= kStreamOutgoingLimit / 2) cv_.notify_all();
  return static_cast<ssize_t>(n);
}

bool H2Stream::StalledSince(SteadyTime limit) {
  std::lock_guard lock(mu_);
  if (stall_limit_) limit = Clock::now() - *stall_limit_;
  return (out_head_ < out_.size() || file_) && out_moved_ < limit;
}

bool H2Stream::KeepsRate(SteadyTime now) {
  std::lock_guard lock(mu_);
  if (stall_limit_) return true;
  bool sending = out_head_ < out_.size() || file_;
  bool awaiting_body = started_handler_ && !handler_done_ && !body_done_ && !body_error_ && in_.Available() == 0;
  return rate_.Keeps(now, sending || awaiting_body, moved_, conn_->Core().options);
}

void H2Stream::Received(const uint8_t* data, size_t n) {
  bool discard, overflow = false;
  {
    std::lock_guard lock(mu_);
    moved_ += n;
    discard = handler_done_ || body_error_.has_value();
    if (!discard) {
      in_.Append(reinterpret_cast<const char*>(data), n);
      overflow = in_.Available() > conn_->Core().options.max_buffered_body;
      cv_.notify_all();
    }
  }
  if (discard) conn_->Consume(id_, n);
  if (overflow && !started_handler_ && request_) conn_->StartHandler(shared_from_this(), true);
  if (!discard && started_handler_) ArmBodyTimer();
}

void H2Stream::BodyEnded() {
  {
    std::lock_guard lock(mu_);
    body_done_ = true;
    CancelBodyTimer();
    cv_.notify_all();
  }
  if (!started_handler_ && request_) conn_->StartHandler(shared_from_this(), false);
}

void H2Stream::Closed(bool reset_by_peer) {
  CancelBodyTimer();
  std::lock_guard lock(mu_);
  closed_ = true;
  conn_->Unqueued(out_.size() - out_head_);
  std::string().swap(out_);
  out_head_ = 0;
  file_.reset();
  if (!body_done_ && !body_error_) body_error_ = Error(ErrConnectionClosed);
  if (reset_by_peer || !handler_done_) stop_.request_stop();
  cv_.notify_all();
}

// The body must arrive within the request's limit, or with the idle limit
// within that much of the last bytes. A timer armed for an earlier time
// stays: it looks at the deadline again when it fires.
void H2Stream::ArmBodyTimer() {
  SteadyTime deadline;
  {
    std::lock_guard lock(mu_);
    if (body_done_ || body_error_ || handler_done_ || closed_) return;
    if (request_timed_out_ && !body_idle_) return;  // the handler's read fails at once
    body_since_ = Clock::now();
    deadline = BodyDeadline();
  }
  if (!timer_at_ || *timer_at_ > deadline) WaitForBodyUntil(deadline);
}

SteadyTime H2Stream::BodyDeadline() const {
  return body_idle_ ? body_since_ + *body_idle_ : started_ + conn_->Core().options.read_timeout;
}

void H2Stream::WaitForBodyUntil(SteadyTime when) {
  timer_at_ = when;
  timer_.expires_at(when);
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->conn_->IsClosed()) return;
    self->timer_at_.reset();
    self->OnBodyTimer();
  });
}

void H2Stream::CancelBodyTimer() {
  timer_at_.reset();
  timer_.cancel();
}

void H2Stream::OnBodyTimer() {
  std::lock_guard lock(mu_);
  if (body_done_ || body_error_) return;
  if (SteadyTime later = BodyDeadline(); later > Clock::now()) {
    WaitForBodyUntil(later);
    return;
  }
  if (!started_handler_ && request_) {
    // The handler decides: an upload may go on under its idle limit.
    request_timed_out_ = true;
    asio::post(conn_->Executor(), [self = shared_from_this()] {
      if (!self->started_handler_ && !self->conn_->IsClosed()) self->conn_->StartHandler(self, true);
    });
    return;
  }
  body_error_ = Error(ErrBodyTimeout);
  cv_.notify_all();
}

// --- H2Connection ---

void H2Connection::Start() {
  // Closed by a shutdown before it began: a session started now would keep
  // it, and the shutdown waiting for it, until its idle wait ends.
  if (closed_) return;
  nghttp2_session_callbacks* callbacks;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &OnFrameSend);
  nghttp2_option* option;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_auto_window_update(option, 1);
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    core_.Log("http2: cannot create a session");
    Close();
    return;
  }
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(core_.options.max_header_bytes)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  ArmIdle();
  Read();
  Flush();
}

void H2Connection::Read() {
  stream_.async_read_some(asio::buffer(read_buffer_), [self = Self()](error_code ec, size_t n) {
    if (self->closed_) return;
    if (ec) {
      self->Close();
      return;
    }
    ssize_t rv = nghttp2_session_mem_recv(self->session_, self->read_buffer_, n);
    if (rv < 0) {
      self->core_.Log(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(rv))));
      self->Close();
      return;
    }
    self->Flush();
    if (!self->closed_) self->Read();
  });
}

void H2Connection::Flush() {
  if (closed_ || writing_) return;
  write_buffer_.clear();
  while (write_buffer_.size() < kWriteBatch) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      Close();
      return;
    }
    if (n == 0) break;
    write_buffer_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (wake_writers_) WakeWriters();
  if (write_buffer_.empty()) {
    if ((going_away_ && streams_.empty()) ||
        (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
      Close();
    }
    return;
  }
  writing_ = true;
  write_started_ = Clock::now();
  asio::async_write(stream_, asio::buffer(write_buffer_), [self = Self()](error_code ec, size_t) {
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) {
      self->Close();
      return;
    }
    self->Flush();
  });
}

// Writers waiting for the connection's budget look again once it drains.
void H2Connection::WakeWriters() {
  wake_writers_ = false;
  for (auto& [id, s] : streams_) {
    std::lock_guard lock(s->mu_);
    if (s->writer_waiting_) s->cv_.notify_all();
  }
}

void H2Connection::GoAway() {
  if (closed_ || going_away_) return;
  if (!session_) return Close();  // not started: nothing to tell the client
  going_away_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  Flush();
}

void H2Connection::ArmIdle() {
  idle_.expires_after(core_.options.idle_timeout);
  idle_.async_wait([self = Self()](error_code ec) {
    if (!ec && self->streams_.empty()) self->GoAway();
  });
}

void H2Connection::Close() {
  if (closed_) return;
  closed_ = true;
  idle_.cancel();
  error_code ignored;
  stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.lowest_layer().close(ignored);
  for (auto& [id, s] : streams_) s->Closed(true);
  streams_.clear();
}

void H2Connection::AnswerDirectly(H2Stream& s, int status) {
  {
    std::lock_guard lock(s.mu_);
    s.Queue(fmt::format("{} {}\n", status, StatusText(status)));
    s.ended_ = true;
    s.handler_done_ = true;
  }
  std::string st = std::to_string(status), type = "text/plain; charset=utf-8";
  std::string k1 = ":status", k2 = "content-type", k3 = "retry-after", retry = std::to_string(kRetryAfterSeconds);
  nghttp2_nv nva[] = {Nv(k1, st), Nv(k2, type), Nv(k3, retry)};
  size_t fields = status == 503 ? 3 : 2;
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void*) -> ssize_t {
    return static_cast<H2Stream*>(source->ptr)->ReadData(buf, length, flags);
  };
  nghttp2_submit_response(session_, s.id_, nva, fields, &provider);
}

void H2Connection::Dispatch(const std::shared_ptr<H2Stream>& s) {
  if (s->header_bytes_ > core_.options.max_header_bytes) {
    AnswerDirectly(*s, 431);
    return;
  }
  auto request = Request::New(s->method_, s->method_ == "OPTIONS" && s->path_ == "*" ? "*" : s->path_);
  if (!request || s->scheme_.empty()) {
    AnswerDirectly(*s, 400);
    return;
  }
  Request& req = *request;
  req.Header() = std::move(s->headers_);
  req.SetHost(!s->authority_.empty() ? s->authority_ : std::string(req.Header().Get("Host")));
  req.SetPeer(peer_);
  req.SetTls(true);
  req.SetProto("HTTP/2.0");
  if (!core_.Serves(*this, req)) {
    AnswerDirectly(*s, 503);
    return;
  }
  req.SetStopToken(s->stop_.get_token());
  std::optional<int64_t> length;
  std::string_view cl = req.Header().Get("Content-Length");
  int64_t n = 0;
  if (!cl.empty() && std::from_chars(cl.data(), cl.data() + cl.size(), n).ec == std::errc() && n >= 0) length = n;
  if (s->end_stream_on_headers_) length = 0;
  // The stream owns the request, so the request must not own the stream.
  req.SetBody(std::shared_ptr<Reader>(std::shared_ptr<void>(), s.get()), length,
              std::shared_ptr<BodyControl>(std::shared_ptr<void>(), s.get()));
  bool head = req.Method() == "HEAD";
  s->request_.emplace(std::move(req));
  s->response_.emplace(*s, head, core_.log);
  if (s->end_stream_on_headers_) {
    StartHandler(s, false);
  } else {
    s->ArmBodyTimer();
  }
}

void H2Connection::StartHandler(const std::shared_ptr<H2Stream>& s, bool streaming) {
  s->started_handler_ = true;
  if (streaming && !s->share_.Hold()) {
    core_.LogRefusal(peer_.ip, "too many streamed requests");
    s->request_.reset();
    AnswerDirectly(*s, 503);
    return;
  }
  // In a completion of its own: a handler thread that leaves the loop must
  // not be inside the session's callbacks.
  asio::post(executor_, [s, streaming] {
    ServerCore& core = s->conn_->Core();
    core.loops.RunHandler([&] { s->Run(streaming ? core.blocking_handler : core.handler); });
  });
}

// The watchdog's look can come between the connection's registration and
// its Start, before there is a session.
void H2Connection::CheckStalls(SteadyTime now) {
  if (closed_ || !session_) return;
  const bool stall_cut = core_.options.write_stall_timeout.count() > 0;
  SteadyTime limit = stall_cut ? now - core_.options.write_stall_timeout : SteadyTime::min();
  if (writing_ && write_started_ < limit) {
    Close();
    return;
  }
  for (auto& [id, s] : streams_) {
    // Both checks run: each keeps its own window.
    bool stalled = s->StalledSince(limit);
    if (!s->KeepsRate(now) || stalled) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  Flush();
}

int H2Connection::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  self->idle_.cancel();
  self->streams_[frame->hd.stream_id] = std::make_shared<H2Stream>(self->Self(), frame->hd.stream_id, self->executor_);
  return 0;
}

int H2Connection::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                           const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Stream* s = self->Find(frame->hd.stream_id);
  if (!s) return 0;
  s->header_bytes_ += namelen + valuelen + 32;
  if (s->header_bytes_ > self->core_.options.max_header_bytes) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    s->method_ = v;
  } else if (n == ":path") {
    s->path_ = v;
  } else if (n == ":authority") {
    s->authority_ = v;
  } else if (n == ":scheme") {
    s->scheme_ = v;
  } else if (!n.starts_with(':')) {
    s->headers_.Add(n, v);
  }
  return 0;
}

int H2Connection::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  const std::shared_ptr<H2Stream>& s = it->second;
  bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    s->end_stream_on_headers_ = end_stream;
    if (end_stream) s->BodyEnded();
    self->Dispatch(s);
  } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end_stream) {
    s->BodyEnded();
  }
  return 0;
}

int H2Connection::OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  H2Stream* s = self->Find(id);
  if (s) {
    s->Received(data, len);
  } else {
    self->Consume(id, len);
  }
  return 0;
}

int H2Connection::OnStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  it->second->Closed(error_code != NGHTTP2_NO_ERROR);
  self->streams_.erase(it);
  if (self->streams_.empty()) self->ArmIdle();
  return 0;
}

// Once the answer is complete, a request body still arriving for a finished
// handler is cut short.
int H2Connection::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  H2Stream* s = self->Find(frame->hd.stream_id);
  if (!s) return 0;
  s->eof_sent_ = true;
  std::lock_guard lock(s->mu_);
  if (s->handler_done_ && !s->body_done_) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id_, NGHTTP2_NO_ERROR);
  }
  return 0;
}

std::shared_ptr<Connection> NewH2Connection(ServerCore& core, SslStream stream) {
  return std::make_shared<H2Connection>(core, std::move(stream));
}

}  // namespace tallowmere::http
