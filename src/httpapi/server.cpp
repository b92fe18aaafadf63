/*
 * Builds the server and puts the global middleware around its route table. New parses the trusted
 * proxies, constructs the server and registers the routes, and gives a server only when all of
 * that worked. A request then passes the chain, the router and its route's own middleware, where
 * the limiters may answer 429.
 */
#include "httpapi/server.h"

#include <chrono>
#include <unistd.h>

#include "httpapi/file_requests.h"
#include "httpapi/json.h"
#include "httpapi/middleware.h"

namespace tallowmere::httpapi {

namespace {

constexpr int64_t kPublicRequestsPerMinute = 600;
// A viewer session's: an album's pages of thumbnails, loaded twice.
constexpr int64_t kViewerRequestsPerMinute = 3000;
// Shared by all three limiters; the Retry-After of 60 seconds and the texts of the 429 answers
// follow from it.
constexpr std::chrono::minutes kWindow{1};

log::Logger ProcessLogger() {
  static FdWriter standard_error(STDERR_FILENO);
  return log::New(standard_error, "info", "json");
}

// Afterwards the logger is always set, which Handler relies on when it dereferences it.
Deps WithLogger(Deps deps) {
  if (!deps.logger) deps.logger = ProcessLogger();
  return deps;
}

void Answer429(http::ResponseWriter& w, std::string_view detail) {
  w.Header().Set("Retry-After", "60");
  WriteProblem(w, 429, "rate_limited", detail);
}

}  // namespace

Result<std::unique_ptr<Server>> New(Deps deps) {
  std::vector<IPPrefix> proxies;
  // Has to come before deps is moved into the server below.
  for (const std::string& entry : deps.config.security.trusted_proxies) proxies.push_back(TRY(ParsePrefix(entry)));
  std::unique_ptr<Server> server(new Server(std::move(deps)));
  server->proxies_ = std::move(proxies);
  TRY(server->Routes());
  return server;
}

// The limiters read deps_, so it must stay declared before them in the class; passkeys_ reads deps
// before the move.
Server::Server(Deps deps)
    : passkeys_(deps.passkeys_enabled),
      deps_(WithLogger(std::move(deps))),
      limiter_(deps_.config.security.login_rate_per_minute, kWindow),
      public_limiter_(kPublicRequestsPerMinute, kWindow),
      viewer_limiter_(kViewerRequestsPerMinute, kWindow) {}

// The outermost layer stands first: the request id is there before anything else runs. The handler
// keeps a pointer to the server, which must outlive it.
http::Handler Server::Handler() const {
  http::Handler router = [this](http::Request& req, http::ResponseWriter& w) { mux_.Serve(req, w); };
  return RequestID(RecoverPanics(MaxBytesForAPI(SecurityHeaders(CsrfProtect(std::move(router)))), *deps_.logger));
}

http::Handler Server::RateLimited(http::Handler next) {
  return [this, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    if (!limiter_.Allow(ClientIP(req))) return Answer429(w, "Too many attempts. Try again in a minute.");
    next(req, w);
  };
}

http::Handler Server::PublicLimited(http::Handler next) {
  return [this, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    if (!public_limiter_.Allow(ClientIP(req))) return Answer429(w, "Too many requests. Try again in a minute.");
    next(req, w);
  };
}

// Visitors with a session each have their own 3000 requests a minute, even behind one address;
// those without share the address's 600.
bool Server::VisitorAllowed(const http::Request& req, http::ResponseWriter& w, const LinkContext* context) {
  const bool allowed = context && context->session ? viewer_limiter_.Allow(context->session->id)
                                                   : public_limiter_.Allow(ClientIP(req));
  if (!allowed) Answer429(w, "Too many requests. Try again in a minute.");
  return allowed;
}

}  // namespace tallowmere::httpapi
