/*
 * Turns what a handler writes into one head, body pieces and an end for a Transport. WriteHeader
 * fixes the status and takes the headers, small writes gather in buffer_, and the head goes out
 * once, before any body: early and without a computed length on overflow, Flush or a large file,
 * or from Finish with the exact count. After Abort, Write, WriteContent and Flush fail and Finish
 * does nothing. RunHandler calls the handler, then Finish, or Abort when it throws.
 */
#include "http/exchange.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <exception>
#include <fmt/format.h>

#include "http/event_loops.h"
#include "http/serve_content.h"

namespace tallowmere::http {

namespace {

// Small answers go out in one piece with a computed "Content-Length".
constexpr size_t kBufferLimit = 4096;

void Log(const ErrorLog& log, std::string_view message) {
  if (log) log(message);
}

}  // namespace

Status WaitOffLoop() {
  // A false Leave means this thread still has the loop, so the caller gets an error instead of
  // blocking it.
  if (EventLoops::OnLoop() && !EventLoops::Leave()) return Fail(ErrNoHandlerThread);
  return {};
}

void AppendStatusLine(std::string& out, int status) {
  char code[16];
  auto [end, ec] = std::to_chars(code, code + sizeof code, status);
  out += "HTTP/1.1 ";
  out.append(code, end);
  out += ' ';
  std::string_view text = StatusText(status);
  if (text.empty()) {
    out += "status code ";
    out.append(code, end);
  } else {
    out += text;
  }
  out += "\r\n";
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  using namespace std::string_view_literals;
  out.append(name).append(": "sv);
  const size_t start = out.size();
  out.append(value).append("\r\n"sv);
  // Values rarely hold a line break: memchr looks at many bytes at a time.
  const auto holds = [&](char c) { return std::memchr(value.data(), c, value.size()) != nullptr; };
  if (!holds('\r') && !holds('\n') && !holds('\0')) return;
  // Stops before the field's own line end, which must survive: "a\r\nb" becomes "a", two spaces
  // and "b".
  for (size_t i = start; i < start + value.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  }
}

Result<OpenFile> OpenFile::Of(int fd, std::shared_ptr<const void> keeps_open) {
  // With an owner the descriptor is borrowed; without one it is duplicated, since the content may
  // close its own before the transport is done.
  if (keeps_open) return OpenFile(fd, std::move(keeps_open), UniqueFd(-1));
  UniqueFd copy(::dup(fd));
  if (copy.get() < 0) return Fail(Error::Msg(fmt::format("http: dup: {}", std::strerror(errno))));
  return OpenFile(fd, nullptr, std::move(copy));
}

Status Transport::SendFile(OpenFile, int64_t, int64_t) { return Fail(Error::Msg("http: sendfile not supported")); }

ResponseState::ResponseState(Transport& transport, bool head_request, ErrorLog log)
    : transport_(transport), head_(head_request), log_(std::move(log)) {}

void ResponseState::WriteHeader(int status) {
  if (status_ != 0) {
    Log(log_, "http: superfluous WriteHeader call");
    return;
  }
  // Refused codes leave status_ at 0, so a later Write or Finish still answers 200.
  if (status < 200 || status > 999) {
    Log(log_, fmt::format("http: invalid WriteHeader code {}", status));
    return;
  }
  status_ = status;
  // Header() hands out the emptied headers_ from here on, so fields set later do not reach this
  // response.
  sent_ = std::move(headers_);
  headers_ = Headers();
  std::string_view length = sent_.Get("Content-Length");
  if (length.empty()) return;
  int64_t n = -1;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  // The whole value must be a number: "12x" stops before the end and "-5" is negative. Either is
  // dropped, and the response counts as having declared no length.
  if (ec != std::errc() || end != length.data() + length.size() || n < 0) {
    Log(log_, fmt::format("http: invalid Content-Length of \"{}\"", length));
    sent_.Del("Content-Length");
    return;
  }
  declared_length_ = n;
}

Status ResponseState::CheckLength(int64_t more) const {
  if (aborted_) return Fail(ErrAborted);
  if (!BodyAllowed()) return Fail(ErrBodyNotAllowed);
  // With 10 declared and 8 written, a piece of 3 is refused whole. Callers set the status first,
  // because BodyAllowed reads it.
  if (declared_length_ && written_ + more > *declared_length_) return Fail(ErrContentLength);
  return {};
}

Status ResponseState::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  TRY(CheckLength(static_cast<int64_t>(data.size())));
  // Counted for HEAD as well, so that Finish can tell the length a GET would have had.
  written_ += static_cast<int64_t>(data.size());
  if (head_) return {};
  if (!head_sent_) {
    // 4000 bytes and then 96 still fit; one more byte sends the head, the buffered bytes and then
    // the new piece, in that order.
    if (buffer_.size() + data.size() <= kBufferLimit) {
      buffer_.append(data);
      return {};
    }
    TRY(SendHead(std::nullopt));
    TRY(SendBuffered());
  }
  return transport_.SendBody(data);
}

