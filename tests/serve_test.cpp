/*
 * Starts the real server executable and checks over loopback HTTP, and in its log, how it answers,
 * refuses and shuts down. Tests on the fixture share one setup: a fresh data folder, the schema
 * migrated at start and no owner. The others build their own ServerProcess because they need
 * different arguments or a configuration file, which must be written before Start. Requests go
 * through Fetch, reply bodies through JsonOf, and Log gives what the process wrote to standard
 * error.
 */
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/migrations.h"
#include "server_process.h"
#include "testutil/testutil.h"

namespace tallowmere::testing {
namespace {

using namespace std::chrono_literals;

// Uses the default "-migrate" argument, so the server creates its schema itself. Nothing here
// creates an owner, which the setup banner test relies on.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testutil::ServerBinary().empty()) << "TALLOWMERE_BINARY is not set";
    ASSERT_TRUE(server_.Start()) << server_.Log();
  }

  testutil::TempDir dir_;
  // Declared after dir_ because its path comes from there, and so destroyed first: a server still
  // running is killed before its folder is removed.
  ServerProcess server_{dir_.path() / "data"};
};

TEST_F(ServeTest, AnswersSystemEndpointsThroughTheWholeChain) {
  Response health = server_.Fetch("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(JsonOf(health).at("status"), "ok");
  EXPECT_EQ(health.Header("x-request-id").size(), 16u);
  EXPECT_EQ(health.Header("x-frame-options"), "DENY");
  // Expected empty here, while the API reply below must carry "no-store"; the two kinds of
  // endpoint differ in this header.
  EXPECT_EQ(health.Header("cache-control"), "");
  EXPECT_EQ(health.Header("strict-transport-security"), "");

  Response version = server_.Fetch("/api/v1/system/version");
  ASSERT_EQ(version.status, 200);
  auto v = JsonOf(version);
  EXPECT_EQ(v.at("version"), "0.13.1");
  EXPECT_EQ(v.at("product_name"), "Fernholt");
  EXPECT_EQ(v.at("api"), "v1");
  EXPECT_EQ(version.Header("cache-control"), "no-store");

  // An unknown path answers 404 whatever the method; the body is a problem document, whose type,
  // title and detail are checked one by one.
  Response unknown = server_.Fetch("/api/v1/nothing-here", {.method = "PATCH"});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Header("content-type"), "application/problem+json");
  auto p = JsonOf(unknown);
  EXPECT_EQ(p.at("type"), "urn:tallowmere:error:not_found");
  EXPECT_EQ(p.at("title"), "Not Found");
  EXPECT_EQ(p.at("detail"), "No such endpoint.");

  // A path that belongs to the browser application gets the HTML page with status 200, unlike the
  // unknown API path above with its JSON error.
  Response page = server_.Fetch("/files/some/client/route");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>"), std::string::npos);
}

// The banner is the only place the code is shown.
TEST_F(ServeTest, WithoutAnOwnerPrintsTheSetupAddressAndCode) {
  // Held in a named string because the match results below keep iterators into it.
  const std::string log = server_.Log();
  EXPECT_NE(log.find("  FIRST-TIME SETUP  "), std::string::npos) << log;
  // BaseURL carries the port that Start picked, so this also shows that the banner names the
  // address really in use.
  EXPECT_NE(log.find("\n    " + server_.BaseURL() + "/setup\n"), std::string::npos) << log;
  std::smatch code;
  ASSERT_TRUE(std::regex_search(log, code, std::regex("  Setup code:  ([0-9A-Z]{4}-[0-9A-Z]{4})\n"))) << log;
  // The first and the last position found are equal exactly when the code occurs once in the log.
  EXPECT_EQ(log.find(code[1].str()), log.rfind(code[1].str())) << "the code appears once";
  EXPECT_EQ(log.find("admin create-owner"), std::string::npos) << log;
}

