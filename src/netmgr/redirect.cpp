/*
 * Builds the two handlers that wrap the API on a plain listener: one sends clients on to HTTPS,
 * the other refuses them when HTTPS could not start. Each is a closure over its own copies of what
 * it needs, tests the path first and lets a short list of paths through to the API.
 */
#include "netmgr/redirect.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "http/json_response.h"
#include "kernel/netaddr.h"

namespace tallowmere::netmgr {
namespace {

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

bool PassesThrough(std::string_view path) {
  constexpr std::array<std::string_view, 6> kExact{"/ca.crt",  "/ca.pem", "/trust",
                                                   "/healthz", "/readyz", "/api/v1/system/trust"};
  constexpr std::array<std::string_view, 2> kPrefixes{kChallengePrefix, "/assets/"};
  return std::ranges::find(kExact, path) != kExact.end() ||
         std::ranges::any_of(kPrefixes, [&](std::string_view prefix) { return path.starts_with(prefix); });
}

// Shorter than the list above: "/trust" and "/assets/" are refused here, except to loopback
// clients.
bool AnsweredWithoutHTTPS(std::string_view path) {
  constexpr std::array<std::string_view, 3> kExact{"/healthz", "/readyz", "/ca.crt"};
  return std::ranges::find(kExact, path) != kExact.end() || path.starts_with(kChallengePrefix);
}

// "https://" and the host of the Host header, then the TLS port unless it
// is 443. An IPv6 host keeps its brackets, so the address stays a URL.
std::string LocalBase(std::string_view host_header, std::string_view https_port) {
  std::string host(host_header);
  if (auto split = SplitHostPort(host_header)) {
    host = split->host.find(':') == std::string::npos ? split->host : "[" + split->host + "]";
  }
  std::string base = "https://" + host;
  if (https_port != "443") base += ":" + std::string(https_port);
  return base;
}

}  // namespace

http::Handler RedirectHandler(http::Handler api, const netcfg::Effective& eff) {
  const bool to_public_url = eff.mode == netcfg::kModeHTTPSDomain;
  auto split = SplitHostPort(eff.https_listen);
  std::string https_port = split ? split->port : std::string();
  return [api = std::move(api), to_public_url, public_url = eff.public_url, https_port = std::move(https_port)](
             http::Request& req, http::ResponseWriter& w) {
    if (PassesThrough(req.Path())) return api(req, w);
    std::string location = to_public_url ? public_url : LocalBase(req.Host(), https_port);
    // The raw path and query go back as the client sent them, so percent-encoded characters keep
    // their meaning.
    location += req.RawPath();
    if (!req.RawQuery().empty()) location += "?" + req.RawQuery();
    w.Header().Set("Location", location);
    // 308 makes the client repeat the same method and body, where a 301 may turn a POST into a
    // GET.
    w.WriteHeader(308);
  };
}

http::Handler HTTPSUnavailableHandler(http::Handler api, std::string reason) {
  return [api = std::move(api), detail = fmt::format("HTTPS is not available on this server: {}", reason)](
             http::Request& req, http::ResponseWriter& w) {
    if (AnsweredWithoutHTTPS(req.Path()) || IsLoopback(req.Peer().ip)) return api(req, w);
    http::WriteProblem(w, 503, "https_unavailable", detail);
  };
}

}  // namespace tallowmere::netmgr
