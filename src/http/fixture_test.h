// Test helpers: a server on a random loopback port, a libcurl client and raw
// sockets for what a well-behaved client never sends.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/exchange.h"
#include "http/server.h"
#include "testutil/http_client.h"

namespace tallowmere::http::testing {

// The shared test client, under the names the transport's tests use.
using Reply = testutil::Reply;
using FetchOptions = testutil::FetchOptions;
using Client = testutil::Client;
using testutil::Fetch;

// A server serving `handler` on 127.0.0.1 with a random port.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {}, std::optional<TlsOptions> tls = std::nullopt);
  ~TestServer();

  std::string Url(std::string_view path) const;
  uint16_t Port() const { return port_; }
  Server& server() { return *server_; }
  std::vector<std::string> Logs();
  // Shuts down (if not done) and gives Serve's result.
  Status Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  Status served_;
  uint16_t port_ = 0;
  bool tls_ = false;
  bool stopped_ = false;
};

// A blocking TCP connection to 127.0.0.1.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  void Send(std::string_view data);
  // Reads until the peer closes or `timeout` passes; true when it closed.
  bool ReadUntilClosed(std::string* out, std::chrono::milliseconds timeout);
  // Reads what arrives within `timeout` until `marker` appears.
  std::string ReadUntil(std::string_view marker, std::chrono::milliseconds timeout);
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// Records a response in memory through the writer the server uses.
class Recorder final : public Transport {
 public:
  explicit Recorder(bool head_request = false) : writer(*this, head_request, nullptr) {}

  Status SendHead(int s, Headers& h, const Framing&) override {
    status = s;
    headers = h;
    return {};
  }
  Status SendBody(std::string_view data) override {
    body.append(data);
    return {};
  }
  Status Flush() override { return {}; }
  void End() override { ended = true; }
  void Abort() override { aborted = true; }

  // Ends the response as the server does after the handler.
  Recorder& Finish() {
    writer.Finish();
    return *this;
  }

  ResponseState writer;
  int status = 0;
  Headers headers;
  std::string body;
  bool ended = false;
  bool aborted = false;
};

// Content in memory, or in a file that can be sent without copying; both
// count their reads.
class MemoryContent final : public ReaderAt {
 public:
  explicit MemoryContent(std::string data) : data_(std::move(data)) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  Result<size_t> ReadAt(int64_t offset, std::span<char> buffer) override;
  int reads = 0;

 private:
  std::string data_;
};

class FileContent final : public ReaderAt {
 public:
  explicit FileContent(const std::string& path);
  ~FileContent() override;
  int64_t Size() const override { return size_; }
  Result<size_t> ReadAt(int64_t offset, std::span<char> buffer) override;
  int FileDescriptor() const override { return fd_; }
  std::atomic<int> reads{0};

 private:
  int fd_;
  int64_t size_;
};

// A request as a transport would make it, with a body from memory.
Request MakeRequest(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string body = "");

// The threads of this process now.
int ThreadCount();
// Summed over the process's threads, as the kernel counts them.
uint64_t VoluntaryContextSwitches();

}  // namespace tallowmere::http::testing
