// For the tests: one request through a handler in process, under the same
// response rules as the real transports, and what a client would receive.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "http/exchange.h"
#include "http/request.h"
#include "httpapi/server.h"
#include "kernel/io.h"

namespace tallowmere::httpapi::testing {

// Call("POST", "/api/v1/auth/login").With("Cookie", "tm_session=x").Body("{}")
struct Call {
  explicit Call(std::string method_ = "GET", std::string target_ = "/")
      : method(std::move(method_)), target(std::move(target_)) {}

  Call& With(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Call& Body(std::string text) {
    body = std::move(text);
    return *this;
  }
  Call& From(std::string address) {
    peer = std::move(address);
    return *this;
  }
  Call& OverTls() {
    tls = true;
    return *this;
  }
  // The request's stop token, as a client that goes away fires it.
  Call& StoppedBy(std::stop_token token) {
    stop = std::move(token);
    return *this;
  }

  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer = "192.0.2.10";
  bool tls = false;
  std::string host = "files.example";
  std::stop_token stop{};
};

struct Received {
  int status = 0;
  http::Headers headers;
  std::string body;
  bool aborted = false;  // the client saw a broken response
};

class RecordingTransport final : public http::Transport {
 public:
  explicit RecordingTransport(Received& out) : out_(out) {}
  Status SendHead(int status, http::Headers& headers, const http::Framing&) override {
    out_.status = status;
    out_.headers = headers;
    return {};
  }
  Status SendBody(std::string_view data) override {
    out_.body.append(data);
    return {};
  }
  Status Flush() override { return {}; }
  void End() override {}
  void Abort() override { out_.aborted = true; }

 private:
  Received& out_;
};

inline Received Serve(const http::Handler& handler, const Call& call) {
  Received out;
  auto req = http::Request::New(call.method, call.target);
  EXPECT_TRUE(req.has_value()) << call.target;
  if (!req) return out;
  req->SetHost(call.host);
  req->SetPeer(http::PeerAddress{call.peer, 50000});
  req->SetTls(call.tls);
  req->SetStopToken(call.stop);
  for (const auto& [name, value] : call.headers) req->Header().Add(name, value);
  if (!call.body.empty()) {
    req->SetBody(std::make_shared<StringReader>(call.body), static_cast<int64_t>(call.body.size()));
  }
  RecordingTransport transport(out);
  http::ResponseState response(transport, call.method == "HEAD", nullptr);
  http::RunHandler(handler, *req, response, nullptr);
  return out;
}

// The listener manager's effective settings, as a test sets them.
class FakeNetwork final : public Network {
 public:
  std::string mode = "http";
  std::string public_url;
  std::string EffectiveMode() const override { return mode; }
  std::string EffectivePublicURL() const override { return public_url; }
};

// Answers with the number of body bytes it read; 413 when the body was cut
// at its cap, 408 when it came too slowly.
inline void CountBody(http::Request& req, http::ResponseWriter& w) {
  Result<std::string> body = ReadAll(req.Body(), size_t{1} << 30);
  if (body) {
    (void)w.Write(std::to_string(body->size()));
  } else if (body.error().Is(http::ErrBodyTooLarge)) {
    w.WriteHeader(413);
  } else {
    w.WriteHeader(body.error().Is(http::ErrBodyTimeout) ? 408 : 500);
  }
}

}  // namespace tallowmere::httpapi::testing
