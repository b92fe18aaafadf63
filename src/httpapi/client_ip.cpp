// Who the client is when proxies stand in between, and whether its cookies
// must be marked Secure.
#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include <fmt/compile.h>

#include "http/headers.h"
#include "httpapi/server.h"

namespace tallowmere::httpapi {

namespace {

// An IPv4 address mapped into IPv6 is the IPv4 address, as peers are.
std::optional<IPAddress> ParseAddress(std::string_view text) {
  std::optional<IPAddress> address = ParseIP(text);
  if (!address || address->is_v4) return address;
  const auto& b = address->bytes;
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff &&
                      b[11] == 0xff;
  if (!mapped) return address;
  IPAddress v4;
  v4.is_v4 = true;
  std::copy(b.begin() + 12, b.end(), v4.bytes.begin());
  return v4;
}

// Dotted quad, or the compressed lower-case IPv6 form.
std::string CanonicalText(const IPAddress& address) {
  const auto& b = address.bytes;
  // inet_ntop goes through sprintf for IPv4, a measurable share of a request.
  if (address.is_v4) return fmt::format(FMT_COMPILE("{}.{}.{}.{}"), b[0], b[1], b[2], b[3]);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, b.data(), text, sizeof text);
  return text;
}

bool Contains(const IPPrefix& prefix, const IPAddress& address) {
  if (prefix.address.is_v4 != address.is_v4) return false;
  const int whole = prefix.bits / 8;
  if (!std::equal(address.bytes.begin(), address.bytes.begin() + whole, prefix.address.bytes.begin())) return false;
  const int rest = prefix.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (address.bytes[whole] & mask) == (prefix.address.bytes[whole] & mask);
}

// Every "X-Forwarded-For" line in order as one list, so that a line the
// client wrote cannot stand in for the one the proxy added after it.
std::string ForwardedFor(const http::Request& req) {
  std::string joined;
  for (std::string_view line : req.Header().Values("X-Forwarded-For")) {
    if (!joined.empty()) joined += ',';
    joined += line;
  }
  return joined;
}

std::string_view TrimBlanks(std::string_view s) {
  const size_t start = s.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(" \t") - start + 1);
}

// The peer in canonical form; a peer that is no IP address as it is.
std::string PeerText(const http::Request& req, const std::optional<IPAddress>& address) {
  return address ? CanonicalText(*address) : req.Peer().ip;
}

}  // namespace

std::string Server::ClientIP(const http::Request& req) const {
  const std::optional<IPAddress> address = ParseAddress(req.Peer().ip);
  // Most requests name no forwarded client: the trust check is theirs only.
  if (address && req.Header().Has("X-Forwarded-For") && IsTrustedProxy(*address)) {
    const std::string forwarded = ForwardedFor(req);
    if (!forwarded.empty()) {
      const size_t comma = forwarded.rfind(',');
      const std::string_view last = TrimBlanks(std::string_view(forwarded).substr(comma + 1));
      if (const std::optional<IPAddress> client = ParseAddress(last)) return CanonicalText(*client);
    }
  }
  return PeerText(req, address);
}

bool Server::TrustedPeer(const http::Request& req) const {
  return ClientIP(req) != PeerText(req, ParseAddress(req.Peer().ip));
}

bool Server::IsTrustedProxy(const IPAddress& address) const {
  if (std::any_of(proxies_.begin(), proxies_.end(), [&](const IPPrefix& p) { return Contains(p, address); })) {
    return true;
  }
  return IsLoopback(CanonicalText(address)) && deps_.network && deps_.network->EffectiveMode() == "proxy";
}

bool Server::IsTrustedProxy(std::string_view peer_ip) const {
  const std::optional<IPAddress> address = ParseAddress(peer_ip);
  return address && IsTrustedProxy(*address);
}

bool Server::CookieSecure(const http::Request& req) const {
  if (const std::optional<bool> forced = deps_.config.security.secure_cookies) return *forced;
  return ViaHTTPS(req);
}

bool Server::ViaHTTPS(const http::Request& req) const {
  if (req.Tls()) return true;
  return TrustedPeer(req) && http::EqualFold(req.Header().Get("X-Forwarded-Proto"), "https");
}

}  // namespace tallowmere::httpapi
