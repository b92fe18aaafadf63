// The plain listener of the HTTPS modes: it sends browsers to HTTPS and
// lets through what devices and probes must reach over plain HTTP.
#pragma once

#include <string>

#include "http/response.h"
#include "netcfg/netcfg.h"

namespace tallowmere::netmgr {

// Hands the authority certificate, trust, health and readiness paths and
// everything under "/.well-known/acme-challenge/" and "/assets/" to `api`;
// redirects every other request with 308 to the same path and query over
// HTTPS: in "https-domain" under the public URL, otherwise on the host the
// client asked for at the port of the TLS listener (left out when 443).
http::Handler RedirectHandler(http::Handler api, const netcfg::Effective& eff);

// The plain fallback of "https-domain", which never carries the API in the
// clear: health, readiness, "/ca.crt" and the authority's challenges go to
// `api`, and so does every request of a loopback client, so that the owner
// on the machine can mend the settings; the rest is answered 503 with
// `reason`.
http::Handler HTTPSUnavailableHandler(http::Handler api, std::string reason);

}  // namespace tallowmere::netmgr