Status ResponseState::WriteContent(ReaderAt& content, int64_t offset, int64_t length) {
  if (status_ == 0) WriteHeader(200);
  TRY(CheckLength(length));
  int fd = content.FileDescriptor();
  if (head_ || fd < 0 || length < static_cast<int64_t>(kBufferLimit)) {
    return ResponseWriter::WriteContent(content, offset, length);
  }
  // The head goes before CanSendFile is asked, because a transport may settle its framing there:
  // HTTP/1.1 turns to chunks without a declared length, and then refuses files.
  if (!head_sent_) TRY(SendHead(std::nullopt));
  TRY(SendBuffered());
  if (!transport_.CanSendFile()) return ResponseWriter::WriteContent(content, offset, length);
  written_ += length;
  return transport_.SendFile(TRY(OpenFile::Of(fd, content.KeepsDescriptorOpen())), offset, length);
}

Status ResponseState::Flush() {
  if (aborted_) return Fail(ErrAborted);
  if (status_ == 0) WriteHeader(200);
  if (!head_sent_) TRY(SendHead(std::nullopt));
  TRY(SendBuffered());
  return transport_.Flush();
}

Status ResponseState::SendHead(std::optional<int64_t> computed_length) {
  // Set before sending, so that a head that failed is not tried again.
  head_sent_ = true;
  Framing framing;
  framing.body = BodyAllowed() && !head_;
  if (declared_length_) {
    framing.content_length = declared_length_;
  } else if (computed_length && BodyAllowed()) {
    framing.content_length = computed_length;
    sent_.Set("Content-Length", std::to_string(*computed_length));
  }
  if (!sent_.Has("Date")) sent_.Set("Date", CurrentHttpDate());
  return transport_.SendHead(status_, sent_, framing);
}

Status ResponseState::SendBuffered() {
  if (buffer_.empty()) return {};
  std::string data;
  // Emptied before the send, so that a failure cannot lead to the same bytes going out twice.
  data.swap(buffer_);
  return transport_.SendBody(data);
}

void ResponseState::Abort() {
  if (aborted_) return;
  aborted_ = true;
  transport_.Abort();
}

void ResponseState::Finish() {
  if (aborted_) return;
  if (status_ == 0) WriteHeader(200);
  if (!head_sent_) {
    // A GET that wrote nothing gets length 0. A HEAD that wrote nothing gets none, as its handler
    // may have skipped a body; one that wrote 500 bytes gets 500.
    bool count_known = BodyAllowed() && (!head_ || written_ > 0);
    if (!SendHead(count_known ? std::optional<int64_t>(written_) : std::nullopt) || !SendBuffered()) {
      Abort();
      return;
    }
  }
  // Ending normally after 60 of 100 declared bytes would leave the client waiting for the rest or
  // taking later bytes as body.
  if (declared_length_ && written_ < *declared_length_ && BodyAllowed() && !head_) {
    Log(log_, fmt::format("http: handler wrote {} of the {} bytes it declared", written_, *declared_length_));
    Abort();
    return;
  }
  transport_.End();
}

size_t BodyBuffer::Take(std::span<char> buffer) {
  size_t n = std::min(buffer.size(), Available());
  std::memcpy(buffer.data(), data_.data() + head_, n);
  head_ += n;
  // Reading only moves head_; the storage is reset once all is taken. Ten bytes read by fours give
  // 4, 4 and 2, then clear.
  if (head_ == data_.size()) Clear();
  return n;
}

void RunHandler(const Handler& handler, Request& req, ResponseState& response, const ErrorLog& log) {
  // Nothing the handler throws may pass: the HTTP/1.1 exchange reports the handler's return after
  // this call, and would otherwise never finish.
  try {
    handler(req, response);
  } catch (const std::exception& e) {
    Log(log, fmt::format("http: panic serving {}: {}", req.Peer().ip, e.what()));
    response.Abort();
    return;
  } catch (...) {
    Log(log, fmt::format("http: panic serving {}", req.Peer().ip));
    response.Abort();
    return;
  }
  response.Finish();
}

const std::string& CurrentHttpDate() {
  thread_local int64_t second = -1;
  thread_local std::string text;
  auto now = std::chrono::system_clock::now();
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (s != second) {
    second = s;
    text = FormatHttpDate(now);
  }
  // The reference is to this thread's own string, which a call in a later second overwrites; copy
  // it to keep it.
  return text;
}

}  // namespace tallowmere::http
