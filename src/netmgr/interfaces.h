// The machine's own addresses on the local network.
#pragma once

#include <vector>

#include "kernel/netaddr.h"

namespace tallowmere::netmgr {

// The IPv4 addresses (IPv4-mapped IPv6 ones as IPv4) of the interfaces that
// are up and not loopback, in interface order, link-local ones left out.
// Empty when the interfaces cannot be listed.
std::vector<IPAddress> InterfaceIPv4Addresses();

}  // namespace tallowmere::netmgr
