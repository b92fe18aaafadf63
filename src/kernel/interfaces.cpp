/*
 * Walks the system's interface list once and collects the usable addresses. InterfaceAddresses
 * filters the entries by flags and holds the list until it is freed, while AddressOf picks the
 * byte layout by family and gives nothing for families other than IPv4 and IPv6.
 */
#include "kernel/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

namespace tallowmere {
namespace {

std::optional<IPAddress> AddressOf(const sockaddr* addr) {
  IPAddress ip;
  if (addr->sa_family == AF_INET) {
    ip.is_v4 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
    return ip;
  }
  if (addr->sa_family != AF_INET6) return std::nullopt;
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ip.is_v4 = true;
    std::memcpy(ip.bytes.data(), v6.s6_addr + 12, 4);
  } else {
    std::memcpy(ip.bytes.data(), v6.s6_addr, 16);
  }
  return ip;
}

}  // namespace

std::vector<IPAddress> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<IPAddress> out;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // ifa_addr can be null, so it is tested before AddressOf reads the family.
    if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    if (auto ip = AddressOf(entry->ifa_addr)) out.push_back(*ip);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tallowmere
