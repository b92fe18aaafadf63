// Requests this server sends to outside services (release manifests, the
// public-address echo, the app directory), over libcurl with a time limit,
// a byte limit and a redirect rule of the caller's.
//
//   outbound::Client client{.timeout = 15s};
//   auto answer = TRY(client.Fetch({.url = url}, 4096, stop));
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/error.h"

namespace tallowmere::outbound {

// An "https" URL with a host, or an "http" one whose host is exactly
// "localhost" or a loopback address: nothing else leaves this machine in
// the clear.
bool HttpsOrLoopback(std::string_view url);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Redirects are followed only to addresses this accepts; none: not at all.
  std::function<bool(std::string_view url)> follow{};
};

// Takes each piece of the body as it arrives; false ends the transfer
// early without an error.
using BodySink = std::function<bool(std::string_view piece)>;

struct Answer {
  long status = 0;
  std::string body;
};

struct Client {
  // The whole request, the body included.
  std::chrono::milliseconds timeout{60'000};
  std::chrono::milliseconds connect_timeout{0};  // 0: within the whole limit
  // A transfer slower than min_rate bytes a second over a whole window
  // ends ("transfer slower than ..."); 0: only the limit above applies.
  size_t min_rate = 0;
  std::chrono::seconds min_rate_window{0};

  // The final status after the redirects; an error only for a transport
  // failure ("Couldn't connect to server", "Timeout was reached",
  // "transfer slower than ...", "cancelled", "redirect to <url> refused").
  Result<long> Send(const Request& request, const BodySink& sink, std::stop_token stop) const;
  // The status and at most `limit` bytes of the body; the rest is dropped.
  Result<Answer> Fetch(const Request& request, size_t limit, std::stop_token stop) const;
};

}  // namespace tallowmere::outbound
