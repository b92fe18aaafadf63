// The routes a link's visitors reach without an account: the landing, the
// unlock, browsing, downloads and uploads inside the shared item, and the
// native app's exchange of a handoff code. Past LinkAuth the request's
// subject is the link, so the file handlers serve visitors unchanged.
#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include <chrono>

#include "auth/service.h"
#include "blobs/blobs.h"
#include "files/files.h"
#include "http/blocking.h"
#include "http/response.h"
#include "http/serve_content.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/file_requests.h"
#include "httpapi/json.h"
#include "httpapi/middleware.h"
#include "httpapi/server.h"
#include "links/links.h"

namespace tallowmere::httpapi {

struct UnlockRequest {
  std::string password;
};
BOOST_DESCRIBE_STRUCT(UnlockRequest, (), (password))

struct HandoffRequest {
  // The value HandleLinkInfo hands out as handoff_code.
  std::string code;
};
BOOST_DESCRIBE_STRUCT(HandoffRequest, (), (code))

namespace {

// Each link has its own cookie, so one browser can hold several links open.
std::string LinkCookieName(const links::Link& link) { return "tml_" + link.id.substr(0, 8); }

// Usable only behind LinkAuth, which sets the context; without it there is nothing to dereference.
// The reference points to the request's own context and must not outlive the request.
const LinkContext& ContextOf(const http::Request& req) { return *LinkFromContext(req); }

// On routes that ask for no session the two ids stay empty, and the visitor is known by address
// and user agent alone.
links::Visitor VisitorOf(const LinkContext& context, const auth::Client& client) {
  links::Visitor visitor{.ip = client.ip, .user_agent = client.user_agent};
  if (context.session) {
    visitor.session_id = context.session->id;
    visitor.user_id = context.session->user_id;
  }
  return visitor;
}

}  // namespace

// Registers the routes and stops at the first one the mux rejects, returning its error. In each
// chain LinkAuth has to be outside RequireNotUploadOnly and Subtree, because both read the context
// it sets.
Status Server::PublicLinkRoutes() {
  // Reading a node or a folder stays on the loop, as it does signed in: its
  // history row is written once a minute per session and item, and should
  // that write wait, the watchdog hands the loop on. Content, media, uploads
  // and the unlock write or hash on every request, so they leave the loop.
  auto read = [this](Endpoint endpoint) { return LinkAuth(RequireNotUploadOnly(Subtree(Bind(endpoint))), true); };
  // The same checks as read, but the whole chain, checks included, runs off the loop.
  auto browse = [&](Endpoint endpoint) { return http::Blocking(read(endpoint)); };
  // Asks for no session, since this is the request that may open one.
  TRY(mux_.Handle("GET /api/v1/public/links/{token}",
                  http::Blocking(PublicLimited(LinkAuth(Bind(&Server::HandleLinkInfo), false)))));
  // Also without a session, which a locked link's visitor cannot have yet. This is where passwords
  // are tried, hence the rate limit.
  TRY(mux_.Handle("POST /api/v1/public/links/{token}/unlock",
                  http::Blocking(RateLimited(LinkAuth(Bind(&Server::HandleLinkUnlock), false)))));
  TRY(mux_.Handle("GET /api/v1/public/links/{token}/nodes/{id}", read(&Server::HandleNodeGet)));
  TRY(mux_.Handle("GET /api/v1/public/links/{token}/nodes/{id}/children", read(&Server::HandleLinkChildren)));
  TRY(mux_.Handle("GET /api/v1/public/links/{token}/content/{id}", browse(&Server::HandleLinkContent)));
  // The media handlers answer a visitor with the link's own addresses.
  if (deps_.media) {
    TRY(mux_.Handle("GET /api/v1/public/links/{token}/media/{id}/thumbnail", browse(&Server::HandleThumbnail)));
    TRY(mux_.Handle("GET /api/v1/public/links/{token}/media/{id}/document", browse(&Server::HandleDocument)));
    TRY(mux_.Handle("GET /api/v1/public/links/{token}/media/{id}/playback", browse(&Server::HandlePlayback)));
    TRY(mux_.Handle("GET /api/v1/public/links/{token}/media/{id}/stream", browse(&Server::HandleMediaStream)));
    TRY(mux_.Handle("GET /api/v1/public/links/{token}/media/{id}/subtitles", browse(&Server::HandleSubtitles)));
  }
  // Neither RequireNotUploadOnly nor Subtree applies: uploading is what an upload-only link is
  // for, and the target folder comes in the query, not as {id}. HandleLinkUpload checks the folder
  // itself.
  TRY(mux_.Handle("PUT /api/v1/public/links/{token}/upload",
                  http::Blocking(LinkAuth(Bind(&Server::HandleLinkUpload), true))));
  // No LinkAuth, because the path has no link token; the code in the body is all the caller has.
  TRY(mux_.Handle("POST /api/v1/handoff/exchange",
                  http::Blocking(RateLimited(Bind(&Server::HandleHandoffExchange)))));
  return {};
}

// With session true, next runs only for a visitor whose viewer session is valid and fits the link,
// and may rely on context.session being set. With false, the link alone is resolved. The handler
// keeps this server's address, so the server must outlive it.
http::Handler Server::LinkAuth(http::Handler next, bool session) {
  return [this, next = std::move(next), session](http::Request& req, http::ResponseWriter& w) {
    Result<LinkContext> context = FindLinkContext(req, session);
    // Asked before a failed lookup is answered, with a null context in that case. When it returns
    // false nothing more is written here, so it has to have answered by itself.
    if (session && !VisitorAllowed(req, w, context ? &*context : nullptr)) return;
    if (!context) return LinkError(w, context.error());
    SetLinkContext(req, std::move(*context));
    next(req, w);
  };
}

// Goes from the link to the cookie to the session, because the cookie's name is derived from the
// link. A missing cookie and a session that does not fit give the same error.
Result<LinkContext> Server::FindLinkContext(const http::Request& req, bool session) const {
  LinkContext context{.link = TRY(deps_.links->Resolve(req.PathValue("token"))), .session = std::nullopt};
  if (!session) return context;
  const std::optional<std::string> cookie = req.CookieValue(LinkCookieName(context.link));
  if (!cookie) return Fail(links::ErrViewerSessionInvalid);
  links::ViewerSession viewer = TRY(deps_.links->ValidateSession(context.link, *cookie));
  // ValidateSession knows only the link and the cookie; whether the person now signed in is the
  // right one takes the request as well.
  if (!SessionFits(req, context.link, viewer)) return Fail(links::ErrViewerSessionInvalid);
  context.session = std::move(viewer);
  return context;
}

http::Handler Server::RequireNotUploadOnly(http::Handler next) const {
  return [this, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    const LinkContext& context = ContextOf(req);
    // Visitors of such a link may add files but not look at any. The attempt is recorded, and the
    // answer is "not found", so it does not confirm that the item exists.
    if (!context.link.upload_only) return next(req, w);
    deps_.links->Record(context.link, "denied", req.PathValue("id"), VisitorOf(context, ClientOf(req)),
                        "upload-only link");
    LinkError(w, Error(links::ErrNotFound));
  };
}

http::Handler Server::Subtree(http::Handler next) const {
  return [this, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    const LinkContext& context = ContextOf(req);
    const std::string_view id = req.PathValue("id");
    // The shared item itself is not its own descendant, so it is let through by name. A path
    // without an id has nothing to check.
    if (id.empty() || id == context.link.node_id) return next(req, w);
    Result<bool> below = deps_.files->IsDescendantOf(id, context.link.node_id);
    // A lookup that fails counts as outside: the visitor gets in only on a clear yes.
    if (below && *below) return next(req, w);
    deps_.links->Record(context.link, "denied", id, VisitorOf(context, ClientOf(req)), "outside shared subtree");
    FileError(w, Error(files::ErrDenied));
  };
}

// Finds the account behind the request, apart from the link's cookie. No token, no auth service
// and a rejected token all give nullopt, so the caller decides whether a missing sign-in matters.
std::optional<auth::Principal> Server::OptionalPrincipal(const http::Request& req) const {
  const std::string token = PresentedToken(req);
  if (token.empty() || !deps_.auth) return std::nullopt;
  Result<auth::Principal> principal = deps_.auth->Authenticate(token);
  if (!principal) return std::nullopt;
  return std::move(*principal);
}

bool Server::SessionFits(const http::Request& req, const links::Link& link,
                         const links::ViewerSession& session) const {
  // A sign-in link was opened for one person; the cookie alone must not
  // keep it open for whoever uses the browser next.
  if (!link.require_login) return true;
  const std::optional<auth::Principal> principal = OptionalPrincipal(req);
  // A session opened without a person, as HandleLinkInfo opens them, has an empty user_id. It
  // stops fitting once the link requires a sign-in.
  return principal && !session.user_id.empty() && principal->user.id == session.user_id;
}

void Server::SetLinkCookie(const http::Request& req, http::ResponseWriter& w, const links::Link& link,
                           const links::Opened& opened) const {
  // The cookie gets the session's own expiry, so the browser drops it when the session ends.
  const std::chrono::system_clock::time_point expires{std::chrono::seconds(opened.session.expires_at.UnixSeconds())};
  // Added, not set, so that other cookies on the same reply survive. Secure is sent only when
  // CookieSecure says so, because browsers refuse such a cookie over plain HTTP.
  w.Header().Add("Set-Cookie", fmt::format("{}={}; Path=/; Expires={}; HttpOnly; {}SameSite=Lax", LinkCookieName(link),
                                           opened.token, http::FormatHttpDate(expires),
                                           CookieSecure(req) ? "Secure; " : ""));
}

// Describes the link and, where nothing stands in the way, opens it in the same request. A visitor
// with a fitting session keeps it; a new one gets a session at once if the link needs neither
// password nor sign-in; otherwise the reply says unlocked: false and the unlock route has to
// follow.
void Server::HandleLinkInfo(http::Request& req, http::ResponseWriter& w) const {
  const links::Link& link = ContextOf(req).link;
  boost::json::object info{{"name", link.node_name},
                           {"kind", link.node_kind},
                           {"node_id", link.node_id},
                           {"capabilities", link.capabilities},
                           {"upload_only", link.upload_only},
                           {"needs_password", link.has_password},
                           {"needs_sign_in", link.require_login},
                           {"shared_by", link.created_by_name}};
  // Absent, not empty, for a link that does not expire.
  if (!link.expires_at.empty()) info["expires_at"] = link.expires_at;
  info["product_name"] = deps_.config.branding.product_name;

  // The visitor's session and its cookie, when there is one that fits.
  std::optional<links::Opened> viewer;
  if (const std::optional<std::string> cookie = req.CookieValue(LinkCookieName(link))) {
    Result<links::ViewerSession> session = deps_.links->ValidateSession(link, *cookie);
    // A stale cookie or another person's is no error here; the visitor is just treated as new.
    if (session && SessionFits(req, link, *session)) viewer = links::Opened{std::move(*session), *cookie};
  }
  // The limit holds for new visitors only. Someone with a running session has already been counted
  // and may continue.
  if (!viewer && links::OutOfUses(link)) return LinkError(w, Error(links::ErrUseLimitReached));
  // Open is called with empty password and user here, so a link that asks for either has to wait
  // for HandleLinkUnlock.
  if (!viewer && !link.has_password && !link.require_login) {
    const auth::Client client = ClientOf(req);
    Result<links::Opened> opened = deps_.links->Open(link, "", "", "", client.ip, client.user_agent);
    if (!opened) return LinkError(w, opened.error());
    // Comes before the move below, which empties opened, and before WriteJSON, which sends the
    // headers.
    SetLinkCookie(req, w, link, *opened);
    viewer = std::move(*opened);
  }
  info["unlocked"] = viewer.has_value();
  if (viewer) {
    // If no code can be issued the field is left out and the reply still succeeds: the browser
    // does not need it.
    if (Result<std::string> code = deps_.links->IssueHandoff(link, viewer->session, viewer->token)) {
      info["handoff_code"] = *code;
    }
  }
  WriteJSON(w, 200, info);
}

void Server::HandleLinkUnlock(http::Request& req, http::ResponseWriter& w) const {
  UnlockRequest body;
  if (!DecodeJSON(w, req, body)) return;
  const links::Link& link = ContextOf(req).link;
  std::string user_id, user_email;
  // The account is looked at only when the link demands one. On other links the session is opened
  // without a user, even for a visitor who is signed in.
  if (link.require_login) {
    const std::optional<auth::Principal> principal = OptionalPrincipal(req);
    if (!principal) return LinkError(w, Error(links::ErrSignInRequired));
    user_id = principal->user.id;
    user_email = principal->user.email;
  }
  const auth::Client client = ClientOf(req);
  Result<links::Opened> opened =
      deps_.links->Open(link, body.password, user_id, user_email, client.ip, client.user_agent);
  // A refusal leaves before the cookie is set, so a failed attempt does not replace one the
  // browser already has.
  if (!opened) return LinkError(w, opened.error());
  SetLinkCookie(req, w, link, *opened);
  WriteJSON(w, 200, boost::json::object{{"unlocked", true}, {"node_id", link.node_id}});
}

void Server::HandleLinkChildren(http::Request& req, http::ResponseWriter& w) const {
  const LinkContext& context = ContextOf(req);
  const auth::Client client = ClientOf(req);
  // Recorded before the handler runs, so the history shows the request even if the listing then
  // fails.
  deps_.links->Record(context.link, "list", req.PathValue("id"), VisitorOf(context, client), "");
  HandleNodeChildren(req, w);
}

void Server::HandleLinkContent(http::Request& req, http::ResponseWriter& w) const {
  const LinkContext& context = ContextOf(req);
  const auth::Client client = ClientOf(req);
  const std::string mode = req.Query("mode").value_or("");
  const std::string_view id = req.PathValue("id");
  // Only these two modes are views: inline is recorded as "preview", stream as "stream".
  // Everything else counts as a download, so no mode at all, or a misspelt one such as mode=inlin,
  // uses up the link's allowance and can be refused.
  if (mode == "inline" || mode == "stream") {
    deps_.links->Record(context.link, mode == "stream" ? "stream" : "preview", id, VisitorOf(context, client), "");
  } else if (Status counted = deps_.links->CountDownload(context.link, id, VisitorOf(context, client)); !counted) {
    return LinkError(w, counted.error());
  }
  // Runs after the count, so a download over the limit is refused before any content is sent.
  HandleContent(req, w);
}

void Server::HandleLinkUpload(http::Request& req, http::ResponseWriter& w) const {
  const LinkContext& context = ContextOf(req);
  std::string parent = req.Query("parent").value_or("");
  // Without a parent the upload goes into the shared item itself.
  if (parent.empty()) parent = context.link.node_id;
  const std::string name = req.Query("name").value_or("");
  if (name.empty()) return WriteProblem(w, 400, "bad_request", "name is required.");
  Result<authz::Subject> subject = Subject(req);
  // The parent is whatever the visitor wrote in the query and has not passed Subtree, so this
  // check is what keeps uploads where the link allows them. A subject that cannot be built is
  // refused in the same way.
  if (!subject || !deps_.files->Engine().Check(authz::kUpload, *subject, "node", parent)) {
    return FileError(w, Error(files::ErrDenied));
  }
  // Zero milliseconds means no queueing: a place is free now or the upload is refused. The pass
  // must stay alive until the function returns, since it holds the place while the body is
  // received and stored.
  const std::optional<Gate::Pass> place = link_uploads_.Enter(std::chrono::milliseconds(0));
  if (!place) {
    w.Header().Set("Retry-After", std::to_string(http::kRetryAfterSeconds));
    return WriteProblem(w, 503, "unavailable", "Too many uploads through links are running. Try again in a moment.");
  }
  // The link and its viewer session stand for the visitor in the budgets of
  // slow transfers, as a user and session do for the signed-in.
  if (!ChargeClient(req, w, {ClientIP(req), "link:" + context.link.id, "viewer:" + context.session->id})) return;
  // The body is taken in whole before CreateFile, so an upload that breaks off never becomes a
  // node.
  Result<blobs::Pending> pending = ReceiveWhole(req);
  if (!pending) return FileError(w, pending.error());
  const auth::Client client = ClientOf(req);
  Result<files::Node> node =
      deps_.files->CreateFile(parent, name, *pending, false, *subject, client.ip, client.user_agent);
  if (!node) return FileError(w, node.error());
  deps_.links->Record(context.link, "upload", node->id, VisitorOf(context, client), node->name);
  // This visitor may not browse, so the reply repeats only name and size and keeps back the rest
  // of the node, its id included.
  if (context.link.upload_only) {
    return WriteJSON(w, 201, boost::json::object{{"name", node->name}, {"size", node->size}});
  }
  WriteJSON(w, 201, boost::json::value_from(*node));
}

// Works without a link context or cookie. The code from the landing reply is traded for a token
// and the address built from it.
void Server::HandleHandoffExchange(http::Request& req, http::ResponseWriter& w) const {
  HandoffRequest body;
  if (!DecodeJSON(w, req, body)) return;
  // Unknown, used and expired codes look alike to the caller.
  Result<std::string> token = deps_.links->ExchangeHandoff(body.code);
  if (!token) return LinkError(w, Error(links::ErrNotFound));
  WriteJSON(w, 200, boost::json::object{{"token", *token}, {"url", LinkURL(req, *token)}});
}

}  // namespace tallowmere::httpapi
