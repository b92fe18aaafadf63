// The protocol-neutral part of answering a request: the ResponseWriter rules
// on top of what a protocol sends, and running the handler.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "kernel/fs.h"

namespace tallowmere::http {

using ErrorLog = std::function<void(std::string_view)>;

// A handler had to wait for its client while every handler thread was busy.
inline const ErrorKind ErrNoHandlerThread{"http: every handler thread is busy"};
// A handler had to wait for its client while that client held its share of
// handler threads.
inline const ErrorKind ErrClientShare{"http: the client holds its share of handler threads"};

// A handler about to wait for its connection must not hold the event loop
// that serves the connection: leaves the loop first.
Status WaitOffLoop();

// "HTTP/1.1 200 OK\r\n" and "Name: value\r\n" (line breaks in the value
// made spaces), appended without formatting.
void AppendStatusLine(std::string& out, int status);
void AppendField(std::string& out, std::string_view name, std::string_view value);

// How the writer decided to delimit the body.
struct Framing {
  std::optional<int64_t> content_length;  // also in the headers when known
  bool body = true;                       // false for HEAD, 204 and 304
};

// A file a transport sends after the handler returned: the content's own
// descriptor while something keeps it open, else a copy.
class OpenFile {
 public:
  static Result<OpenFile> Of(int fd, std::shared_ptr<const void> keeps_open);
  int Get() const { return keeps_open_ ? fd_ : copy_.get(); }

 private:
  OpenFile(int fd, std::shared_ptr<const void> keeps_open, UniqueFd copy)
      : fd_(fd), keeps_open_(std::move(keeps_open)), copy_(std::move(copy)) {}
  int fd_;
  std::shared_ptr<const void> keeps_open_;
  UniqueFd copy_;
};

// What a protocol does with a response; called on the handler's thread,
// blocking while the connection's buffers are full.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Status SendHead(int status, Headers& headers, const Framing& framing) = 0;
  virtual Status SendBody(std::string_view data) = 0;
  // Whether SendFile may be used for the response under way.
  virtual bool CanSendFile() const { return false; }
  virtual Status SendFile(OpenFile file, int64_t offset, int64_t length);
  virtual Status Flush() = 0;
  // The response is complete.
  virtual void End() = 0;
  // The response cannot be completed; the client must not take it as whole.
  virtual void Abort() = 0;
  // See ResponseWriter::SetWriteStallTimeout.
  virtual void SetWriteStallTimeout(std::chrono::milliseconds limit) { (void)limit; }
};

class ResponseState final : public ResponseWriter {
 public:
  ResponseState(Transport& transport, bool head_request, ErrorLog log);

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  bool HeaderWritten() const override { return status_ != 0; }
  Status WriteContent(ReaderAt& content, int64_t offset, int64_t length) override;

  void Abort() override;
  void SetWriteStallTimeout(std::chrono::milliseconds limit) override { transport_.SetWriteStallTimeout(limit); }
  // Sends what the handler left buffered and ends the response, unless it
  // was aborted.
  void Finish();

 private:
  bool BodyAllowed() const { return status_ != 204 && status_ != 304; }
  Status CheckLength(int64_t more) const;
  Status SendHead(std::optional<int64_t> computed_length);
  Status SendBuffered();

  Transport& transport_;
  const bool head_;
  ErrorLog log_;
  Headers headers_;
  Headers sent_;  // the headers as they were at WriteHeader
  int status_ = 0;
  bool head_sent_ = false;
  bool aborted_ = false;
  std::optional<int64_t> declared_length_;
  int64_t written_ = 0;
  std::string buffer_;
};

// Request body bytes received but not yet read by the handler.
class BodyBuffer {
 public:
  size_t Available() const { return data_.size() - head_; }
  void Append(const char* data, size_t n) { data_.append(data, n); }
  // Moves up to buffer.size() bytes out; gives how many.
  size_t Take(std::span<char> buffer);
  void Clear() {
    data_.clear();
    head_ = 0;
  }

 private:
  std::string data_;
  size_t head_ = 0;
};

// Runs the handler and ends its response; a handler that throws gets its
// response aborted, and the server keeps serving.
void RunHandler(const Handler& handler, Request& req, ResponseState& response, const ErrorLog& log);

// The current time as an HTTP date, formatted once a second per thread.
const std::string& CurrentHttpDate();

}  // namespace tallowmere::http
