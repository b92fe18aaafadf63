// Who a request is: the bearer token it carries, the principal that
// Server::Authenticated stored in it, and the administrator check.
//
//   mux.Handle("GET /api/v1/admin/users", Authenticated(RequireAdmin(Bind(&Server::HandleAdminUsers))));
//   const auth::Principal& me = *PrincipalOf(req);  // inside Authenticated
#pragma once

#include <memory>
#include <string>

#include "auth/records.h"
#include "http/request.h"
#include "http/response.h"
#include "kernel/error.h"

namespace tallowmere::httpapi {

// The token of "Authorization: Bearer <token>" (the scheme in any letter
// case, the token trimmed), or "".
std::string Bearer(const http::Request& req);

// The session token a request presents: the bearer token, else the
// "tm_session" cookie. A bearer token wins even when it is invalid and a
// valid cookie is sent.
std::string PresentedToken(const http::Request& req);

// The principal of a request that passed Authenticated, else null.
const auth::Principal* PrincipalOf(const http::Request& req);
// Lets a route's own access rule stand in for Authenticated.
void SetPrincipal(http::Request& req, std::shared_ptr<const auth::Principal> principal);
// The id of that principal's user; only for a request that passed.
const std::string& UserIdOf(const http::Request& req);

// A refusal of the accounts service as the client reads it: its text less
// a leading "auth: ".
std::string RefusalText(const Error& error);

// Answers 403 "session_suspended" when a suspended session asks for more
// than a read; whether it did.
bool RefusedWhileSuspended(const http::Request& req, http::ResponseWriter& w, const auth::Session& session);

// Passes administrators only, and never a "tv" session: 403 "forbidden".
// Always inside Authenticated.
http::Handler RequireAdmin(http::Handler next);

}  // namespace tallowmere::httpapi
