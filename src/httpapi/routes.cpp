// The route table. Route middleware is applied by nesting, outermost first:
// RateLimited(Authenticated(RequireAdmin(handler))). Routes that hash a
// password or write are wrapped in http::Blocking, outermost, so that they
// never hold a connection's event loop.
#include <boost/json/object.hpp>

#include "db/db.h"
#include "http/blocking.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/json.h"
#include "httpapi/server.h"

namespace tallowmere::httpapi {

Status Server::Routes() {
  TRY(mux_.Handle("GET /healthz", [](http::Request&, http::ResponseWriter& w) {
    WriteJSON(w, 200, boost::json::object{{"status", "ok"}});
  }));
  TRY(mux_.Handle("GET /readyz", [this](http::Request&, http::ResponseWriter& w) { HandleReady(w); }));
  TRY(mux_.Handle("GET /api/v1/system/version",
                  [this](http::Request&, http::ResponseWriter& w) { HandleVersion(w); }));

  if (deps_.auth) {
    // Sign-in, behind RateLimited.
    TRY(mux_.Handle("POST /api/v1/auth/login", http::Blocking(RateLimited(Bind(&Server::HandleLogin)))));
    TRY(mux_.Handle("POST /api/v1/auth/mfa", http::Blocking(RateLimited(Bind(&Server::HandleMFA)))));
    TRY(mux_.Handle("POST /api/v1/auth/passkey/begin",
                    http::Blocking(RateLimited(Bind(&Server::HandlePasskeyLoginBegin)))));
    TRY(mux_.Handle("POST /api/v1/auth/passkey/finish",
                    http::Blocking(RateLimited(Bind(&Server::HandlePasskeyLoginFinish)))));
    // Own account, behind Authenticated.
    TRY(mux_.Handle("POST /api/v1/auth/logout",
                    http::Blocking(Authenticated(Bind(&Server::HandleLogout), WhileSuspended::kReadAndSignOut))));
    TRY(mux_.Handle("GET /api/v1/me", Authenticated(Bind(&Server::HandleMe))));
    TRY(mux_.Handle("GET /api/v1/me/sessions", Authenticated(Bind(&Server::HandleSessions))));
    TRY(mux_.Handle("DELETE /api/v1/me/sessions/{id}",
                    http::Blocking(Authenticated(Bind(&Server::HandleSessionRevoke)))));
    // Routes that take the password again pass the sign-in limiter too.
    TRY(mux_.Handle("POST /api/v1/me/password",
                    http::Blocking(RateLimited(Authenticated(Bind(&Server::HandlePasswordChange))))));
    TRY(mux_.Handle("GET /api/v1/me/mfa", Authenticated(Bind(&Server::HandleMFAStatus))));
    TRY(mux_.Handle("POST /api/v1/me/mfa/totp/begin",
                    http::Blocking(RateLimited(Authenticated(Bind(&Server::HandleTOTPBegin))))));
    TRY(mux_.Handle("POST /api/v1/me/mfa/totp/confirm",
                    http::Blocking(Authenticated(Bind(&Server::HandleTOTPConfirm)))));
    TRY(mux_.Handle("DELETE /api/v1/me/mfa/totp",
                    http::Blocking(RateLimited(Authenticated(Bind(&Server::HandleTOTPDisable))))));
    TRY(mux_.Handle("POST /api/v1/me/mfa/recovery-codes",
                    http::Blocking(RateLimited(Authenticated(Bind(&Server::HandleRecoveryCodes))))));
    TRY(mux_.Handle("GET /api/v1/me/passkeys", Authenticated(Bind(&Server::HandlePasskeyList))));
    TRY(mux_.Handle("POST /api/v1/me/passkeys/register/begin",
                    http::Blocking(RateLimited(Authenticated(Bind(&Server::HandlePasskeyRegisterBegin))))));
    TRY(mux_.Handle("POST /api/v1/me/passkeys/register/finish",
                    http::Blocking(Authenticated(Bind(&Server::HandlePasskeyRegisterFinish)))));
    TRY(mux_.Handle("DELETE /api/v1/me/passkeys/{id}",
                    http::Blocking(RateLimited(Authenticated(Bind(&Server::HandlePasskeyDelete))))));
  }
  // File tree, shares, trash and usage: with the files service. Uploads and
  // content: with the files and uploads services.
  if (deps_.auth && deps_.files) {
    auto read = [this](Endpoint endpoint) { return Authenticated(Bind(endpoint)); };
    auto write = [this](Endpoint endpoint) { return http::Blocking(Authenticated(Bind(endpoint))); };
    // The root is made on first use, so reading it may write.
    TRY(mux_.Handle("GET /api/v1/nodes/root", write(&Server::HandleRoot)));
    TRY(mux_.Handle("GET /api/v1/nodes/{id}", read(&Server::HandleNodeGet)));
    TRY(mux_.Handle("GET /api/v1/nodes/{id}/children", read(&Server::HandleNodeChildren)));
    TRY(mux_.Handle("POST /api/v1/nodes/{id}/children", write(&Server::HandleNodeCreateChild)));
    TRY(mux_.Handle("PATCH /api/v1/nodes/{id}", write(&Server::HandleNodePatch)));
    TRY(mux_.Handle("POST /api/v1/nodes/{id}/copy", write(&Server::HandleNodeCopy)));
    TRY(mux_.Handle("DELETE /api/v1/nodes/{id}", write(&Server::HandleNodeTrash)));
    TRY(mux_.Handle("POST /api/v1/nodes/{id}/restore", write(&Server::HandleNodeRestore)));
    TRY(mux_.Handle("DELETE /api/v1/nodes/{id}/permanent", write(&Server::HandleNodeDeletePermanent)));
    TRY(mux_.Handle("POST /api/v1/nodes/{id}/shares", write(&Server::HandleShareCreate)));
    TRY(mux_.Handle("DELETE /api/v1/shares/{id}", write(&Server::HandleShareDelete)));
    TRY(mux_.Handle("GET /api/v1/shared-with-me", read(&Server::HandleSharedWithMe)));
    TRY(mux_.Handle("GET /api/v1/shared-by-me", read(&Server::HandleSharedByMe)));
    TRY(mux_.Handle("GET /api/v1/trash", read(&Server::HandleTrashList)));
    TRY(mux_.Handle("GET /api/v1/me/usage", read(&Server::HandleUsage)));
    TRY(ContentRoutes());
  }
  // Media: with the media service.
  if (deps_.auth && deps_.files && deps_.media) TRY(MediaRoutes());
  // Administration, behind Authenticated and RequireAdmin: the storage
  // routes come with the files service and its blob store.
  if (deps_.auth) {
    TRY(mux_.Handle("GET /api/v1/admin/summary", Authenticated(RequireAdmin(Bind(&Server::HandleAdminSummary)))));
    TRY(mux_.Handle("GET /api/v1/admin/users", Authenticated(RequireAdmin(Bind(&Server::HandleAdminUsers)))));
    TRY(mux_.Handle("POST /api/v1/admin/users",
                    http::Blocking(Authenticated(RequireAdmin(Bind(&Server::HandleAdminUserCreate))))));
  }
  if (deps_.auth && deps_.files) {
    // Each reads the drives, which may stall; the volume list also writes.
    auto admin = [this](Endpoint endpoint) { return http::Blocking(Authenticated(RequireAdmin(Bind(endpoint)))); };
    TRY(mux_.Handle("GET /api/v1/admin/storage/volumes", admin(&Server::HandleAdminVolumes)));
    TRY(mux_.Handle("POST /api/v1/admin/storage/volumes", admin(&Server::HandleAdminVolumeAdd)));
    TRY(mux_.Handle("GET /api/v1/admin/storage/candidates", admin(&Server::HandleAdminStorageCandidates)));
    TRY(mux_.Handle("PUT /api/v1/admin/users/{id}/quota", admin(&Server::HandleAdminUserQuota)));
  }
  // Jobs, with the job runner; the backup history always. A run waits for
  // its job: off the loop.
  if (deps_.auth && deps_.jobs) {
    TRY(mux_.Handle("GET /api/v1/admin/jobs", Authenticated(RequireAdmin(Bind(&Server::HandleAdminJobs)))));
    TRY(mux_.Handle("POST /api/v1/admin/jobs/{name}/run",
                    http::Blocking(Authenticated(RequireAdmin(Bind(&Server::HandleAdminJobRun))))));
  }
  if (deps_.auth) {
    TRY(mux_.Handle("GET /api/v1/admin/backups", Authenticated(RequireAdmin(Bind(&Server::HandleAdminBackups)))));
  }
  // Setup wizard and the administrator's health, mail and backup routes, only
  // when deps_.setup is set.
  TRY(SetupRoutes());
  // Network administration and certificates (deps_.network), updates
  // (always), alert settings (deps_.alerts): with those services.
  if (deps_.auth) TRY(NetworkRoutes());
  // Device sign-in, then the security administration with the files service.
  if (deps_.auth) TRY(SecurityRoutes());
  if (deps_.auth) TRY(HistorySafetyAndInvitationRoutes());
  // Identity and app connection, only when deps_.identity is set.
  if (deps_.identity) TRY(ConnectRoutes());
  // Imports (deps_.importer for five of the seven routes).
  if (deps_.auth) TRY(ImportRoutes());
  // Link management and the public link routes, only when deps_.links is set.
  if (deps_.auth && deps_.files && deps_.links) TRY(LinkRoutes());

  // Every other path under /api/, whatever the method: never a 405.
  TRY(mux_.Handle("/api/", [](http::Request&, http::ResponseWriter& w) {
    WriteProblem(w, 404, "not_found", "No such endpoint.");
  }));
  if (deps_.web) TRY(mux_.Handle("/", deps_.web));
  return {};
}

// Versions, restore, duplicates and the sync feed come with the files
// service; then incidents (empty without a guard), activity and access
// grants; then invitations, registration, joining and self-registration.
// Version content and restores read blobs or write: off the loop.
Status Server::HistorySafetyAndInvitationRoutes() {
  auto admin = [this](Endpoint endpoint) { return Authenticated(RequireAdmin(Bind(endpoint))); };
  // Invitations and grants mail, lifting, granting, joining and registering
  // hash a password: off the loop.
  auto adminWrite = [&](Endpoint endpoint) { return http::Blocking(admin(endpoint)); };
  auto mine = [this](Endpoint endpoint) { return Authenticated(Bind(endpoint)); };
  auto write = [&](Endpoint endpoint) { return http::Blocking(mine(endpoint)); };
  if (deps_.files) {
    TRY(mux_.Handle("GET /api/v1/nodes/{id}/versions", mine(&Server::HandleVersions)));
    TRY(mux_.Handle("GET /api/v1/nodes/{id}/versions/{vid}/content", write(&Server::HandleVersionContent)));
    TRY(mux_.Handle("POST /api/v1/nodes/{id}/versions/{vid}/restore", write(&Server::HandleVersionRestore)));
    TRY(mux_.Handle("GET /api/v1/me/duplicates", mine(&Server::HandleDuplicates)));
    TRY(mux_.Handle("POST /api/v1/nodes/{id}/restore-to", write(&Server::HandleRestoreTo)));
    TRY(mux_.Handle("GET /api/v1/sync/cursor", mine(&Server::HandleSyncCursor)));
    TRY(mux_.Handle("GET /api/v1/sync/changes", mine(&Server::HandleSyncChanges)));
  }
  TRY(mux_.Handle("GET /api/v1/me/incidents", mine(&Server::HandleMyIncidents)));
  TRY(mux_.Handle("POST /api/v1/me/sessions/{id}/this-was-me",
                  http::Blocking(RateLimited(mine(&Server::HandleThisWasMe)))));
  TRY(mux_.Handle("POST /api/v1/me/sessions/{id}/block", http::Blocking(mine(&Server::HandleBlockSession))));
  TRY(mux_.Handle("GET /api/v1/admin/incidents", admin(&Server::HandleAdminIncidents)));
  TRY(mux_.Handle("GET /api/v1/me/activity", mine(&Server::HandleActivity)));
  TRY(mux_.Handle("GET /api/v1/admin/access-grants", admin(&Server::HandleGrantsList)));
  TRY(mux_.Handle("POST /api/v1/admin/access-grants",
                  http::Blocking(RateLimited(admin(&Server::HandleGrantCreate)))));
  TRY(mux_.Handle("DELETE /api/v1/admin/access-grants/{id}", adminWrite(&Server::HandleGrantRevoke)));
  // Making the root is a write.
  if (deps_.files) TRY(mux_.Handle("GET /api/v1/admin/users/{id}/root", adminWrite(&Server::HandleAdminUserRoot)));
  TRY(mux_.Handle("GET /api/v1/admin/invitations", admin(&Server::HandleInvitationsList)));
  TRY(mux_.Handle("POST /api/v1/admin/invitations", adminWrite(&Server::HandleInvitationCreate)));
  TRY(mux_.Handle("DELETE /api/v1/admin/invitations/{id}", adminWrite(&Server::HandleInvitationRevoke)));
  TRY(mux_.Handle("GET /api/v1/admin/registration", admin(&Server::HandleRegistrationGet)));
  TRY(mux_.Handle("PUT /api/v1/admin/registration", adminWrite(&Server::HandleRegistrationPut)));
  TRY(mux_.Handle("GET /api/v1/join/{token}", PublicLimited(Bind(&Server::HandleJoinInfo))));
  TRY(mux_.Handle("POST /api/v1/join/{token}", http::Blocking(RateLimited(Bind(&Server::HandleJoinAccept)))));
  TRY(mux_.Handle("GET /api/v1/system/registration", Bind(&Server::HandleRegistrationPublic)));
  TRY(mux_.Handle("POST /api/v1/register", http::Blocking(RateLimited(Bind(&Server::HandleRegister)))));
  return {};
}

http::Handler Server::Bind(Endpoint endpoint) const {
  return [this, endpoint](http::Request& req, http::ResponseWriter& w) { (this->*endpoint)(req, w); };
}

void Server::HandleReady(http::ResponseWriter& w) const {
  if (!deps_.db || !deps_.db->Ping()) {
    WriteProblem(w, 503, "not_ready", "Database is not reachable.");
    return;
  }
  WriteJSON(w, 200, boost::json::object{{"status", "ready"}});
}

void Server::HandleVersion(http::ResponseWriter& w) const {
  WriteJSON(w, 200,
            boost::json::object{{"version", deps_.version},
                                {"product_name", deps_.config.branding.product_name},
                                {"api", "v1"},
                                {"passkeys_available", passkeys_.load()}});
}

}  // namespace tallowmere::httpapi
