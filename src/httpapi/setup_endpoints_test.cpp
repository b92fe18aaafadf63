/*
 * Runs the setup and admin routes in process against a test database and checks their answers when
 * a later step of owner creation fails, when a service is absent and when a request comes over TLS
 * or through a proxy. SetupServer builds the setup service from cfg_ and then a server around it,
 * so a test that changes cfg_ does so first. SetupCookie then plays the browser that does the
 * setup, while the last test signs in as an owner instead.
 */
#include <gtest/gtest.h>

#include "blobs/blobs.h"
#include "httpapi/accounts_fixture.h"
#include "setup/setup.h"

namespace tallowmere::httpapi::testing {
namespace {

class SetupEndpoints : public AccountsApiTest {
 protected:
  SetupEndpoints() {
    cfg_.data_dir = db_.dir.path().string();
    cfg_.listen = "0.0.0.0:8080";
    cfg_.security.trusted_proxies = {"10.0.0.0/8"};
    cfg_.security.login_rate_per_minute = 1000;
  }

  // The service is made first because the server gets only a raw pointer to it; setup_ owns it.
  Server& SetupServer(const keys::Ring* ring) {
    setup_ = std::make_unique<setup::Service>(
        setup::Deps{.db = *db_.pool, .auth = accounts_.get(), .ring = ring, .store = &store_, .config = cfg_});
    server_ = MakeServer([&](Deps& d) {
      d.config = cfg_;
      d.setup = setup_.get();
    });
    return *server_;
  }

  // A browser that redeemed the console's code.
  std::string SetupCookie() {
    const std::string code = setup_->IssueCode().value();
    Received r = Serve(Call("POST", "/api/v1/setup/code").Body(R"({"code":")" + code + R"("})"));
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string cookie(r.headers.Get("Set-Cookie"));
    // Keeps the name and value up to the first semicolon, since a browser does not send the
    // attributes back.
    return cookie.substr(0, cookie.find(';'));
  }

  // The account stands once the kit or the session fails (inserts into
  // `table` fail): the answer says so and sends the owner to sign in, and
  // the cause goes to the log only.
  void ExpectOwnerSentToSignIn(const keys::Ring* ring, const std::string& table) {
    SetupServer(ring);
    const std::string cookie = SetupCookie();
    // Set only after the code was redeemed, so the owner request is what meets the trigger. The
    // users table stays writable, which lets the account itself be made.
    ASSERT_TRUE(db_.pool->ExecScript("CREATE TRIGGER broken BEFORE INSERT ON " + table +
                                     " BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;"));
    Received r = Serve(
        Call("POST", "/api/v1/setup/owner").With("Cookie", cookie).With("Sec-Fetch-Site", "same-origin").Body(kOwner));
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(CodeOf(r), "owner_created");
    EXPECT_EQ(DetailOf(r),
              "The owner account was created, but signing it in failed. Sign in with the new account to continue "
              "the setup.");
    EXPECT_EQ(r.body.find("disk on fire"), std::string::npos);
    EXPECT_NE(log_.str().find("disk on fire"), std::string::npos) << "the cause is logged";
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE is_owner = 1"), 1);
    // Revoked rows are not counted, so a kit that was written and then withdrawn passes too.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM key_wrappers WHERE kind = 'recovery_kit' AND revoked_at IS NULL"), 0)
        << "no kit that nobody holds";
  }

  static constexpr char kOwner[] =
      R"({"username":"margit","email":"margit@example.org","display_name":"Margit","password":"our family photos since 1998"})";

  config::Config cfg_ = config::Default();
  // db_ comes from the base fixture and so exists before this member uses it.
  blobs::Store store_{*db_.pool, db_.dir.path()};
  std::unique_ptr<setup::Service> setup_;
};

TEST_F(SetupEndpoints, AFailedRecoveryKitAfterTheAccountWasMadeSendsTheOwnerToSignIn) {
  ExpectOwnerSentToSignIn(&ring_, "key_wrappers");
}

TEST_F(SetupEndpoints, AFailedSessionAfterTheAccountWasMadeSendsTheOwnerToSignIn) {
  ExpectOwnerSentToSignIn(nullptr, "sessions");
}

TEST_F(SetupEndpoints, TheNetworkStepTakesTheSchemeFromTheConnectionOrATrustedProxy) {
  SetupServer(nullptr);
  const std::string cookie = SetupCookie();
  // Taken by value because With changes the call it is used on.
  auto first_url = [&](Call call) {
    Received r = Serve(call.With("Cookie", cookie));
    EXPECT_EQ(r.status, 200) << r.body;
    return Text(Json(r)["urls"].as_array().at(0));
  };
  struct Case {
    std::string what;
    Call call;
    std::string url;
  } cases[] = {
      {"plain", Call("GET", "/api/v1/setup/network"), "http://files.example/"},
      {"TLS", Call("GET", "/api/v1/setup/network").OverTls(), "https://files.example/"},
      {"a stranger's header", Call("GET", "/api/v1/setup/network").With("X-Forwarded-Proto", "HTTPS"),
       "http://files.example/"},
      {"a trusted proxy's header",
       Call("GET", "/api/v1/setup/network")
           .From("10.1.2.3")
           .With("X-Forwarded-For", "192.0.2.44")
           .With("X-Forwarded-Proto", "HTTPS"),
       "https://files.example/"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_url(c.call), c.url) << c.what;
}

// Services that serve does not build in every record: each route says what
// is missing, and clearing what is not there succeeds.
TEST_F(SetupEndpoints, MissingServicesAndAFixedDestinationAreAnswered) {
  // Must precede SetupServer, which hands the configuration to the service and the server.
  cfg_.storage.backup_target = (db_.dir.path() / "fixed").string();
  SetupServer(nullptr);
  AddUser({.username = "margit", .roles = {"admin"}, .is_owner = true});
  const std::string owner = SignIn("margit");
  auto as_owner = [&](std::string method, std::string path) {
    return Serve(WithBearer(Call(std::move(method), std::move(path)), owner));
  };
  Received view = as_owner("GET", "/api/v1/admin/backup");
  EXPECT_EQ(Json(view)["from_config"], true);
  EXPECT_EQ(Text(Json(view)["target"]), cfg_.storage.backup_target);
  // The requests are sent while this table is built, from top to bottom, before ExpectAnswers
  // compares a row.
  const Expected table[] = {
      {"mail view", as_owner("GET", "/api/v1/setup/mail"), 503, "unavailable", "Mail is not available on this server."},
      {"mail clearing", as_owner("DELETE", "/api/v1/admin/mail"), 204},
      {"backup run", as_owner("POST", "/api/v1/admin/backup/run"), 503, "unavailable",
       "The job runner is not active on this server."},
      {"health", as_owner("GET", "/api/v1/admin/health"), 503, "unavailable",
       "Health checks are not available on this server."},
      {"fixed destination", as_owner("DELETE", "/api/v1/setup/backup"), 400, "invalid_backup_target",
       "The backup destination is fixed in the configuration file."},
  };
  ExpectAnswers(table);
  // The refused DELETE left the configured target in place.
  EXPECT_EQ(setup_->BackupTarget(), cfg_.storage.backup_target);
}

}  // namespace
}  // namespace tallowmere::httpapi::testing
