// The response side of a request, and the handler type every endpoint has.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "http/headers.h"
#include "http/request.h"
#include "kernel/error.h"
#include "kernel/io.h"

namespace tallowmere::http {

// A body written for a status that has none (1xx, 204, 304).
inline const ErrorKind ErrBodyNotAllowed{"http: request method or response status code does not allow body"};
// More body written than the handler's "Content-Length" announced.
inline const ErrorKind ErrContentLength{"http: wrote more than the declared Content-Length"};
// A write after the handler gave its response up.
inline const ErrorKind ErrAborted{"http: response aborted"};

// Headers are set before the status; WriteHeader sends the status once; the
// first Write implies 200. Without a "Content-Length" from the handler a
// short body gets one computed and a long one is sent chunked. A HEAD
// request's body is counted, never sent.
class ResponseWriter : public Writer {
 public:
  // The headers to send; changes after WriteHeader have no effect.
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  Status Write(std::string_view data) override = 0;
  // Sends what is buffered to the client now.
  virtual Status Flush() = 0;
  // Whether the status has been decided (by WriteHeader or a first Write).
  virtual bool HeaderWritten() const = 0;
  // Writes `length` bytes of `content` from `offset` as body; plain HTTP/1.1
  // connections send file-backed content without copying it.
  virtual Status WriteContent(ReaderAt& content, int64_t offset, int64_t length);
  // Gives the response up after a failure part-way, so that no client takes
  // what arrived as whole: HTTP/1.1 closes the connection without ending the
  // body, HTTP/2 resets the stream. Later writes fail.
  virtual void Abort() = 0;
  // This response may wait for its client up to `limit` without moving,
  // instead of the server's write stall and minimum-rate cuts: a paused
  // media player stops reading a live stream.
  virtual void SetWriteStallTimeout(std::chrono::milliseconds limit) { (void)limit; }
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// The seconds a 503 for a busy server or client asks the client to wait.
inline constexpr int kRetryAfterSeconds = 5;

// The standard reason phrase of a status ("Not Found"), or "".
std::string_view StatusText(int status);

// Writes a plain-text error answer, as for the router's own 404 and 405.
void WriteError(ResponseWriter& w, int status, std::string_view text);

}  // namespace tallowmere::http
