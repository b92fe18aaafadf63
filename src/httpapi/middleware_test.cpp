/*
 * Runs each middleware on its own around a small handler and looks at what comes back. For the
 * body cap the handler answers with the number of bytes it read, so an uncapped body shows as its
 * full length and a capped one as 413; the other tests look at the headers and the stored id.
 */
#include "httpapi/middleware.h"

#include <gtest/gtest.h>

#include "httpapi/test_exchange.h"

namespace tallowmere::httpapi {
namespace {

using testing::Call;
using testing::CountBody;
using testing::Received;

TEST(MaxBytesForAPI, CapsEveryBodyButTheUploadRoutes) {
  const std::string big(3 << 20, 'u');
  // True marks a route left uncapped. The false ones are near misses: another method, a missing or
  // empty segment, one segment too many. The body of 3 << 20 = 3,145,728 bytes is 48 times the
  // cap, so a capped route must refuse it.
  const std::vector<std::pair<Call, bool>> cases = {
      {Call("PUT", "/api/v1/uploads/simple"), true},
      {Call("PUT", "/api/v1/uploads/0b6e/chunks/3"), true},
      {Call("PUT", "/api/v1/public/links/tok123/upload"), true},
      {Call("POST", "/api/v1/uploads/simple"), false},
      {Call("PUT", "/api/v1/uploads"), false},
      {Call("POST", "/api/v1/public/links/tok123/upload"), false},
      {Call("PUT", "/api/v1/public/links/tok/123/upload"), false},
      {Call("PUT", "/api/v1/public/links//upload"), false},
      {Call("PUT", "/api/v1/public/links/tok123/upload/more"), false},
      {Call("PUT", "/api/v1/media/x/position"), false},
      {Call("POST", "/"), false},
  };
  http::Handler handler = MaxBytesForAPI(CountBody);
  for (auto [call, unlimited] : cases) {
    call.body = big;
    Received r = testing::Serve(handler, call);
    if (unlimited) {
      EXPECT_EQ(r.body, std::to_string(big.size())) << call.method << " " << call.target;
    } else {
      EXPECT_EQ(r.status, 413) << call.method << " " << call.target;
    }
  }
}

TEST(MaxBytesForAPI, AllowsExactlyTheCap) {
  http::Handler handler = MaxBytesForAPI(CountBody);
  // 65,536 bytes pass and 65,537 do not: the cap itself is still allowed.
  Received r = testing::Serve(handler, Call("POST", "/api/v1/auth/login").Body(std::string(kMaxAPIBodyBytes, 'x')));
  EXPECT_EQ(r.body, std::to_string(kMaxAPIBodyBytes));
  r = testing::Serve(handler, Call("POST", "/api/v1/auth/login").Body(std::string(kMaxAPIBodyBytes + 1, 'x')));
  EXPECT_EQ(r.status, 413);
}

TEST(SecurityHeaders, AHandlerMayReplaceThem) {
  http::Handler handler = SecurityHeaders([](http::Request&, http::ResponseWriter& w) {
    w.Header().Set("Cache-Control", "private, max-age=60");
    w.Header().Set("Cross-Origin-Resource-Policy", "cross-origin");
    w.WriteHeader(200);
  });
  Received r = testing::Serve(handler, Call("GET", "/api/v1/content/x"));
  EXPECT_EQ(r.headers.Get("Cache-Control"), "private, max-age=60");
  // One value, so the handler's Set replaced the default instead of adding a second header line.
  EXPECT_EQ(r.headers.Values("Cache-Control").size(), 1u);
  EXPECT_EQ(r.headers.Get("Cross-Origin-Resource-Policy"), "cross-origin");
  EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY");
}

TEST(RequestID, StoresTheIdItSends) {
  std::string seen;
  http::Handler handler = RequestID([&](http::Request& req, http::ResponseWriter&) { seen = RequestIdOf(req); });
  Received r = testing::Serve(handler, Call());
  EXPECT_EQ(seen.size(), 16u);
  EXPECT_EQ(r.headers.Get("X-Request-Id"), seen);
}

}  // namespace
}  // namespace tallowmere::httpapi
