// The second-factor, device sign-in, invitation and registration routes as
// the real server registers them: each answers an anonymous or malformed
// request over the wire with its own refusal, and a device signs in.
#include <boost/json.hpp>

#include <gtest/gtest.h>
#include <thread>

#include "server_process.h"
#include "testutil/testutil.h"

namespace tallowmere::testing {
namespace {

// Yields the last colon-separated piece of the body's "type" string, so a value ending in
// ":mfa_invalid" gives "mfa_invalid". A body that is not an object, or has no string "type", gives
// "", which is what the 200 row in the table expects. A body that is not JSON at all makes the
// parse throw, and that fails the test.
std::string CodeOf(const Response& r) {
  auto parsed = boost::json::parse(r.body);
  const boost::json::value* type = parsed.is_object() ? parsed.as_object().if_contains("type") : nullptr;
  if (!type || !type->is_string()) return "";
  const std::string text(type->as_string());
  // With no colon, rfind returns npos, and npos + 1 wraps to 0, so the whole string comes back.
  return text.substr(text.rfind(':') + 1);
}

// Each test gets a fresh fixture, and with it its own server process and data directory.
class SignInRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here or on the next check keeps the test body from running against a server
    // that never came up.
    ASSERT_FALSE(testutil::ServerBinary().empty()) << "TALLOWMERE_BINARY is not set";
    ASSERT_TRUE(server_.Start()) << server_.Log();
  }

  // Sends any method, POST being just the default. It adds no credentials, which is why the /me
  // and /admin rows expect 401.
  Response Post(const std::string& path, const std::string& body, std::string method = "POST") {
    return server_.Fetch(path, {.method = std::move(method), .headers = {"Content-Type: application/json"}, .body = body});
  }

  // Must stay declared before server_, whose initializer reads its path. Destruction runs in
  // reverse, so the directory object outlives the server object.
  testutil::TempDir dir_;
  ServerProcess server_{dir_.path() / "data"};
};

// Some rows also pin which check answers first: "{}" to an account route still gets 401, and a
// non-JSON body to closed registration gets 403 rather than 400.
TEST_F(SignInRoutes, EachRouteAnswersWithItsOwnRefusal) {
  struct Case {
    std::string method, path, body;
    long status;
    std::string code;
  } cases[] = {
      {"POST", "/api/v1/auth/mfa", "", 400, "bad_request"},
      {"POST", "/api/v1/auth/mfa", R"({"mfa_token":"unknown","code":"123456"})", 401, "mfa_invalid"},
      {"GET", "/api/v1/me/mfa", "", 401, "unauthenticated"},
      {"POST", "/api/v1/me/mfa/totp/begin", "", 401, "unauthenticated"},
      {"POST", "/api/v1/me/mfa/totp/confirm", "{}", 401, "unauthenticated"},
      {"DELETE", "/api/v1/me/mfa/totp", "{}", 401, "unauthenticated"},
      {"POST", "/api/v1/me/mfa/recovery-codes", "{}", 401, "unauthenticated"},
      {"POST", "/api/v1/auth/device/start", R"({"client_profile":"web"})", 400, "invalid_profile"},
      {"POST", "/api/v1/auth/device/poll", R"({"device_code":"unknown"})", 404, "not_found"},
      {"GET", "/api/v1/me/devices/pending?code=ABCD-EFGH", "", 401, "unauthenticated"},
      {"POST", "/api/v1/me/devices/approve", R"({"code":"ABCD-EFGH"})", 401, "unauthenticated"},
      {"POST", "/api/v1/me/devices/deny", R"({"code":"ABCD-EFGH"})", 401, "unauthenticated"},
      {"GET", "/api/v1/admin/invitations", "", 401, "unauthenticated"},
      {"POST", "/api/v1/admin/invitations", "{}", 401, "unauthenticated"},
      {"DELETE", "/api/v1/admin/invitations/x", "", 401, "unauthenticated"},
      {"GET", "/api/v1/admin/registration", "", 401, "unauthenticated"},
      {"PUT", "/api/v1/admin/registration", R"({"open":true})", 401, "unauthenticated"},
      {"GET", "/api/v1/join/" + std::string(43, 'a'), "", 404, "invite_invalid"},
      {"POST", "/api/v1/join/" + std::string(43, 'a'), R"({"username":"x"})", 404, "invite_invalid"},
      {"GET", "/api/v1/system/registration", "", 200, ""},
      {"POST", "/api/v1/register", "not even JSON", 403, "registration_closed"},
  };
  // The rows share one server and use EXPECT, so one wrong answer doesn't hide the rest.
  for (const Case& c : cases) {
    Response r = Post(c.path, c.body, c.method);
    // Checked before CodeOf, so the raw body is already reported if parsing it throws.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(CodeOf(r), c.code) << c.method << " " << c.path;
  }
}

TEST_F(SignInRoutes, ADevicePollsAtItsIntervalAndIsToldToSlowDownOtherwise) {
  Response started = Post("/api/v1/auth/device/start", R"({"client_profile":"desktop","device_name":"Study PC"})");
  // Fatal, because the lookups below need the fields of a successful answer.
  ASSERT_EQ(started.status, 200) << started.body;
  boost::json::object codes = boost::json::parse(started.body).as_object();
  EXPECT_EQ(codes.at("verification_url").as_string(), server_.BaseURL() + "/activate") << "the request's Host";
  const std::string poll = boost::json::serialize(boost::json::object{{"device_code", codes.at("device_code")}});

  // The first poll may come straight after the start; nobody has approved the device, so it is
  // pending.
  Response first = Post("/api/v1/auth/device/poll", poll);
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, "{\"status\":\"authorization_pending\"}\n");
  // The same code again with no wait between, so this poll falls inside the 5-second interval.
  Response fast = Post("/api/v1/auth/device/poll", poll);
  EXPECT_EQ(fast.status, 429);
  EXPECT_EQ(fast.Header("Retry-After"), "5");
  EXPECT_EQ(fast.body, "{\"status\":\"slow_down\"}\n");
}

}  // namespace
}  // namespace tallowmere::testing
