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
    // Own account, behind Authenticated.
    TRY(mux_.Handle("POST /api/v1/auth/logout", http::Blocking(Authenticated(Bind(&Server::HandleLogout)))));
    TRY(mux_.Handle("GET /api/v1/me", Authenticated(Bind(&Server::HandleMe))));
    TRY(mux_.Handle("GET /api/v1/me/sessions", Authenticated(Bind(&Server::HandleSessions))));
    TRY(mux_.Handle("DELETE /api/v1/me/sessions/{id}",
                    http::Blocking(Authenticated(Bind(&Server::HandleSessionRevoke)))));
    TRY(mux_.Handle("POST /api/v1/me/password", http::Blocking(Authenticated(Bind(&Server::HandlePasswordChange)))));
  }
  // File tree, shares, trash, usage, uploads and content: with the files and
  // uploads services.
  // Media: with the media service.
  // Administration, behind Authenticated and RequireAdmin: the storage
  // routes come with the storage service.
  if (deps_.auth) {
    TRY(mux_.Handle("GET /api/v1/admin/summary", Authenticated(RequireAdmin(Bind(&Server::HandleAdminSummary)))));
    TRY(mux_.Handle("GET /api/v1/admin/users", Authenticated(RequireAdmin(Bind(&Server::HandleAdminUsers)))));
    TRY(mux_.Handle("POST /api/v1/admin/users",
                    http::Blocking(Authenticated(RequireAdmin(Bind(&Server::HandleAdminUserCreate))))));
  }
  // Jobs, only when deps_.jobs is set: with the job runner.
  // Backup runs: with the setup service.
  // Setup wizard and the administrator's health, mail and backup routes, only
  // when deps_.setup is set.
  // Network administration and certificates (deps_.network), updates
  // (always), alert settings (deps_.alerts): with those services.
  // Device sign-in and security administration: with the accounts, scanner
  // and files services.
  // Versions, restore, duplicates, sync feed, incidents, activity, access
  // grants and invitations: with the files, guard and accounts services.
  // Identity and app connection, only when deps_.identity is set.
  // Imports (deps_.importer for five of the seven routes).
  // Link management and the public link routes, only when deps_.links is set.

  // Every other path under /api/, whatever the method: never a 405.
  TRY(mux_.Handle("/api/", [](http::Request&, http::ResponseWriter& w) {
    WriteProblem(w, 404, "not_found", "No such endpoint.");
  }));
  if (deps_.web) TRY(mux_.Handle("/", deps_.web));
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
