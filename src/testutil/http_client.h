// A libcurl client for tests that talk to real listeners, and free ports.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowmere::testutil {

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  long version = 0;  // CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_0
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string location;  // where a redirect points

  // The first value of a header, or "" (names without regard to case).
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Every member has an initializer, so that designated initializers may name
// only some of them.
struct FetchOptions {
  std::string method = "GET";
  std::vector<std::string> headers{};  // "Name: value"
  std::optional<std::string> body{};
  std::string host{};  // sent as the Host header when not empty
  long http_version = CURL_HTTP_VERSION_1_1;
  std::string ca_file{};  // trusts this authority only and checks the peer
  std::string resolve{};  // "host:port:address"
  std::string source_ip{};  // the client's own address; empty: the system's choice
  // Streams the upload from this callback instead of `body`; 0 ends it.
  std::function<size_t(char*, size_t)> upload{};
  int64_t upload_size = -1;
  // Receives the body instead of collecting it.
  std::function<void(std::string_view)> download{};
  std::chrono::milliseconds timeout{60000};
};

// One client handle, so that consecutive fetches reuse its connection.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Reply Fetch(const std::string& url, const FetchOptions& options = {});
  // How many connections the handle opened so far.
  long ConnectionsOpened() const { return connections_; }

 private:
  CURL* curl_;
  long connections_ = 0;
};

// One fetch on a fresh connection.
Reply Fetch(const std::string& url, const FetchOptions& options = {});

// A TCP port that was free on `ip` a moment ago.
uint16_t FreePort(const std::string& ip = "127.0.0.1");

// A port on `ip` that a listener of the test holds for the object's life.
class BusyPort {
 public:
  explicit BusyPort(const std::string& ip = "127.0.0.1");
  ~BusyPort();
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  const std::string& Address() const { return address_; }  // "ip:port"

 private:
  int fd_;
  std::string address_;
};

// Whether a socket can be bound to `ip`:`port` (privileged ports need root).
bool CanBind(const std::string& ip, uint16_t port);

// A loopback address of 127.0.0.0/8 other than 127.0.0.1, so that tests of
// the fixed ports 80 and 443 do not meet other programs' listeners.
std::string SpareLoopbackAddress();

}  // namespace tallowmere::testutil
