// An incoming HTTP request as handlers see it, whichever protocol carried it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"
#include "kernel/error.h"
#include "kernel/io.h"

namespace tallowmere::http {

// Reading past the cap set by LimitBody; the frame answers it with 413.
inline const ErrorKind ErrBodyTooLarge{"http: request body too large"};
// The body did not arrive within the request's time limit.
inline const ErrorKind ErrBodyTimeout{"http: request body read timeout"};
// The client went away or the server closed the connection.
inline const ErrorKind ErrConnectionClosed{"http: connection closed"};
// A request target or body framing that cannot be parsed.
inline const ErrorKind ErrMalformedRequest{"http: malformed request"};

// The name of one typed value that middleware stores in a request; values are
// told apart by the key object's address, so declare each key once:
//   inline const http::Key<std::string> kRequestId{"request id"};
template <class T>
class Key {
 public:
  constexpr explicit Key(const char* name) : name_(name) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  const char* name() const { return name_; }

 private:
  const char* name_;
};

struct Cookie {
  std::string name;
  std::string value;
};

struct PeerAddress {
  std::string ip;  // canonical text; IPv4 clients of a dual-stack socket as IPv4
  uint16_t port = 0;
};

// Whom a request is for, as the budgets of requests that hold a thread for
// a slow client count them; an empty field counts for nothing.
struct ClientKey {
  std::string address;  // the client's, behind trusted proxies the forwarded one
  std::string user;
  std::string session;
};

// What a transport offers behind a request body beyond reading it.
class BodyControl {
 public:
  virtual ~BodyControl() = default;
  // From now on the body may take any time while bytes keep arriving within
  // `limit`; replaces the limit on the whole request.
  virtual void UseIdleTimeout(std::chrono::milliseconds limit) = 0;
  // The handler's cap was passed: the connection must not be reused.
  virtual void LimitExceeded() = 0;
  // See Request::ChargeTo.
  virtual bool ChargeTo(const ClientKey&) { return true; }
};

class Request {
 public:
  // A request for `target` in origin form ("/path?query"), absolute form
  // ("http://host/path") or "*"; fails on a target that does not parse.
  static Result<Request> New(std::string method, std::string target);

  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  ~Request();

  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }
  // The path with percent-escapes decoded, and as it was sent.
  const std::string& Path() const { return path_; }
  const std::string& RawPath() const { return raw_path_; }
  const std::string& RawQuery() const { return raw_query_; }
  // The first value of a query parameter, or nothing.
  std::optional<std::string> Query(std::string_view name) const;
  std::vector<std::string> QueryValues(std::string_view name) const;

  const Headers& Header() const { return headers_; }
  Headers& Header() { return headers_; }
  // The cookies of every "Cookie" line, malformed pairs left out.
  std::vector<Cookie> Cookies() const;
  std::optional<std::string> CookieValue(std::string_view name) const;

  // The host the client asked for, port included when it sent one.
  const std::string& Host() const { return host_; }
  const PeerAddress& Peer() const { return peer_; }
  bool Tls() const { return tls_; }
  // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0".
  const std::string& Proto() const { return proto_; }
  // Fires when the client goes away or the server closes the connection.
  std::stop_token StopToken() const { return stop_; }

  // The body, read incrementally; empty when the request has none.
  Reader& Body();
  // The declared length of the body, when the client declared one.
  std::optional<int64_t> ContentLength() const { return content_length_; }
  // Reading more than `limit` bytes of the body fails with ErrBodyTooLarge.
  void LimitBody(int64_t limit);
  // Lets a long upload take any time as long as bytes keep arriving.
  void UseBodyIdleTimeout(std::chrono::milliseconds limit);
  // Names whom the request is for (empty fields keep what the transport
  // knew); false when that client already holds its share of threads, and
  // the request is to be refused.
  bool ChargeTo(const ClientKey& client);

  // A wildcard of the route pattern that matched, or "".
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);

  template <class T>
  void Set(const Key<T>& key, T value) {
    SetValue(&key, std::make_shared<T>(std::move(value)));
  }
  template <class T>
  const T* Get(const Key<T>& key) const {
    return static_cast<const T*>(GetValue(&key));
  }

  // Filled in by the transport that received the request.
  void SetHost(std::string host) { host_ = std::move(host); }
  void SetPeer(PeerAddress peer) { peer_ = std::move(peer); }
  void SetTls(bool tls) { tls_ = tls; }
  void SetProto(std::string proto) { proto_ = std::move(proto); }
  void SetStopToken(std::stop_token stop) { stop_ = std::move(stop); }
  void SetBody(std::shared_ptr<Reader> body, std::optional<int64_t> content_length,
               std::shared_ptr<BodyControl> control = nullptr);

 private:
  class LimitedBody;

  Request();
  void SetValue(const void* key, std::shared_ptr<void> value);
  const void* GetValue(const void* key) const;

  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  std::vector<std::pair<std::string, std::string>> query_;
  Headers headers_;
  std::string host_;
  PeerAddress peer_;
  bool tls_ = false;
  std::string proto_ = "HTTP/1.1";
  std::stop_token stop_;
  std::optional<int64_t> content_length_;
  std::unique_ptr<LimitedBody> body_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::vector<std::pair<const void*, std::shared_ptr<void>>> values_;
};

}  // namespace tallowmere::http
