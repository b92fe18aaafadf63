// The network registrar: with a network manager its settings, checks and
// the local authority's root (network_admin_endpoints.cpp), and the setup
// wizard's owner-only twins of the first three; then the signed updates
// (always) and the alert recipient (with the alert service). Checks, downloads, discards, changes
// and test mails wait for the network or the disk: off the loop.
#include "http/blocking.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/server.h"

namespace tallowmere::httpapi {

Status Server::NetworkRoutes() {
  auto admin = [this](Endpoint endpoint) { return Authenticated(RequireAdmin(Bind(endpoint))); };
  auto adminWrite = [&](Endpoint endpoint) { return http::Blocking(admin(endpoint)); };
  auto adminLimited = [&](Endpoint endpoint) { return http::Blocking(RateLimited(admin(endpoint))); };
  if (deps_.network) {
    // The authority may have to be read from its files; the view and the
    // reset write or read the database, the checks wait for the network.
    TRY(mux_.Handle("GET /ca.crt", http::Blocking(Bind(&Server::HandleCACert))));
    TRY(mux_.Handle("GET /ca.pem", http::Blocking(Bind(&Server::HandleCACert))));
    TRY(mux_.Handle("GET /api/v1/system/trust", http::Blocking(Bind(&Server::HandleTrustInfo))));
    TRY(mux_.Handle("GET /api/v1/admin/network", adminWrite(&Server::HandleNetworkGet)));
    TRY(mux_.Handle("PUT /api/v1/admin/network", adminWrite(&Server::HandleNetworkPut)));
    TRY(mux_.Handle("DELETE /api/v1/admin/network", adminWrite(&Server::HandleNetworkReset)));
    TRY(mux_.Handle("POST /api/v1/admin/network/check", adminLimited(&Server::HandleNetworkCheck)));
    TRY(mux_.Handle("POST /api/v1/admin/network/reach", adminLimited(&Server::HandleNetworkReach)));
  }
  if (deps_.network && deps_.setup) {
    auto owner = [this](Endpoint endpoint) { return SetupAccess(Bind(endpoint), true); };
    TRY(mux_.Handle("GET /api/v1/setup/https", http::Blocking(owner(&Server::HandleNetworkGet))));
    TRY(mux_.Handle("PUT /api/v1/setup/https", http::Blocking(owner(&Server::HandleNetworkPut))));
    TRY(mux_.Handle("POST /api/v1/setup/https/check", http::Blocking(RateLimited(owner(&Server::HandleNetworkCheck)))));
  }
  TRY(mux_.Handle("GET /api/v1/admin/updates", admin(&Server::HandleUpdatesGet)));
  TRY(mux_.Handle("POST /api/v1/admin/updates/check", adminLimited(&Server::HandleUpdatesCheck)));
  TRY(mux_.Handle("POST /api/v1/admin/updates/download", adminWrite(&Server::HandleUpdatesDownload)));
  TRY(mux_.Handle("DELETE /api/v1/admin/updates/pending", adminWrite(&Server::HandleUpdatesDiscard)));
  if (deps_.alerts) {
    TRY(mux_.Handle("GET /api/v1/admin/alerts", admin(&Server::HandleAlertsGet)));
    TRY(mux_.Handle("PUT /api/v1/admin/alerts", adminWrite(&Server::HandleAlertsPut)));
    TRY(mux_.Handle("POST /api/v1/admin/alerts/test", adminLimited(&Server::HandleAlertsTest)));
  }
  return {};
}

}  // namespace tallowmere::httpapi
