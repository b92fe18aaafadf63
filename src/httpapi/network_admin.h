// The address parts the network change answers with.
#pragma once

#include <string>
#include <string_view>

#include "kernel/netaddr.h"
#include "netcfg/netcfg.h"

namespace tallowmere::httpapi {

// Cut at the last ":", the host without its brackets; a text without ":"
// is all host. It never fails.
HostPort SplitHostPortLenient(std::string_view text);

// Where the browser goes after a change to `eff`: the public URL (not in
// mode "proxy"), else the name it used (`request_host`) on the new plain
// port. Always ends in "/".
std::string RedirectTarget(const netcfg::Effective& eff, std::string_view request_host);

}  // namespace tallowmere::httpapi
