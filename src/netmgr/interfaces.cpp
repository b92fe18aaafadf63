#include "netmgr/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

namespace tallowmere::netmgr {
namespace {

std::optional<IPAddress> IPv4Of(const sockaddr* addr) {
  IPAddress ip;
  ip.is_v4 = true;
  if (addr->sa_family == AF_INET) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
    return ip;
  }
  if (addr->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
    std::memcpy(ip.bytes.data(), v6.s6_addr + 12, 4);
    return ip;
  }
  return std::nullopt;
}

bool LinkLocal(const IPAddress& ip) { return ip.bytes[0] == 169 && ip.bytes[1] == 254; }

}  // namespace

std::vector<IPAddress> InterfaceIPv4Addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<IPAddress> out;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    if (auto ip = IPv4Of(entry->ifa_addr); ip && !LinkLocal(*ip)) out.push_back(*ip);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tallowmere::netmgr
