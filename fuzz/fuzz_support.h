// What the fuzz targets share: a request built from raw bytes, and a
// transport that throws every answer away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/exchange.h"
#include "http/headers.h"
#include "http/request.h"
#include "kernel/io.h"

namespace tallowmere::fuzz {

class DiscardTransport final : public http::Transport {
 public:
  Status SendHead(int, http::Headers&, const http::Framing&) override { return {}; }
  Status SendBody(std::string_view) override { return {}; }
  Status Flush() override { return {}; }
  void End() override {}
  void Abort() override {}
};

// "METHOD TARGET\n", then "Name: value" lines, then an empty line and the
// body; nothing when the first line does not make a request.
inline std::optional<http::Request> RequestFrom(std::string_view input) {
  auto next_line = [&input] {
    const size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    return line;
  };
  const std::string_view start = next_line();
  const size_t blank = start.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto req = http::Request::New(std::string(start.substr(0, blank)), std::string(start.substr(blank + 1)));
  if (!req) return std::nullopt;
  while (!input.empty()) {
    const std::string_view line = next_line();
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (http::EqualFold(line.substr(0, colon), "Host")) req->SetHost(std::string(value));
    req->Header().Add(line.substr(0, colon), value);
  }
  req->SetBody(std::make_shared<StringReader>(std::string(input)), static_cast<int64_t>(input.size()));
  return std::move(*req);
}

// Runs `handler` on the request as a server would.
inline void Serve(const http::Handler& handler, http::Request& req) {
  DiscardTransport transport;
  http::ResponseState response(transport, req.Method() == "HEAD", nullptr);
  http::RunHandler(handler, req, response, nullptr);
}

}  // namespace tallowmere::fuzz
