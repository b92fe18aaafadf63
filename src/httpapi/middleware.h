// The global middleware every request passes, outermost first: RequestID,
// RecoverPanics, MaxBytesForAPI, SecurityHeaders, CsrfProtect.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "log/log.h"

namespace tallowmere::httpapi {

// The largest body of a request outside the upload routes.
inline constexpr int64_t kMaxAPIBodyBytes = 65'536;
// An upload may take any time as long as bytes keep arriving this often.
inline constexpr std::chrono::seconds kUploadBodyIdle{60};

// The request's id (16 characters), or "" before RequestID ran.
std::string_view RequestIdOf(const http::Request& req);

// Gives each request a fresh id in "X-Request-Id" and in the request.
http::Handler RequestID(http::Handler next);

// A handler that throws is logged as "panic" and answered 500 when its
// answer has not begun; a begun answer is cut off so the client cannot take
// it as complete. The process keeps serving either way.
http::Handler RecoverPanics(http::Handler next, log::Logger logger);

// Caps every body at kMaxAPIBodyBytes except those of the upload routes,
// which apply their own limits and keep their connection while bytes flow.
http::Handler MaxBytesForAPI(http::Handler next);

http::Handler SecurityHeaders(http::Handler next);

// Unsafe methods that carry a session, setup or share-link cookie must come
// from the server's own origin; 403 "cross_site_request" otherwise.
http::Handler CsrfProtect(http::Handler next);

// Names the client for the budgets of requests that hold a thread for a
// slow client; false, with a 503 answered, when it has its share in use.
bool ChargeClient(http::Request& req, http::ResponseWriter& w, const http::ClientKey& client);

bool SameOrigin(const http::Request& req);
bool HasLinkCookie(const http::Request& req);
bool HasSetupCookie(const http::Request& req);

}  // namespace tallowmere::httpapi
