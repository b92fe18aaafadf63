// Password sign-in and sign-out, the signed-in user's own account, and the
// administrators' user list, user creation and summary.
#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <fmt/format.h>

#include "auth/service.h"
#include "db/db.h"
#include "files/files.h"
#include "http/serve_content.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/json.h"
#include "httpapi/server.h"
#include "users/users.h"

namespace tallowmere::httpapi {
namespace {

struct LoginRequest {
  std::string login;
  std::string password;
  std::string client_profile;  // empty: "web"
};
// Boost.Describe lists the members by name for code that walks them, so a member added to the
// struct has to be added here too.
BOOST_DESCRIBE_STRUCT(LoginRequest, (), (login, password, client_profile))

struct PasswordChangeRequest {
  std::string current_password;
  std::string new_password;
};
BOOST_DESCRIBE_STRUCT(PasswordChangeRequest, (), (current_password, new_password))

struct CreateUserRequest {
  std::string username;
  std::string email;
  std::string display_name;
  std::string password;  // empty: a temporary one
  std::string role;      // empty: "user"
};
BOOST_DESCRIBE_STRUCT(CreateUserRequest, (), (username, email, display_name, password, role))

using std::chrono::system_clock;

constexpr std::string_view kSomethingWrong = "Something went wrong.";

// The three failures a client must not tell apart.
bool IsCredentialFailure(const Error& error) {
  // HandleLogin gives all of these the same 401 and the same text, so the answer does not reveal
  // that an account exists, is locked or is disabled.
  return error.Is(auth::ErrInvalidCredentials) || error.Is(auth::ErrAccountLocked) ||
         error.Is(auth::ErrAccountDisabled);
}

// `lifetime` is passed in as finished attributes, so "abc", "Max-Age=0" and true give
// "tm_session=abc; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax". Sign-in and sign-out both
// build the cookie here because a browser replaces or drops a cookie only when its name and path
// match the stored one.
std::string SessionCookie(std::string_view value, std::string_view lifetime, bool secure) {
  return fmt::format("tm_session={}; Path=/; {}; HttpOnly; {}SameSite=Lax", value, lifetime,
                     secure ? "Secure; " : "");
}

// Drops the fraction of a second, which an HTTP date cannot carry.
system_clock::time_point WholeSeconds(db::Instant t) {
  return system_clock::time_point(std::chrono::seconds(t.UnixSeconds()));
}

boost::json::array Texts(const std::vector<std::string>& texts) {
  return boost::json::array(texts.begin(), texts.end());
}

// A count that stays 0 when its query fails.
template <class... Args>
int64_t Count(db::Pool& pool, std::string_view sql, const Args&... args) {
  // Reads column 0 alone, so the count has to be the first thing the statement selects.
  auto row = pool.QueryRow(sql, args...);
  return row ? row->Int(0) : 0;
}

// A lookup that fails leaves every figure at zero rather than failing the list.
boost::json::value UsageOf(files::Service& files, std::string_view user_id) {
  return boost::json::value_from(files.GetUsage(user_id).value_or(files::Usage{}));
}

// Adds status and usage on top of Public(), which is all that HandleMe and HandleAdminUserCreate
// send for a user. Each call makes a usage lookup of its own.
boost::json::object AdminUserView(files::Service& files, const users::User& user) {
  boost::json::object view = user.Public();
  view["status"] = user.status;
  view["usage"] = UsageOf(files, user.id);
  return view;
}

}  // namespace

auth::Client Server::ClientOf(const http::Request& req) const {
  return {ClientIP(req), std::string(req.Header().Get("User-Agent"))};
}

// The cause goes to the log only, and the client gets a fixed sentence, so database and other
// internal details stay on the server. `message` names the failed operation for the log and is not
// sent.
void Server::InternalError(http::ResponseWriter& w, std::string_view message, const Error& error) const {
  deps_.logger->Error(message, {{"err", error}});
  WriteProblem(w, 500, "internal_error", kSomethingWrong);
}

void Server::SetSessionCookie(const http::Request& req, http::ResponseWriter& w,
                              const auth::IssuedSession& issued) const {
  const db::Instant expires = issued.session.expires_at;
  // Counted from the server's clock and cut to whole seconds: 3600.7 s left gives Max-Age=3600.
  // Expires comes from the same instant, so both attributes end the cookie at about the time the
  // session ends.
  const auto max_age = std::chrono::duration_cast<std::chrono::seconds>(expires - db::Instant(system_clock::now()));
  const std::string lifetime =
      fmt::format("Expires={}; Max-Age={}", http::FormatHttpDate(WholeSeconds(expires)), max_age.count());
  w.Header().Add("Set-Cookie", SessionCookie(issued.token, lifetime, CookieSecure(req)));
}

void Server::IssueSession(const http::Request& req, http::ResponseWriter& w,
                          const auth::IssuedSession& issued) const {
  boost::json::object body{{"status", "ok"},
                           {"session_id", issued.session.id},
                           {"expires_at", db::FormatTime(issued.session.expires_at)},
                           {"client_profile", issued.session.client_profile}};
  // The token travels one way only. A "web" session gets it in an HttpOnly cookie, out of reach of
  // page scripts, and the body leaves it out; other profiles get it in the body and no cookie. The
  // cookie is a header, so it has to be added before WriteJSON sends the answer.
  if (issued.session.client_profile == "web") {
    SetSessionCookie(req, w, issued);
  } else {
    body["token"] = issued.token;
  }
  WriteJSON(w, 200, body);
}

// Hands the credentials to the auth service and answers in one of three ways: a problem, a 200
// with "mfa_required" and a token for the second step but no session, or a 200 with "ok" and the
// new session from IssueSession.
void Server::HandleLogin(http::Request& req, http::ResponseWriter& w) const {
  LoginRequest body;
  // On false the handler returns without writing anything, leaving the answer to DecodeJSON, which
  // is given `w`. The other handlers that read a body do the same.
  if (!DecodeJSON(w, req, body)) return;
  // Settled before the call because the same value is also echoed in the MFA answer, so a client
  // that sent none learns that "web" was used.
  const std::string profile = body.client_profile.empty() ? "web" : body.client_profile;
  const auth::Client client = ClientOf(req);
  Result<auth::LoginResult> result = deps_.auth->Login({.login = body.login,
                                                        .password = body.password,
                                                        .client_profile = profile,
                                                        .ip = client.ip,
                                                        .user_agent = client.user_agent});
  if (!result) {
    // Returns before the log call below, so a mistyped password does not add an error entry here.
    if (IsCredentialFailure(result.error())) {
      return WriteProblem(w, 401, "invalid_credentials", "The login or password is incorrect.");
    }
    deps_.logger->Error("login", {{"err", result.error()}});
    // A refused input (an unknown profile) is the client's fault; anything
    // else, a database failure above all, is ours.
    if (result.error().Is(auth::ErrInvalidInput)) {
      return WriteProblem(w, 400, "bad_request", "The request could not be processed.");
    }
    return WriteProblem(w, 500, "internal_error", kSomethingWrong);
  }
  // Has to be tested before IssueSession, which is given *result->session unchecked: the code
  // relies on a login without a challenge carrying a session.
  if (const std::optional<auth::MFAChallenge>& mfa = result->mfa) {
    return WriteJSON(w, 200,
                     boost::json::object{{"status", "mfa_required"},
                                         {"mfa_token", mfa->token},
                                         {"expires_at", db::FormatTime(mfa->expires_at)},
                                         {"mfa_methods", Texts(mfa->methods)},
                                         {"client_profile", profile}});
  }
  IssueSession(req, w, *result->session);
}

void Server::HandleLogout(http::Request& req, http::ResponseWriter& w) const {
  // PrincipalOf is dereferenced without a check here and in the other signed-in handlers, so their
  // routes must run behind the middleware that sets the principal. If Logout fails, the handler
  // returns before the cookie is cleared, and the browser can try again.
  if (Status done = deps_.auth->Logout(*PrincipalOf(req), ClientOf(req)); !done) {
    return InternalError(w, "logout", done.error());
  }
  // Cleared whichever way the request authenticated, so a browser never
  // keeps a token that no longer works.
  w.Header().Add("Set-Cookie", SessionCookie("", "Max-Age=0", CookieSecure(req)));
  w.WriteHeader(204);
}

void Server::HandleMe(http::Request& req, http::ResponseWriter& w) const {
  const auth::Principal& me = *PrincipalOf(req);
  // Built from the principal that came with the request, without another call to the auth service.
  // The session part holds the id, profile and expiry but not the token.
  WriteJSON(w, 200,
            boost::json::object{{"user", me.user.Public()},
                                {"session",
                                 {{"id", me.session.id},
                                  {"client_profile", me.session.client_profile},
                                  {"expires_at", db::FormatTime(me.session.expires_at)}}}});
}

void Server::HandleSessions(http::Request& req, http::ResponseWriter& w) const {
  Result<std::vector<auth::SessionInfo>> sessions = deps_.auth->ListSessions(*PrincipalOf(req));
  if (!sessions) {
    return InternalError(w, "sessions", sessions.error());
  }
  // Stays an empty array when no session is listed, so the client gets [] rather than null.
  boost::json::array list;
  for (const auth::SessionInfo& session : *sessions) list.push_back(session.ToJSON());
  WriteJSON(w, 200, boost::json::object{{"sessions", std::move(list)}});
}

void Server::HandleSessionRevoke(http::Request& req, http::ResponseWriter& w) const {
  // The principal goes along with the id, since the id comes from the URL and says nothing about
  // who is asking.
  Status revoked = deps_.auth->RevokeSession(*PrincipalOf(req), req.PathValue("id"), ClientOf(req));
  if (!revoked) {
    // Answered as a plain 404 and not logged, while any other failure is logged and becomes a 500.
    if (revoked.error().Is(auth::ErrSessionInvalid)) return WriteProblem(w, 404, "not_found", "No such session.");
    return InternalError(w, "session revoke", revoked.error());
  }
  w.WriteHeader(204);
}

void Server::HandlePasswordChange(http::Request& req, http::ResponseWriter& w) const {
  PasswordChangeRequest body;
  if (!DecodeJSON(w, req, body)) return;
  Status changed =
      deps_.auth->ChangePassword(*PrincipalOf(req), body.current_password, body.new_password, ClientOf(req));
  if (!changed) {
    const Error& error = changed.error();
    // A 403 rather than the 401 of HandleLogin: the caller is already signed in, and only the
    // proof of the current password failed.
    if (error.Is(auth::ErrInvalidCredentials)) {
      return WriteProblem(w, 403, "step_up_failed", "The current password is incorrect.");
    }
    // The error's own message reaches the client, so its wording has to suit the user.
    if (error.Is(auth::ErrWeakPassword)) return WriteProblem(w, 400, "weak_password", error.Message());
    return InternalError(w, "password change", error);
  }
  w.WriteHeader(204);
}

void Server::HandleAdminSummary(http::Request&, http::ResponseWriter& w) const {
  db::Pool& pool = *deps_.db;
  // Taken once, so the failed-login window and the active-session test measure from the same
  // moment. The counts are still separate queries, and a sign-in between them can show in one
  // figure and not in another.
  const db::Instant now(system_clock::now());
  // Only "failure" rows: unknown logins and wrong passwords, not refusals.
  const int64_t failed = Count(pool,
                               "SELECT COUNT(*) FROM audit_events WHERE action = 'auth.login' AND result = 'failure' "
                               "AND ts > ?",
                               now - std::chrono::hours(24));
  WriteJSON(w, 200,
            boost::json::object{
                {"version", deps_.version},
                {"users", Count(pool, "SELECT COUNT(*) FROM users")},
                {"active_sessions",
                 Count(pool, "SELECT COUNT(*) FROM sessions WHERE revoked_at IS NULL AND expires_at > ?", now)},
                {"failed_logins_24h", failed},
                {"product_name", deps_.config.branding.product_name},
                {"passkeys_available", passkeys_.load()}});
}

// Reads the ids oldest account first, then loads the users one by one. For 50 users that is one id
// query, 50 GetByID calls and a usage lookup for each user that loads, so the cost grows with the
// list.
void Server::HandleAdminUsers(http::Request&, http::ResponseWriter& w) const {
  db::Pool& pool = *deps_.db;
  Result<std::vector<db::Row>> ids = pool.QueryAll("SELECT id FROM users ORDER BY created_at");
  if (!ids) {
    return InternalError(w, "files", ids.error());
  }
  boost::json::array list;
  for (const db::Row& row : *ids) {
    // A user that cannot be loaded is left out rather than failing the list.
    if (Result<users::User> user = users::GetByID(pool, row.Text(0))) list.push_back(AdminUserView(*deps_.files, *user));
  }
  WriteJSON(w, 200, boost::json::object{{"users", std::move(list)}});
}

// Settles the role, refuses "support" before anything is created, then passes the new account's
// fields to the auth service along with who asked and from where.
void Server::HandleAdminUserCreate(http::Request& req, http::ResponseWriter& w) const {
  CreateUserRequest body;
  if (!DecodeJSON(w, req, body)) return;
  const std::string role = body.role.empty() ? "user" : body.role;
  // RequireAdmin let in only the owner and holders of "admin", who may both
  // assign "admin"; nobody assigns "support" here.
  if (role == "support") return WriteProblem(w, 403, "forbidden", "You cannot assign that role.");

  const auth::Client client = ClientOf(req);
  // actor_id is the signed-in administrator, not the account being created.
  Result<auth::CreatedUser> created = deps_.auth->CreateUser({.username = body.username,
                                                              .email = body.email,
                                                              .display_name = body.display_name,
                                                              .password = body.password,
                                                              .role = role,
                                                              .actor_id = PrincipalOf(req)->user.id,
                                                              .ip = client.ip,
                                                              .user_agent = client.user_agent});
  if (!created) {
    const Error& error = created.error();
    if (error.Is(users::ErrTaken)) return WriteProblem(w, 409, "conflict", "That username or email is already in use.");
    if (error.Is(auth::ErrWeakPassword)) return WriteProblem(w, 400, "weak_password", error.Message());
    // These also send the error's own message, where HandleLogin answers ErrInvalidInput with a
    // fixed sentence.
    if (error.Is(auth::ErrInvalidInput) || error.Is(users::ErrNotUTF8)) {
      return WriteProblem(w, 400, "bad_request", error.Message());
    }
    return InternalError(w, "files", error);
  }
  boost::json::object answer{{"user", created->user.Public()}};
  // The key is left out when there is no temporary password, so a client should test for its
  // presence rather than for an empty string.
  if (!created->temporary_password.empty()) answer["temporary_password"] = created->temporary_password;
  WriteJSON(w, 201, answer);
}

}  // namespace tallowmere::httpapi
