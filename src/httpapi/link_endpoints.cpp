// Share links for the signed-in: creating, listing, reading, changing and
// revoking links, a link's access history, and the administrator's list of
// every link. The link error table and the share URL serve the public link
// routes too.
#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include <array>
#include <optional>
#include <string>

#include "authz/capability.h"
#include "files/files.h"
#include "http/blocking.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/file_requests.h"
#include "httpapi/json.h"
#include "httpapi/server.h"
#include "links/links.h"

namespace tallowmere::httpapi {

// Body of a create request. A key left out keeps the default here, and that default goes on to the
// links service like a value sent by the client. The expiry is taken as text so that a malformed
// date gets a message of its own instead of DecodeJSON's general one.
struct CreateLinkRequest {
  std::string capabilities;
  std::string label;
  std::string password;
  bool require_login = false;
  std::string recipient_email;
  std::string expires_at;
  int64_t max_uses = 0;
  int64_t max_downloads = 0;
  bool notify = false;
};
// This list decides which keys are accepted: a field added to the struct but not here would have
// its key refused as unknown.
BOOST_DESCRIBE_STRUCT(CreateLinkRequest, (),
                      (capabilities, label, password, require_login, recipient_email, expires_at, max_uses,
                       max_downloads, notify))

// Absent and null keys leave their field as it is.
struct UpdateLinkRequest {
  // The optionals separate a key left out from one set to an empty value: {"label":""} asks for an
  // empty label and {"max_uses":0} for zero, while {} asks for nothing. There is no
  // recipient_email, so a change request that names it is answered with 400.
  std::optional<std::string> capabilities;
  std::optional<std::string> label;
  std::optional<std::string> password;
  std::optional<bool> require_login;
  std::optional<std::string> expires_at;
  std::optional<int64_t> max_uses;
  std::optional<int64_t> max_downloads;
  std::optional<bool> notify;
};
BOOST_DESCRIBE_STRUCT(UpdateLinkRequest, (),
                      (capabilities, label, password, require_login, expires_at, max_uses, max_downloads, notify))

namespace {

constexpr std::string_view kUnavailable =
    "This link is not available. It may have expired, been revoked, or never existed.";
constexpr std::string_view kNotRFC3339 = "expires_at must be an RFC 3339 timestamp.";

// The first five rows share status, code and text, so a caller cannot tell an expired or revoked
// link from one that never existed. The array size has to follow the rows: one too many does not
// compile, and one too few leaves an empty row at the end.
const std::array<ErrorRow, 16> kLinkErrors{{
    {&links::ErrNotFound, 404, "link_unavailable", kUnavailable},
    {&links::ErrExpired, 404, "link_unavailable", kUnavailable},
    {&links::ErrRevoked, 404, "link_unavailable", kUnavailable},
    {&links::ErrUseLimitReached, 404, "link_unavailable", kUnavailable},
    {&files::ErrDenied, 404, "link_unavailable", kUnavailable},
    {&links::ErrDownloadLimitReached, 403, "download_limit", "This link has reached its download limit."},
    {&links::ErrPasswordRequired, 401, "password_required", "This link needs a password."},
    {&links::ErrWrongPassword, 401, "wrong_password", "That password is not correct."},
    {&links::ErrTooManyAttempts, 429, "too_many_attempts", "Too many password attempts. Try again in 15 minutes."},
    {&links::ErrBusy, 429, "busy", "Too many passwords are being checked right now. Try again in a moment."},
    {&links::ErrSignInRequired, 401, "sign_in_required", "Sign in to open this link."},
    {&links::ErrWrongRecipient, 403, "wrong_recipient", "This link was sent to a different person."},
    {&links::ErrCannotGrantMore, 400, "link_too_wide", ""},
    {&links::ErrNotAllowedByPolicy, 403, "policy", ""},
    {&links::ErrInvalidInput, 400, "bad_request", ""},
    {&links::ErrViewerSessionInvalid, 401, "link_session", "Open the link again."},
}};

// Non-empty text that is not RFC 3339 gives nothing; empty text the zero
// instant, which means no expiry.
std::optional<db::Instant> Expiry(std::string_view text) {
  if (text.empty()) return db::Instant();
  const db::Instant parsed = db::ParseTime(text);
  // ParseTime's zero instant is turned into nothing here, because passed on it would read as no
  // expiry: a mistyped date would give a link that never ends. So "" gives the zero instant and
  // "tomorrow" gives nothing.
  if (parsed.IsZero()) return std::nullopt;
  return parsed;
}

}  // namespace

// Registers the routes one by one and stops at the first that fails, handing its error back; the
// public link routes come last.
Status Server::LinkRoutes() {
  auto mine = [this](Endpoint endpoint) { return Authenticated(Bind(endpoint)); };
  // Creating and changing a link may hash its password.
  auto write = [&](Endpoint endpoint) { return http::Blocking(mine(endpoint)); };
  TRY(mux_.Handle("POST /api/v1/nodes/{id}/links", write(&Server::HandleLinkCreate)));
  TRY(mux_.Handle("GET /api/v1/nodes/{id}/links", mine(&Server::HandleLinksForNode)));
  TRY(mux_.Handle("GET /api/v1/links", mine(&Server::HandleLinksMine)));
  TRY(mux_.Handle("GET /api/v1/links/{id}", mine(&Server::HandleLinkGet)));
  TRY(mux_.Handle("PATCH /api/v1/links/{id}", write(&Server::HandleLinkUpdate)));
  TRY(mux_.Handle("DELETE /api/v1/links/{id}", write(&Server::HandleLinkRevoke)));
  TRY(mux_.Handle("GET /api/v1/links/{id}/access", mine(&Server::HandleLinkHistory)));
  // RequireAdmin sits inside Authenticated, so the administrator check runs on a request whose
  // sign-in was already checked.
  TRY(mux_.Handle("GET /api/v1/admin/links", Authenticated(RequireAdmin(Bind(&Server::HandleAdminLinks)))));
  return PublicLinkRoutes();
}

// Answers with the row of kLinkErrors that fits the error, or leaves it to FileError when none
// does. Retry-After has to be set before either writes the answer. Its 900 seconds are the 15
// minutes named in the table's text, so the two must change together.
void Server::LinkError(http::ResponseWriter& w, const Error& error) const {
  if (error.Is(links::ErrTooManyAttempts)) w.Header().Set("Retry-After", "900");
  if (error.Is(links::ErrBusy)) w.Header().Set("Retry-After", "1");
  if (!WriteErrorRow(w, kLinkErrors, error)) FileError(w, error);
}

// A token abc gives the public base followed by /s/abc. The base is worked out from the request,
// which is why the request is handed down through Decorate and ListLinks.
std::string Server::LinkURL(const http::Request& req, std::string_view token) const {
  return PublicBase(req) + "/s/" + std::string(token);
}

boost::json::object Server::Decorate(const http::Request& req, const links::Link& link) const {
  // as_object throws for any other kind of value, so links::Link must keep converting to a JSON
  // object.
  boost::json::object view = boost::json::value_from(link).as_object();
  // Without a token there is no address to show, so the key is left out rather than sent as a URL
  // that ends at /s/.
  if (!link.token.empty()) view["url"] = LinkURL(req, link.token);
  return view;
}

// Takes the whole Result, so the handlers can pass a service call straight in and a failure is
// answered in one place. No links found is a success with an empty array.
void Server::ListLinks(http::ResponseWriter& w, const http::Request& req,
                       const Result<std::vector<links::Link>>& found) const {
  if (!found) return LinkError(w, found.error());
  boost::json::array list;
  for (const links::Link& link : *found) list.push_back(Decorate(req, link));
  WriteJSON(w, 200, boost::json::object{{"links", std::move(list)}});
}

// Checks what it can by itself first: the body's shape, the capabilities and the expiry each end
// in a 400 before the subject is looked up or the service called. Each early return leaves an
// answer already written, so nothing may be written after it.
void Server::HandleLinkCreate(http::Request& req, http::ResponseWriter& w) const {
  CreateLinkRequest body;
  if (!DecodeJSON(w, req, body)) return;
  Result<authz::Capability> capabilities = authz::Parse(body.capabilities);
  if (!capabilities) return WriteProblem(w, 400, "bad_request", capabilities.error().Message());
  const std::optional<db::Instant> expires = Expiry(body.expires_at);
  if (!expires) return WriteProblem(w, 400, "bad_request", kNotRFC3339);
  // When this gives nothing, the answer has been written already; the other handlers rely on that
  // too.
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  const auth::Client client = ClientOf(req);
  // The designated initializers must keep the declaration order of the service's input struct, or
  // this does not compile. The expiry is the zero instant when the client sent none.
  Result<links::Link> link = deps_.links->Create(client.ip, client.user_agent,
                                                 {.subject = std::move(*subject),
                                                  .node_id = std::string(req.PathValue("id")),
                                                  .capabilities = *capabilities,
                                                  .label = body.label,
                                                  .password = body.password,
                                                  .require_login = body.require_login,
                                                  .recipient_email = body.recipient_email,
                                                  .expires_at = *expires,
                                                  .max_uses = body.max_uses,
                                                  .max_downloads = body.max_downloads,
                                                  .notify = body.notify});
  if (!link) return LinkError(w, link.error());
  WriteJSON(w, 201, Decorate(req, *link));
}

void Server::HandleLinkUpdate(http::Request& req, http::ResponseWriter& w) const {
  UpdateLinkRequest body;
  if (!DecodeJSON(w, req, body)) return;
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  // These fields are passed on as they came, unset ones included. Capabilities and expiry need
  // parsing, so they stay unset here and are filled below only if the client sent them.
  links::UpdateInput in{.subject = std::move(*subject),
                        .label = body.label,
                        .password = body.password,
                        .max_uses = body.max_uses,
                        .max_downloads = body.max_downloads,
                        .require_login = body.require_login,
                        .notify = body.notify};
  if (body.capabilities) {
    Result<authz::Capability> capabilities = authz::Parse(*body.capabilities);
    if (!capabilities) return WriteProblem(w, 400, "bad_request", capabilities.error().Message());
    in.capabilities = *capabilities;
  }
  if (body.expires_at) {
    // Three outcomes: a key left out skips this block, "" sets the zero instant and so removes the
    // expiry, and a malformed date gives nothing. The last must be refused here, since the service
    // would see the same unset field as for a key left out.
    in.expires_at = Expiry(*body.expires_at);
    if (!in.expires_at) return WriteProblem(w, 400, "bad_request", kNotRFC3339);
  }
  const auth::Client client = ClientOf(req);
  Result<links::Link> link = deps_.links->Update(req.PathValue("id"), client.ip, client.user_agent, std::move(in));
  if (!link) return LinkError(w, link.error());
  WriteJSON(w, 200, Decorate(req, *link));
}

void Server::HandleLinksForNode(http::Request& req, http::ResponseWriter& w) const {
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  // The handler makes no access decision of its own; the subject goes to the service along with
  // the node's id.
  ListLinks(w, req, deps_.links->ListForNode(req.PathValue("id"), *subject));
}

void Server::HandleLinksMine(http::Request& req, http::ResponseWriter& w) const {
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  ListLinks(w, req, deps_.links->ListMine(*subject));
}

void Server::HandleLinkGet(http::Request& req, http::ResponseWriter& w) const {
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  // A refusal comes back as an error and goes through LinkError, so a link that is not found gets
  // the same 404 here as on the other routes.
  Result<links::Link> link = deps_.links->GetForOwner(req.PathValue("id"), *subject);
  if (!link) return LinkError(w, link.error());
  WriteJSON(w, 200, Decorate(req, *link));
}

void Server::HandleLinkRevoke(http::Request& req, http::ResponseWriter& w) const {
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  const auth::Client client = ClientOf(req);
  // Like Create and Update, this passes the client's address and user agent along; the reading
  // calls do not. Success carries no value, hence 204 with no body.
  Status revoked = deps_.links->Revoke(req.PathValue("id"), client.ip, client.user_agent, *subject);
  if (!revoked) return LinkError(w, revoked.error());
  w.WriteHeader(204);
}

void Server::HandleLinkHistory(http::Request& req, http::ResponseWriter& w) const {
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  Result<std::vector<links::Access>> rows =
      deps_.links->History(req.PathValue("id"), IntegerQuery<int>(req, "limit"), *subject);
  if (!rows) return LinkError(w, rows.error());
  WriteJSON(w, 200, boost::json::object{{"access", boost::json::value_from(*rows)}});
}

// Builds its list itself instead of using ListLinks, because each entry also gets failed_attempts.
// That costs one FailedAttempts call per link, so the work grows with the number of links found.
void Server::HandleAdminLinks(http::Request& req, http::ResponseWriter& w) const {
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  // A missing state is passed as empty text, and any other text goes to the service unchecked; an
  // error from there is answered through LinkError.
  Result<std::vector<links::Link>> found = deps_.links->ListAll(req.Query("state").value_or(""), *subject);
  if (!found) return LinkError(w, found.error());
  boost::json::array list;
  for (const links::Link& link : *found) {
    boost::json::object view = Decorate(req, link);
    view["failed_attempts"] = deps_.links->FailedAttempts(link.id);
    list.push_back(std::move(view));
  }
  WriteJSON(w, 200, boost::json::object{{"links", std::move(list)}});
}

}  // namespace tallowmere::httpapi
