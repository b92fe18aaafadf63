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

// Where the browser goes after a change, and another address of the same
// server ("" when there is none). Both end in "/".
struct Destination {
  std::string url;
  std::string alternative;
};

// After a change to `eff`: in "https-local" the name the browser used
// (`request_host`) over HTTPS on the new TLS port, with the ".local" name as
// the alternative; else the public URL (not in mode "proxy"), else that
// name on the new plain port.
Destination RedirectTarget(const netcfg::Effective& eff, std::string_view request_host);

}  // namespace tallowmere::httpapi
