// HTTPS requests to the authority through libcurl: time limits, a cap on
// what is read, no redirects, and an end as soon as the caller stops.
// Internal to acme.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "kernel/error.h"

namespace tallowmere::acme {

struct Response {
  long status = 0;
  std::string body;
  std::string content_type;
  std::string location;
  std::string replay_nonce;
  std::optional<std::chrono::seconds> retry_after;  // only the delay-seconds form
};

struct TransportOptions {
  std::string ca_file;  // empty: the system's trust store
  std::chrono::milliseconds timeout{30'000};
};

class Transport {
 public:
  Transport(TransportOptions options, std::stop_token stop);

  Result<Response> Get(const std::string& url) const;
  Result<Response> Head(const std::string& url) const;
  // A JWS body, sent as "application/jose+json".
  Result<Response> Post(const std::string& url, const std::string& body) const;

 private:
  Result<Response> Send(const char* method, const std::string& url, const std::string* body) const;

  TransportOptions options_;
  std::stop_token stop_;
};

}  // namespace tallowmere::acme
