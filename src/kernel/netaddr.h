// Network address texts as listen addresses and proxy lists write them:
// "host:port" with brackets around IPv6 hosts, IP addresses, and CIDR
// prefixes such as "10.0.0.0/8".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/error.h"

namespace tallowmere {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon; an IPv6 host must be bracketed ("[::1]:80").
// The host and the port may be empty (":8080"). Errors read like
// "address 127.0.0.1: missing port in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

struct IPAddress {
  // IPv4 addresses use the first four bytes.
  std::array<uint8_t, 16> bytes{};
  bool is_v4 = false;

  int BitLength() const { return is_v4 ? 32 : 128; }
};

// Dotted-decimal IPv4 (no leading zeros) or IPv6 text without a zone.
std::optional<IPAddress> ParseIP(std::string_view text);

struct IPPrefix {
  IPAddress address;
  int bits = 0;
};

// An address, "/" and a prefix length in decimal; a bare address, an IPv6
// zone and a length beyond the address's bits are refused.
Result<IPPrefix> ParsePrefix(std::string_view text);

// True for exactly "localhost" and for loopback IP addresses: 127.0.0.0/8,
// ::1 and 127.0.0.0/8 mapped into IPv6.
bool IsLoopback(std::string_view host);

}  // namespace tallowmere
