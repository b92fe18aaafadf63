// The machine's own addresses on its networks.
#pragma once

#include <vector>

#include "kernel/netaddr.h"

namespace tallowmere {

// Every address, IPv4 and IPv6, of the interfaces that are up and not
// loopback, in interface order; IPv4-mapped IPv6 addresses as IPv4. What
// cannot be listed is left out.
std::vector<IPAddress> InterfaceAddresses();

}  // namespace tallowmere