// The cookie's value is made up, so the refusal cannot depend on a valid session; the problem type
// shows that the cross-site check gave it.
TEST_F(ServeTest, RefusesCrossSiteWritesThatCarryASessionCookie) {
  Response refused = server_.Fetch(
      "/api/v1/auth/logout",
      {.method = "POST", .headers = {"Cookie: tm_session=x", "Sec-Fetch-Site: cross-site"}, .body = "{}"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(JsonOf(refused).at("type"), "urn:tallowmere:error:cross_site_request");

  // A foreign origin with a bearer token and no cookie must pass that check. The 404 proves that
  // the request got as far as the routing.
  Response bearer = server_.Fetch(
      "/api/v1/nothing-here", {.method = "POST", .headers = {"Authorization: Bearer abc", "Origin: https://evil.example"},
                              .body = "{}"});
  EXPECT_EQ(bearer.status, 404);
}

TEST_F(ServeTest, ReadinessFollowsTheDatabaseWhileHealthStaysUp) {
  EXPECT_EQ(server_.Fetch("/readyz").status, 200);
  // Moving the folder takes the database away from its path while the process runs on. The log is
  // not moved, as it lies beside the folder as "data.log".
  std::filesystem::rename(dir_.path() / "data", dir_.path() / "unplugged");
  Response down = server_.Fetch("/readyz");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(JsonOf(down).at("type"), "urn:tallowmere:error:not_ready");
  EXPECT_EQ(server_.Fetch("/healthz").status, 200);
  // Putting the folder back must be enough for readiness to return, with no restart in between.
  std::filesystem::rename(dir_.path() / "unplugged", dir_.path() / "data");
  EXPECT_EQ(server_.Fetch("/readyz").status, 200);
}

TEST_F(ServeTest, TerminateSignalShutsDownInOrder) {
  // An empty result means the process had to be killed after 15 seconds, so it is checked before
  // the status is read.
  auto status = server_.Stop(SIGTERM, 15s);
  ASSERT_TRUE(status) << "no exit within the shutdown limit";
  EXPECT_EQ(*status, 0) << server_.Log();
  std::string log = server_.Log();
  EXPECT_NE(log.find("\"msg\":\"server starting\""), std::string::npos);
  EXPECT_EQ(log.find("\"https\":"), std::string::npos) << "plain HTTP names no HTTPS address";
  EXPECT_NE(log.find("\"msg\":\"shutdown requested\""), std::string::npos);
}

// The empty argument list replaces the default "-migrate", which is what makes the server meet a
// schema that is not there yet.
TEST(Serve, RefusesPendingMigrationsWithoutTheFlag) {
  testutil::TempDir dir;
  ServerProcess server(dir.path() / "data", {});
  EXPECT_FALSE(server.Start(10s));
  // Start has usually collected the exit already, and Wait then returns the stored status at once.
  auto status = server.Wait(10s);
  ASSERT_TRUE(status) << "the server did not stop by itself";
  EXPECT_EQ(*status, 1);
  // Two embedded entries count as one migration: with 10 entries the message would say 5.
  const auto pending = fmt::format("error: {} database migrations pending; run: tallowmere migrate up",
                                   db::EmbeddedMigrations().size() / 2);
  EXPECT_NE(server.Log().find(pending), std::string::npos)
      << server.Log();
  // A refused start must leave no key file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "master.key"));
}

// With a budget of 3, attempts one to three reach the password check and get 401, and the fourth
// gets 429. The health request from the same address still succeeds, so the limit does not cover
// it.
TEST(Serve, SignInAttemptsBeyondTheBudgetAreRefusedPerAddress) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.path() / "config.toml", "[security]\nlogin_rate_per_minute = 3\n");
  ServerProcess server(dir.path() / "data", {"-migrate", "-config", (dir.path() / "config.toml").string()});
  ASSERT_TRUE(server.Start()) << server.Log();
  const RequestOptions login{.method = "POST",
                             .headers = {"Content-Type: application/json"},
                             .body = R"({"login":"nobody","password":"wrong password here"})"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server.Fetch("/api/v1/auth/login", login).status, 401);
  Response refused = server.Fetch("/api/v1/auth/login", login);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Header("retry-after"), "60");
  EXPECT_EQ(JsonOf(refused).at("type"), "urn:tallowmere:error:rate_limited");
  EXPECT_EQ(JsonOf(refused).at("detail"), "Too many attempts. Try again in a minute.");
  EXPECT_EQ(server.Fetch("/healthz").status, 200);
}

TEST_F(ServeTest, OffersPasskeysForLocalhostWhenListeningOnLoopback) {
  EXPECT_EQ(JsonOf(server_.Fetch("/api/v1/system/version")).at("passkeys_available"), true);
  // Matches the raw JSON text of the log line, so the two fields must stand next to each other in
  // this order.
  EXPECT_NE(server_.Log().find(R"("msg":"passkeys enabled","rp_id":"localhost")"), std::string::npos) << server_.Log();
  Response begun = server_.Fetch("/api/v1/auth/passkey/begin", {.method = "POST"});
  ASSERT_EQ(begun.status, 200) << begun.body;
  EXPECT_EQ(JsonOf(begun).at("options").at("publicKey").at("rpId"), "localhost");
}

// An origin is a scheme, host and port; the path in this address makes it something else. The
// server must still start and report passkeys as unavailable, and beginning a passkey sign-in
// gives 503.
TEST(Serve, APublicURLThatIsNoOriginLeavesPasskeysOff) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.path() / "config.toml", "public_url = \"https://files.example.com/fernholt\"\n");
  ServerProcess server(dir.path() / "data", {"-migrate", "-config", (dir.path() / "config.toml").string()});
  ASSERT_TRUE(server.Start()) << server.Log();
  EXPECT_EQ(JsonOf(server.Fetch("/api/v1/system/version")).at("passkeys_available"), false);
  EXPECT_NE(server.Log().find(R"("msg":"passkeys")"), std::string::npos) << server.Log();
  Response begun = server.Fetch("/api/v1/auth/passkey/begin", {.method = "POST"});
  EXPECT_EQ(begun.status, 503);
}

}  // namespace
}  // namespace tallowmere::testing
