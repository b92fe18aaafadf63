/*
 * Wraps HTTP handlers in shared behaviour: each wrapper takes the next handler and returns one
 * that acts before or around it. The request id travels inside the request, from where the panic
 * log picks it up. Response headers are set before the next handler runs, so a handler can replace
 * them with its own. The cross-site check calls the next handler or answers 403 itself, and it
 * rests on the same cookie tests as SameOrigin.
 */
#include "httpapi/middleware.h"

#include <exception>
#include <string>

#include "httpapi/json.h"
#include "ids/encoding.h"
#include "ids/ids.h"

namespace tallowmere::httpapi {

namespace {

const http::Key<std::string> kRequestId{"request id"};

struct HeaderValue {
  std::string_view name;
  std::string_view value;
};

constexpr HeaderValue kSecurityHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
     "media-src 'self' blob:; connect-src 'self'; font-src 'self'; object-src 'none'; frame-ancestors 'none'; "
     "base-uri 'self'; form-action 'self'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
    {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
};

// The simple upload, chunk uploads and the share-link upload.
bool IsUploadRoute(const http::Request& req) {
  if (req.Method() != "PUT") return false;
  std::string_view path = req.Path();
  if (path.starts_with("/api/v1/uploads/")) return true;
  constexpr std::string_view kLinks = "/api/v1/public/links/";
  if (!path.starts_with(kLinks)) return false;
  // "abc/upload" has its slash at 3 and the rest is "/upload", so it matches. "/upload" has an
  // empty first part and "abc/x/upload" has a longer rest, so neither does.
  path.remove_prefix(kLinks.size());
  const size_t slash = path.find('/');
  return slash != 0 && slash != std::string_view::npos && path.substr(slash) == "/upload";
}

// Takes a plain function pointer, so a lambda passed here must not capture anything.
bool HasCookie(const http::Request& req, bool (*matches)(std::string_view name)) {
  for (const http::Cookie& cookie : req.Cookies()) {
    if (matches(cookie.name)) return true;
  }
  return false;
}

bool HasSessionCookie(const http::Request& req) {
  return HasCookie(req, [](std::string_view name) { return name == "tm_session"; });
}

// The cookies that stand for a signed-in or admitted browser.
bool HasCredentialCookie(const http::Request& req) {
  return HasSessionCookie(req) || HasLinkCookie(req) || HasSetupCookie(req);
}

// Neither a browser's cookies nor anything but a bearer token.
bool BearerOnly(const http::Request& req) {
  // One credential cookie is enough to make this false, even beside an Authorization header.
  return !req.Header().Get("Authorization").empty() && !HasCredentialCookie(req);
}

// 12 random bytes in base64url. The secure source is asked once per 64 ids:
// one call per request cost more than the rest of a small answer.
std::string NewRequestId() {
  constexpr size_t kIdBytes = 12, kBatch = 64;
  thread_local std::string pool;
  thread_local size_t used = 0;
  // Both start empty, so a thread's first call fills the pool with 12 * 64 = 768 bytes. The offset
  // then runs from 0 to 756, and at 768 the pool is filled again. Being thread_local, it needs no
  // lock and no two threads share bytes.
  if (used == pool.size()) {
    pool = ids::RandomBytes(kIdBytes * kBatch);
    used = 0;
  }
  std::string id = ids::Base64Url(std::string_view(pool).substr(used, kIdBytes));
  used += kIdBytes;
  return id;
}

// Call this only inside a catch block: rethrowing with no current exception ends the program.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// Empty when no id was set. The view points into the request, so it must not outlive it.
std::string_view RequestIdOf(const http::Request& req) {
  const std::string* id = req.Get(kRequestId);
  return id ? std::string_view(*id) : std::string_view();
}

http::Handler RequestID(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    std::string id = NewRequestId();
    // The header is set first because the next line moves the id away.
    w.Header().Set("X-Request-Id", id);
    req.Set(kRequestId, std::move(id));
    next(req, w);
  };
}

http::Handler RecoverPanics(http::Handler next, log::Logger logger) {
  return [next = std::move(next), logger = std::move(logger)](http::Request& req, http::ResponseWriter& w) {
    try {
      next(req, w);
    } catch (...) {
      logger.Error("panic", {{"err", CurrentExceptionText()}, {"path", req.Path()}, {"request_id", RequestIdOf(req)}});
      if (w.HeaderWritten()) throw;  // the transport aborts what was begun
      // Nothing has been sent yet, so a whole 500 can still go out. The exception's text stays in
      // the log.
      WriteProblem(w, 500, "internal_error", "Something went wrong. Please try again.");
    }
  };
}

http::Handler MaxBytesForAPI(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    // Uploads may be large and slow, so they get an idle timeout here and no size limit; other
    // requests get the size limit.
    if (IsUploadRoute(req)) {
      req.UseBodyIdleTimeout(kUploadBodyIdle);
    } else {
      req.LimitBody(kMaxAPIBodyBytes);
    }
    next(req, w);
  };
}

http::Handler SecurityHeaders(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    http::Headers& h = w.Header();
    for (const HeaderValue& header : kSecurityHeaders) h.SetFixed(header.name, header.value);
    // Browsers ignore this header over plain HTTP, so it is sent only with TLS.
    if (req.Tls()) h.SetFixed("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    if (req.Path().starts_with("/api/")) h.SetFixed("Cache-Control", "no-store");
    next(req, w);
  };
}

http::Handler CsrfProtect(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    const std::string& method = req.Method();
    // These methods pass unchecked, so their handlers must not change anything.
    const bool safe = method == "GET" || method == "HEAD" || method == "OPTIONS";
    if (safe || BearerOnly(req) || SameOrigin(req)) {
      next(req, w);
      return;
    }
    WriteProblem(w, 403, "cross_site_request", "Cross-site requests are not allowed.");
  };
}

// On false the 503 has already been written, and the caller must return without writing more.
bool ChargeClient(http::Request& req, http::ResponseWriter& w, const http::ClientKey& client) {
  if (req.ChargeTo(client)) return true;
  w.Header().Set("Retry-After", std::to_string(http::kRetryAfterSeconds));
  WriteProblem(w, 503, "unavailable", "Too many transfers of yours are waiting. Try again in a moment.");
  return false;
}

bool SameOrigin(const http::Request& req) {
  const std::string_view site = req.Header().Get("Sec-Fetch-Site");
  // Sec-Fetch-Site decides when it holds a known value. Otherwise Origin is compared with the
  // host, and without either the cookies decide.
  if (site == "same-origin" || site == "none") return true;
  if (site == "same-site" || site == "cross-site") return false;
  std::string_view origin = req.Header().Get("Origin");
  if (!origin.empty()) {
    for (std::string_view scheme : {"https://", "http://"}) {
      if (origin.starts_with(scheme)) {
        origin.remove_prefix(scheme.size());
        break;
      }
    }
    return http::EqualFold(origin, req.Host());
  }
  // With neither header, a request passes only if it carries no cookie that a foreign page could
  // make use of.
  return !HasCredentialCookie(req);
}

bool HasLinkCookie(const http::Request& req) {
  return HasCookie(req, [](std::string_view name) { return name.starts_with("tml_"); });
}

bool HasSetupCookie(const http::Request& req) {
  return HasCookie(req, [](std::string_view name) { return name == "tm_setup"; });
}

}  // namespace tallowmere::httpapi
