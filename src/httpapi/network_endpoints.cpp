// The network registrar: the signed updates (always) and the alert
// recipient (with the alert service). Checks, downloads, discards, changes
// and test mails wait for the network or the disk: off the loop.
#include "http/blocking.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/server.h"

namespace tallowmere::httpapi {

Status Server::NetworkRoutes() {
  auto admin = [this](Endpoint endpoint) { return Authenticated(RequireAdmin(Bind(endpoint))); };
  auto adminWrite = [&](Endpoint endpoint) { return http::Blocking(admin(endpoint)); };
  auto adminLimited = [&](Endpoint endpoint) { return http::Blocking(RateLimited(admin(endpoint))); };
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
