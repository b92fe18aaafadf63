// The loopback feed that lets ffmpeg and ffprobe read an encrypted blob
// with range requests, decrypting only what they read. The tool reaches it
// as its HTTP proxy, and the token rides in the proxy's credentials, in
// the tool's environment, which no other account can read: never in its
// command line, which every account can.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "blobs/blobs.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "kernel/error.h"

namespace tallowmere::media {

class BlobServer {
 public:
  using Opener = std::function<Result<blobs::Opened>()>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit BlobServer(Clock now) : now_(std::move(now)) {}
  ~BlobServer();

  // Listens on the first call; a failure leaves it idle for the next.
  Status Start();
  // The address a tool asks for, the environment entry that takes it to
  // the blob, and the release that retires the token.
  struct Registered {
    std::string address{};
    std::string environment{};
    std::function<void()> release{};
  };
  Result<Registered> Register(Opener open, int64_t size, std::chrono::seconds ttl);
  void Serve(http::Request& req, http::ResponseWriter& w);

  size_t TokenCount();

 private:
  struct Token {
    Opener open{};
    int64_t size = 0;
    std::chrono::system_clock::time_point expires{};
  };
  // A live token's opener; none when unknown or expired (and then removed).
  std::optional<Opener> Lookup(const std::string& token);

  Clock now_;
  std::mutex mu_;
  bool listening_ = false;
  std::unique_ptr<http::Server> srv_;
  std::map<std::string, Token> tokens_;
  std::string address_;
  std::jthread serving_;
};

}  // namespace tallowmere::media
