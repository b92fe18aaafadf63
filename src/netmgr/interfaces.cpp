#include "netmgr/interfaces.h"

#include "kernel/interfaces.h"

namespace tallowmere::netmgr {

std::vector<IPAddress> InterfaceIPv4Addresses() {
  std::vector<IPAddress> out;
  for (const IPAddress& ip : InterfaceAddresses()) {
    const bool link_local = ip.bytes[0] == 169 && ip.bytes[1] == 254;
    if (ip.is_v4 && !link_local) out.push_back(ip);
  }
  return out;
}

}  // namespace tallowmere::netmgr
