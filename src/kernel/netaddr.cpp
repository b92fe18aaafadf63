/*
 * Turns address texts into parts and bytes, and refuses malformed ones with a message that names
 * the text and the reason. SplitHostPort works on punctuation alone and does not check that the
 * host or port means anything. ParseIP is the common base: ParsePrefix and IsLoopback both hand it
 * their address text.
 */
#include "kernel/netaddr.h"

#include <arpa/inet.h>

#include <algorithm>

#include "kernel/text.h"

namespace tallowmere {
namespace {

Error AddressError(std::string_view hostport, std::string_view why) {
  std::string message;
  if (!hostport.empty()) message = "address " + std::string(hostport) + ": ";
  return Error::Msg(message + std::string(why));
}

Error PrefixError(std::string_view text, std::string_view why) {
  return Error::Msg("invalid prefix " + Quote(text) + ": " + std::string(why));
}

// A prefix length in plain decimal: no sign, no leading zeros. Long digit
// runs stop growing past any address's length, so they never overflow.
std::optional<int> ParseBits(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  int bits = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // "9999" goes 9, 99, 999 and then stays at 1000, which ParsePrefix refuses as out of range
    // because no address has more than 128 bits.
    bits = std::min(bits * 10 + (c - '0'), 1000);
  }
  return bits;
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return Fail(AddressError(hostport, kMissingPort));

  HostPort out;
  // Where a stray bracket may no longer appear.
  size_t no_open_from = 0;
  size_t no_close_from = 0;
  // The colon found above proves that the text is not empty, so reading the first character is
  // valid.
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(AddressError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return Fail(AddressError(hostport, kMissingPort));
    // The last colon must directly follow the bracket. In "[::1]:80:90" the bracket is at 4 and
    // the last colon at 8, and a colon at 5 means too many; in "[::1]80" the last colon is inside
    // the brackets, so the port is missing.
    if (end + 1 != colon) {
      return Fail(AddressError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    out.host = hostport.substr(1, end - 1);
    // The searches below start past the matched pair, so only extra brackets are reported.
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    out.host = hostport.substr(0, colon);
    if (out.host.find(':') != std::string::npos) return Fail(AddressError(hostport, kTooManyColons));
  }
  if (hostport.find('[', no_open_from) != std::string_view::npos) {
    return Fail(AddressError(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', no_close_from) != std::string_view::npos) {
    return Fail(AddressError(hostport, "unexpected ']' in address"));
  }
  out.port = hostport.substr(colon + 1);
  return out;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  // inet_pton reads up to a NUL; an embedded one would hide trailing bytes.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  IPAddress address;
  if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) {
    address.is_v4 = true;
    return address;
  }
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

Result<IPPrefix> ParsePrefix(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return Fail(PrefixError(text, "no '/'"));
  const std::string_view address_text = text.substr(0, slash);
  // Tested before parsing, since ParseIP would refuse the zone too but with a less exact message.
  if (address_text.find('%') != std::string_view::npos) {
    return Fail(PrefixError(text, "IPv6 zones cannot be present in a prefix"));
  }
  const std::optional<IPAddress> address = ParseIP(address_text);
  if (!address) return Fail(PrefixError(text, "not an IP address: " + Quote(address_text)));
  const std::string_view bits_text = text.substr(slash + 1);
  const std::optional<int> bits = ParseBits(bits_text);
  if (!bits) return Fail(PrefixError(text, "bad bits after slash: " + Quote(bits_text)));
  if (*bits > address->BitLength()) return Fail(PrefixError(text, "prefix length out of range"));
  return IPPrefix{*address, *bits};
}

bool IsLoopback(std::string_view host) {
  if (host == "localhost") return true;
  const std::optional<IPAddress> address = ParseIP(host);
  if (!address) return false;
  const auto& b = address->bytes;
  if (address->is_v4) return b[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // ParseIP does not turn mapped addresses into IPv4, so the 127 is looked for at byte 12, where
  // the embedded address begins.
  const bool mapped = std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b.begin());
  return b == kLoopback6 || (mapped && b[12] == 127);
}

}  // namespace tallowmere
