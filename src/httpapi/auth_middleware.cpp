/*
 * Turns the credentials on a request into a principal and puts access rules in front of handlers.
 * Authenticated takes the token from PresentedToken, has the accounts service look it up, applies
 * the suspension rule, charges the client and then stores the principal in the request, where
 * PrincipalOf, RequireAdmin and Audit read it. Because of that hand-over, RequireAdmin has to sit
 * inside Authenticated. A step that refuses has the answer written before it returns, and next is
 * then not called.
 */
#include "httpapi/auth_middleware.h"

#include "audit/audit.h"
#include "auth/service.h"
#include "httpapi/json.h"
#include "httpapi/middleware.h"
#include "httpapi/server.h"
#include "kernel/text.h"

namespace tallowmere::httpapi {

namespace {

const http::Key<std::shared_ptr<const auth::Principal>> kPrincipal{"principal"};

constexpr std::string_view kBearerScheme = "Bearer ";

bool ReadsOnly(const http::Request& req) { return req.Method() == "GET" || req.Method() == "HEAD"; }

}  // namespace

std::string PresentedToken(const http::Request& req) {
  std::string token = Bearer(req);
  if (token.empty()) token = req.CookieValue("tm_session").value_or("");
  return token;
}

std::string Bearer(const http::Request& req) {
  const std::string_view header = req.Header().Get("Authorization");
  // The trailing space belongs to the scheme: "Bearerabc" is long enough, but its first seven
  // characters, "Bearera", do not match.
  if (header.size() <= kBearerScheme.size() || !EqualFold(header.substr(0, kBearerScheme.size()), kBearerScheme)) {
    return "";
  }
  return std::string(TrimAsciiSpace(header.substr(kBearerScheme.size())));
}

const auth::Principal* PrincipalOf(const http::Request& req) {
  const std::shared_ptr<const auth::Principal>* principal = req.Get(kPrincipal);
  return principal ? principal->get() : nullptr;
}

void SetPrincipal(http::Request& req, std::shared_ptr<const auth::Principal> principal) {
  req.Set(kPrincipal, std::move(principal));
}

// The reference points into the principal held by the request, so copy the id if it must outlive
// the request.
const std::string& UserIdOf(const http::Request& req) { return PrincipalOf(req)->user.id; }

std::string RefusalText(const Error& error) {
  std::string text = error.Message();
  if (text.starts_with("auth: ")) text.erase(0, 6);
  return text;
}

http::Handler Server::Authenticated(http::Handler next, WhileSuspended suspended) const {
  return [this, next = std::move(next), suspended](http::Request& req, http::ResponseWriter& w) {
    if (!deps_.auth) return WriteProblem(w, 401, "unauthenticated", "Sign in to continue.");
    Result<std::shared_ptr<const auth::Principal>> principal = deps_.auth->AuthenticateShared(PresentedToken(req));
    if (!principal) {
      // Only ErrSessionInvalid counts as a bad credential. Other errors are logged and answered
      // with 500, so a broken lookup does not tell a client that its session is over.
      if (principal.error().Is(auth::ErrSessionInvalid)) {
        return WriteProblem(w, 401, "unauthenticated", "Sign in to continue.");
      }
      deps_.logger->Error("authenticate", {{"err", principal.error()}});
      return WriteProblem(w, 500, "internal_error", "Something went wrong.");
    }
    const auth::Principal& me = **principal;
    // Routes registered with kReadAndSignOut skip this check whatever their method, which lets a
    // suspended session post its sign-out.
    if (suspended != WhileSuspended::kReadAndSignOut && RefusedWhileSuspended(req, w, me.session)) return;
    if (!ChargeClient(req, w, {ClientIP(req), me.user.id, me.session.id})) return;
    SetPrincipal(req, std::move(*principal));
    next(req, w);
  };
}

// After true the answer is already written and the caller must return. Methods other than GET and
// HEAD count as writes, so the rule holds only while GET handlers change nothing.
bool RefusedWhileSuspended(const http::Request& req, http::ResponseWriter& w, const auth::Session& session) {
  if (!session.suspended || ReadsOnly(req)) return false;
  WriteProblem(w, 403, "session_suspended",
               "This session was paused because of unusual activity. Confirm it was you from another "
               "signed-in device (Account \u2192 Security), or sign in again.");
  return true;
}

http::Handler RequireAdmin(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    const auth::Principal* principal = PrincipalOf(req);
    // A request that carries no principal is answered 403 here as well, before anything is read
    // through the pointer.
    if (!principal || !principal->user.IsAdmin() || principal->session.client_profile == "tv") {
      return WriteProblem(w, 403, "forbidden", "Administrator access is required.");
    }
    next(req, w);
  };
}

void Server::Audit(const http::Request& req, std::string_view action, std::string_view object_type,
                   std::string_view object_id, std::map<std::string, boost::json::value> details) const {
  const auth::Principal* principal = PrincipalOf(req);
  Status recorded = audit::Record(*deps_.db, {.actor_user_id = principal ? principal->user.id : "",
                                              .action = std::string(action),
                                              .object_type = std::string(object_type),
                                              .object_id = std::string(object_id),
                                              .ip = ClientIP(req),
                                              .user_agent = std::string(req.Header().Get("User-Agent")),
                                              .result = audit::kSuccess,
                                              .details = std::move(details)});
  // The function returns nothing, so the log is the only trace of a row that could not be written;
  // the caller's answer does not change.
  if (!recorded) deps_.logger->Error("audit", {{"action", action}, {"err", recorded.error()}});
}

}  // namespace tallowmere::httpapi
