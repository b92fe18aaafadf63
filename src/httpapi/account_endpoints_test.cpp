/*
 * Exercises the account and admin HTTP endpoints by handing calls to a server's handler and
 * checking status, problem code, cookies, audit rows and session rows. A test usually signs in,
 * takes the token from the cookie or the body, sends it back on later calls and then looks at what
 * the database holds. The shared server is built on first use with a high sign-in rate limit;
 * tests that need other settings build their own server over the same database and accounts
 * service. Fixture members are made anew for each test, so the row counts refer to that test's
 * users and sign-ins.
 */
#include <gtest/gtest.h>

#include "http/serve_content.h"
#include "httpapi/accounts_fixture.h"
#include "ids/encoding.h"
#include "mfa/mfa.h"

namespace tallowmere::httpapi {
namespace {

using testing::AccountsApiTest;
using testing::Call;
using testing::kPassword;
using testing::Received;

class AccountEndpointsTest : public AccountsApiTest {
 protected:
  // Gives every test one ordinary user, whose password is kPassword and whose role is the default
  // "user". Tests that count users have to include her.
  void SetUp() override { alice_ = AddUser({.username = "alice", .email = "alice@example.org"}); }

  // The attributes of the one "Set-Cookie" line, the value first.
  static std::vector<std::string> CookieParts(const Received& r) {
    // The header lines are views, so the parts are copied into strings before they are returned.
    // The count is checked with EXPECT because gtest's ASSERT macros cannot be used in a function
    // that returns a value; callers assert that the result is not empty before they index it.
    std::vector<std::string_view> lines = r.headers.Values("Set-Cookie");
    EXPECT_EQ(lines.size(), 1u);
    std::vector<std::string> parts;
    if (lines.empty()) return parts;
    std::string_view rest = lines.front();
    while (!rest.empty()) {
      // For "a=1; HttpOnly" the first pass stores "a=1" and leaves "HttpOnly". The second finds no
      // separator, so substr(0, npos) takes all that is left and the next line empties the rest,
      // which ends the loop.
      const size_t semi = rest.find("; ");
      parts.emplace_back(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 2);
    }
    return parts;
  }

  // Compares whole parts, so "Path=/" does not match "Path=/api". An attribute with a value has to
  // be given together with that value.
  static bool Has(const std::vector<std::string>& parts, std::string_view part) {
    return std::find(parts.begin(), parts.end(), part) != parts.end();
  }

  // Returns what follows "name=" in the first part that starts with it: "Max-Age" on
  // "Max-Age=43200" skips 7 + 1 characters and yields "43200". A missing attribute and a bare flag
  // such as "HttpOnly" both yield an empty string.
  static std::string Attribute(const std::vector<std::string>& parts, std::string_view name) {
    for (const std::string& p : parts) {
      if (p.starts_with(std::string(name) + "=")) return p.substr(name.size() + 1);
    }
    return "";
  }

  // Asks the server itself which session a token belongs to, so the token must still be accepted.
  // Call it before the session is ended: without a session object in the answer, the lookup of
  // "id" throws.
  std::string SessionIdOf(const std::string& token) {
    return Text(Json(Serve(WithBearer(Call("GET", "/api/v1/me"), token)))["session"].at("id"));
  }

  users::User alice_;
};

TEST_F(AccountEndpointsTest, WebSignInSetsTheSessionCookieThatMeAccepts) {
  // The body names no client profile, which the server treats as "web". The login is the email
  // address in a different letter case from the stored one, so this also covers matching without
  // regard to case.
  Received r = Serve(Call("POST", "/api/v1/auth/login")
                         .Body(LoginBody("Alice@Example.org", kPassword))
                         .With("User-Agent", "browser/1"));
  ASSERT_EQ(r.status, 200) << r.body;
  boost::json::object body = Json(r);
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["client_profile"], "web");
  EXPECT_FALSE(body.contains("token")) << "a browser gets its token only as a cookie";
  EXPECT_FALSE(body.contains("mfa_token"));

  std::vector<std::string> cookie = CookieParts(r);
  ASSERT_FALSE(cookie.empty());
  EXPECT_TRUE(cookie[0].starts_with("tm_session="));
  // Skips the 11 characters of "tm_session=".
  const std::string token = cookie[0].substr(11);
  EXPECT_EQ(token.size(), 43u);
  for (const char* part : {"Path=/", "HttpOnly", "SameSite=Lax"}) EXPECT_TRUE(Has(cookie, part)) << part;
  EXPECT_FALSE(Has(cookie, "Secure")) << "plain HTTP, nothing configured";
  const db::Instant expires = db::ParseTime(Text(body["expires_at"]));
  const int64_t max_age = std::stoll(Attribute(cookie, "Max-Age"));
  // The lifetime is 12 hours, or 43200 seconds. Up to 5 seconds may be missing, because time
  // passes between setting the expiry and writing the cookie, so 43195 to 43200 is accepted.
  EXPECT_LE(max_age, std::chrono::seconds(testing::kSessionTTL).count());
  EXPECT_GE(max_age, std::chrono::seconds(testing::kSessionTTL).count() - 5);
  // Cookie and body must name the same instant. HTTP dates carry no fractions of a second, hence
  // the conversion through whole seconds.
  EXPECT_EQ(Attribute(cookie, "Expires"),
            http::FormatHttpDate(std::chrono::system_clock::time_point(std::chrono::seconds(expires.UnixSeconds()))));

  Received me = Serve(WithCookie(Call("GET", "/api/v1/me"), token));
  ASSERT_EQ(me.status, 200) << me.body;
  boost::json::object view = Json(me);
  EXPECT_EQ(view["user"].at("username"), "alice");
  EXPECT_FALSE(view["user"].as_object().contains("password_hash"));
  EXPECT_EQ(view["session"].at("id"), body["session_id"]);
  EXPECT_EQ(view["session"].at("client_profile"), "web");
  EXPECT_EQ(view["session"].at("expires_at"), body["expires_at"]);

  // The call sets its user agent but no address, so the expected address is the one a test call
  // carries by default.
  auto audit = db_.pool->QueryRow(
      "SELECT ip, user_agent FROM audit_events WHERE action = 'auth.login' AND result = 'success'");
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->Text(0), "192.0.2.10");
  EXPECT_EQ(audit->Text(1), "browser/1");
}

TEST_F(AccountEndpointsTest, OtherProfilesGetTheTokenInTheBodyAndNoCookie) {
  // The sign-ins all come from one address within moments, which works because the fixture raises
  // the rate limit to 1000 a minute.
  for (const char* profile : {"desktop", "tablet", "phone", "tv", "cli"}) {
    Received r = Login("alice", kPassword, profile);
    ASSERT_EQ(r.status, 200) << profile;
    EXPECT_FALSE(r.headers.Has("Set-Cookie")) << profile;
    boost::json::object body = Json(r);
    EXPECT_EQ(body["client_profile"], profile);
    const std::string token = Text(body["token"]);
    Received me = Serve(WithBearer(Call("GET", "/api/v1/me"), token));
    ASSERT_EQ(me.status, 200) << profile;
    EXPECT_EQ(Json(me)["session"].at("client_profile"), profile);
  }
}

TEST_F(AccountEndpointsTest, ASecondFactorIsAskedForBeforeAnySession) {
  auth::TOTPEnrollment enrollment = accounts_->BeginTOTP(alice_, "Fernholt").value();
  // The enrollment hands out its secret as Base32 text, while the code is computed from the
  // decoded bytes.
  const std::string secret = *ids::DecodeBase32(enrollment.secret);
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Enrollment is confirmed directly at the service, with no session, using the code for the
  // current time step. No sign-in happens over HTTP here, so the session count at the end of the
  // test can be zero.
  ASSERT_TRUE(accounts_->ConfirmTOTP({.user = alice_, .session = {}}, mfa::Code(secret, mfa::Step(now)), {}));

  Received r = Login("alice");
  ASSERT_EQ(r.status, 200) << r.body;
  boost::json::object body = Json(r);
  EXPECT_EQ(body["status"], "mfa_required");
  EXPECT_EQ(body["client_profile"], "web");
  EXPECT_EQ(body["mfa_methods"], (boost::json::array{"totp", "recovery_code"}));
  EXPECT_FALSE(Text(body["mfa_token"]).empty());
  // This expiry belongs to the pending second step, since no session exists yet.
  EXPECT_GT(db::ParseTime(Text(body["expires_at"])), db::Instant(std::chrono::system_clock::now()));
  for (const char* absent : {"session_id", "token"}) EXPECT_FALSE(body.contains(absent)) << absent;
  EXPECT_FALSE(r.headers.Has("Set-Cookie"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(AccountEndpointsTest, SecureCookieFollowsTlsAndTheConfiguration) {
  struct Case {
    // When unset, the cookie's Secure flag follows the connection. A set value wins in both
    // directions: true marks the cookie even over plain HTTP, and false leaves it unmarked even
    // over TLS.
    std::optional<bool> configured;
    bool tls;
    bool secure;
  };
  for (const Case& c : {Case{std::nullopt, false, false}, Case{std::nullopt, true, true}, Case{true, false, true},
                        Case{false, true, false}}) {
    // The lambda holds the loop's case by reference, which is sound because MakeServer runs it
    // before returning.
    auto server = MakeServer([&](Deps& d) { d.config.security.secure_cookies = c.configured; });
    Call login = Call("POST", "/api/v1/auth/login").Body(LoginBody("alice", kPassword));
    if (c.tls) login.OverTls();
    Received r = testing::Serve(server->Handler(), login);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Has(CookieParts(r), "Secure"), c.secure) << "tls " << c.tls;

    // The cookie that clears the session has to carry the same Secure setting as the one that set
    // it. The token is read from Set-Cookie, as a web sign-in has none in its body.
    Call logout = WithBearer(Call("POST", "/api/v1/auth/logout"), TokenOf(r));
    if (c.tls) logout.OverTls();
    EXPECT_EQ(Has(CookieParts(testing::Serve(server->Handler(), logout)), "Secure"), c.secure);
  }
}

TEST_F(AccountEndpointsTest, EveryCredentialFailureLooksTheSame) {
  AddUser({.username = "bob"});
  ASSERT_TRUE(db_.pool->Exec("UPDATE users SET status = 'disabled' WHERE username = 'bob'"));
  AddUser({.username = "carol"});
  // A date this far ahead keeps the lock in force whenever the test runs.
  ASSERT_TRUE(db_.pool->Exec("UPDATE users SET locked_until = '2999-01-01T00:00:00Z' WHERE username = 'carol'"));

  // Unknown login, wrong password, disabled account, locked account and blank login. Bob and carol
  // send the right password, so only the state of their accounts can refuse them.
  std::vector<Received> answers = {Login("nobody"), Login("alice", "wrong password here"), Login("bob"),
                                   Login("carol"), Login("   ")};
  for (const Received& r : answers) {
    EXPECT_EQ(r.status, 401);
    // Whole bodies are compared, so no field may hint at which reason applied. It also lets the
    // code and detail be checked on the first answer alone.
    EXPECT_EQ(r.body, answers.front().body);
    EXPECT_FALSE(r.headers.Has("Set-Cookie"));
  }
  EXPECT_EQ(CodeOf(answers.front()), "invalid_credentials");
  EXPECT_EQ(DetailOf(answers.front()), "The login or password is incorrect.");
}

TEST_F(AccountEndpointsTest, LockoutRefusesEvenTheRightPassword) {
  for (int i = 0; i < testing::kMaxFailures; ++i) EXPECT_EQ(Login("alice", "wrong password here").status, 401);
  // Three wrong passwords reach the limit, so this fourth attempt is refused although its password
  // is right. It gets the ordinary 401 and, as the next count shows, adds no second lockout event.
  EXPECT_EQ(Login("alice").status, 401);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'auth.lockout'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(AccountEndpointsTest, BadSignInBodiesAreRefusedBeforeTheService) {
  const std::string json_detail = "The request body is not valid JSON for this endpoint.";
  struct Case {
    std::string body;
    std::string detail;
  };
  // In order: an unknown field, a number for a string, invalid UTF-8, a cut-off string, an empty
  // body, an oversized login and an unknown profile. The UTF-8 case is an ordinary literal because
  // a raw one would send the escapes as text. The last case is well-formed JSON, so it gets a
  // different detail.
  const std::vector<Case> cases = {
      {R"({"login":"alice","password":"correct horse battery","remember_me":true})", json_detail},
      {R"({"login":"alice","password":12})", json_detail},
      {"{\"login\":\"al\xff\xfe\",\"password\":\"x\"}", json_detail},
      {R"({"login":"alice","password":"correct)", json_detail},
      {"", json_detail},
      {R"({"login":")" + std::string(70'000, 'a') + R"(","password":"x"})", json_detail},
      {LoginBody("alice", kPassword, "smartwatch"), "The request could not be processed."},
  };
  for (const Case& c : cases) {
    Received r = Serve(Call("POST", "/api/v1/auth/login").Body(c.body));
    // Only the first 60 characters are printed, which keeps the 70,000-character body out of a
    // failure message.
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 60);
    EXPECT_EQ(CodeOf(r), "bad_request");
    EXPECT_EQ(DetailOf(r), c.detail) << c.body.substr(0, 60);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events"), 0) << "no sign-in was attempted";
  // The client gets only a general detail for the unknown profile; the actual reason goes to the
  // log. Log lines are JSON, so the quotes inside the error appear there with backslashes.
  EXPECT_NE(log_.str().find(R"("msg":"login","err":"auth: invalid client profile \"smartwatch\"")"),
            std::string::npos)
      << log_.str();
}

TEST_F(AccountEndpointsTest, ADatabaseFailureIsOursNotTheClients) {
  // The users table stays intact, so the credentials can still be checked and the failure comes
  // from storing the session.
  ASSERT_TRUE(db_.pool->Exec("ALTER TABLE sessions RENAME TO sessions_away"));
  Received r = Login("alice");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(CodeOf(r), "internal_error");
  EXPECT_FALSE(r.headers.Has("Set-Cookie"));
}

TEST_F(AccountEndpointsTest, SignInIsRateLimitedPerClientAddress) {
  // Needs its own server, as the shared one allows 1000 attempts a minute.
  auto server = MakeServer([](Deps& d) { d.config.security.login_rate_per_minute = 3; });
  const Call attempt = Call("POST", "/api/v1/auth/login").Body(LoginBody("nobody", "x"));
  // The login belongs to no account, so an account lockout cannot be mistaken for the rate limit.
  // Attempts one to three are answered 401, and the fourth gets 429.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(testing::Serve(server->Handler(), attempt).status, 401) << i;
  Received refused = testing::Serve(server->Handler(), attempt);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.Get("Retry-After"), "60");
  EXPECT_EQ(CodeOf(refused), "rate_limited");
  EXPECT_EQ(DetailOf(refused), "Too many attempts. Try again in a minute.");
  EXPECT_EQ(testing::Serve(server->Handler(), Call(attempt).From("192.0.2.99")).status, 401)
      << "another address has its own budget";
}

TEST_F(AccountEndpointsTest, LogoutEndsTheSessionAndClearsTheCookieEitherWay) {
  // A token sent as a bearer header gets the clearing cookie too, although that client never
  // received one.
  for (bool by_cookie : {true, false}) {
    const std::string token = TokenOf(Login("alice", kPassword, by_cookie ? "web" : "phone"));
    Call logout = Call("POST", "/api/v1/auth/logout");
    logout = by_cookie ? WithCookie(logout, token) : WithBearer(logout, token);
    Received r = Serve(logout);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    std::vector<std::string> cookie = CookieParts(r);
    ASSERT_FALSE(cookie.empty());
    // An empty value together with Max-Age=0 makes a browser drop the cookie at once.
    EXPECT_EQ(cookie[0], "tm_session=");
    for (const char* part : {"Path=/", "Max-Age=0", "HttpOnly", "SameSite=Lax"}) EXPECT_TRUE(Has(cookie, part));
    // The token is tried as a bearer in both rounds, which proves that the session ended on the
    // server and not just in the browser.
    EXPECT_EQ(Serve(WithBearer(Call("GET", "/api/v1/me"), token)).status, 401);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'auth.logout'"), 2);
}

TEST_F(AccountEndpointsTest, SessionsListAndRevokeOnlyTheCallersOwn) {
  AddUser({.username = "bob"});
  const std::string mine = SignIn("alice");
  const std::string other = SignIn("alice", "desktop");
  const std::string bobs = SignIn("bob");

  Received list = Serve(WithBearer(Call("GET", "/api/v1/me/sessions"), mine));
  ASSERT_EQ(list.status, 200);
  boost::json::array sessions = Json(list)["sessions"].as_array();
  // Alice's two sessions; bob's must not be listed.
  ASSERT_EQ(sessions.size(), 2u);
  int current = 0;
  for (const auto& s : sessions) {
    if (s.at("current").as_bool()) {
      ++current;
      EXPECT_EQ(Text(s.at("id")), SessionIdOf(mine));
    }
  }
  EXPECT_EQ(current, 1);

  // The path is built while the other session is still alive, because finding its id needs a
  // working token.
  const std::string revoke = "/api/v1/me/sessions/" + SessionIdOf(other);
  EXPECT_EQ(Serve(WithBearer(Call("DELETE", revoke), mine)).status, 204);
  EXPECT_EQ(Serve(WithBearer(Call("GET", "/api/v1/me"), other)).status, 401);
  // Both cases get the same 404, so a caller cannot tell that bob's session id exists.
  for (const std::string& path : {revoke, "/api/v1/me/sessions/" + SessionIdOf(bobs)}) {
    Received r = Serve(WithBearer(Call("DELETE", path), mine));
    EXPECT_EQ(r.status, 404) << "revoked already, or another user's";
    EXPECT_EQ(DetailOf(r), "No such session.");
  }
  EXPECT_EQ(Serve(WithBearer(Call("GET", "/api/v1/me"), bobs)).status, 200);

  // The id is looked up while the arguments are evaluated, before the DELETE goes out with the
  // same token.
  EXPECT_EQ(Serve(WithBearer(Call("DELETE", "/api/v1/me/sessions/" + SessionIdOf(mine)), mine)).status, 204)
      << "the session in use may end itself";
  EXPECT_EQ(Serve(WithBearer(Call("GET", "/api/v1/me"), mine)).status, 401);
}

TEST_F(AccountEndpointsTest, PasswordChangeChecksTheCurrentOneAndKeepsOnlyThisSession) {
  const std::string mine = SignIn("alice");
  const std::string other = SignIn("alice", "desktop");
  auto change = [&](std::string_view current, std::string_view next) {
    boost::json::object body{{"current_password", current}, {"new_password", next}};
    return Serve(WithBearer(Call("POST", "/api/v1/me/password").Body(boost::json::serialize(body)), mine));
  };

  // The session itself is valid, so a wrong current password is answered 403 rather than 401.
  Received wrong = change("not my password", "a much better passphrase");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(CodeOf(wrong), "step_up_failed");
  EXPECT_EQ(DetailOf(wrong), "The current password is incorrect.");

  Received weak = change(kPassword, "short");
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(CodeOf(weak), "weak_password");
  EXPECT_TRUE(DetailOf(weak).starts_with("password does not meet the policy")) << DetailOf(weak);

  // The field "confirm" is not known to the endpoint, and unknown fields refuse the whole body.
  Received extra = Serve(WithBearer(
      Call("POST", "/api/v1/me/password").Body(R"({"current_password":"a","new_password":"b","confirm":"b"})"), mine));
  EXPECT_EQ(extra.status, 400);
  EXPECT_EQ(CodeOf(extra), "bad_request");

  // The refusals above must have changed nothing, since the original password is still accepted as
  // the current one here.
  EXPECT_EQ(change(kPassword, "a much better passphrase").status, 204);
  EXPECT_EQ(Serve(WithBearer(Call("GET", "/api/v1/me"), mine)).status, 200);
  EXPECT_EQ(Serve(WithBearer(Call("GET", "/api/v1/me"), other)).status, 401);
  EXPECT_EQ(Login("alice").status, 401);
  EXPECT_EQ(Login("alice", "a much better passphrase").status, 200);
}

// Adds an owner with the admin role, already signed in. Every test therefore starts with two
// users, alice and the owner, and one session.
class AdminEndpointsTest : public AccountEndpointsTest {
 protected:
  void SetUp() override {
    // The override replaces the base version, so it must be called explicitly or alice would be
    // missing.
    AccountEndpointsTest::SetUp();
    owner_ = AddUser({.username = "owner", .roles = {"admin"}, .is_owner = true});
    token_ = SignIn("owner");
  }

  // Takes the body as raw text so that tests can send unknown fields and JSON escapes exactly as
  // written.
  Received Create(const std::string& body) {
    return Serve(WithBearer(Call("POST", "/api/v1/admin/users").Body(body), token_));
  }

  users::User owner_;
  std::string token_;
};

TEST_F(AdminEndpointsTest, SummaryCountsUsersSessionsAndOnlyRealLoginFailures) {
  AddUser({.username = "bob"});
  ASSERT_TRUE(db_.pool->Exec("UPDATE users SET status = 'disabled' WHERE username = 'bob'"));
  EXPECT_EQ(Login("bob").status, 401);

  auto summary = [&] { return Json(Serve(WithBearer(Call("GET", "/api/v1/admin/summary"), token_))); };
  boost::json::object first = summary();
  EXPECT_EQ(first["version"], "0.13.1");
  // Alice, the owner and bob: disabled accounts are counted too.
  EXPECT_EQ(first["users"], 3);
  EXPECT_EQ(first["active_sessions"], 1);
  EXPECT_EQ(first["failed_logins_24h"], 0) << "a disabled account is a refusal, not a failure";
  EXPECT_EQ(first["product_name"], "Fernholt");
  EXPECT_EQ(first["passkeys_available"], false);

  EXPECT_EQ(Login("nobody").status, 401);
  EXPECT_EQ(Login("alice", "wrong password here").status, 401);
  SignIn("alice");
  // Changes the running server that Serve uses, so the next summary must show the new value
  // without a restart.
  server().SetPasskeys(true);
  boost::json::object second = summary();
  // The unknown login and alice's wrong password make two. Her successful sign-in afterwards does
  // not take her failure off the count, and it brings the active sessions to two with the owner's.
  EXPECT_EQ(second["failed_logins_24h"], 2);
  EXPECT_EQ(second["active_sessions"], 2);
  EXPECT_EQ(second["passkeys_available"], true);
}

TEST_F(AdminEndpointsTest, UserCreationAnswersEachRefusalItsOwnWay) {
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {R"({"username":"dave","role":"support"})", 403, "forbidden", "You cannot assign that role."},
      {R"({"username":"dave","role":"root"})", 400, "bad_request", R"(role "root" is not assignable here)"},
      {R"({"username":"dave","email":"dave.example.org"})", 400, "bad_request", "email address is not valid"},
      {R"({"username":"d@ve"})", 400, "bad_request", "username must be 2 to 64 characters without spaces, @, / or :"},
      {R"({"username":"\u00e9"})", 400, "bad_request",
       "username must be 2 to 64 characters without spaces, @, / or :"},
      {R"({"username":"dave\u200b"})", 400, "bad_request",
       "username must not contain control, format or line separator characters"},
      {R"({"username":"dave","display_name":")" + std::string(121, 'd') + R"("})", 400, "bad_request",
       "display name must be at most 120 characters"},
      {R"({"username":"dave","email":")" + std::string(243, 'd') + R"(@example.org"})", 400, "bad_request",
       "email address must be at most 254 characters"},
      {R"({"username":"dave","password":"short"})", 400, "weak_password", ""},
      {R"({"username":"Alice","password":"another fine passphrase"})", 409, "conflict",
       "That username or email is already in use."},
      {R"({"username":"dave","admin":true})", 400, "bad_request",
       "The request body is not valid JSON for this endpoint."},
  };
  for (const Case& c : cases) {
    Received r = Create(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(CodeOf(r), c.code) << c.body;
    // An empty detail in the table means that the text is not checked, as for the weak password.
    if (!c.detail.empty()) {
      EXPECT_EQ(DetailOf(r), c.detail) << c.body;
    }
  }
  // Still only alice and the owner, so no refused request left a user behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 2);
}

TEST_F(AdminEndpointsTest, CreatedUsersGetATemporaryPasswordOnlyWhenNoneWasGiven) {
  Received temporary = Create(R"({"username":"dave","display_name":"Dave"})");
  ASSERT_EQ(temporary.status, 201) << temporary.body;
  boost::json::object body = Json(temporary);
  const std::string password = Text(body["temporary_password"]);
  EXPECT_EQ(password.size(), 23u);
  EXPECT_EQ(body["user"].at("must_change_password"), true);
  EXPECT_EQ(body["user"].at("roles"), (boost::json::array{"user"}));
  // The temporary password is good for a sign-in even while a change is still required.
  EXPECT_EQ(Login("dave", password, "phone").status, 200);

  Received chosen = Create(R"({"username":"erin","password":"a fine passphrase of mine","role":"admin"})");
  ASSERT_EQ(chosen.status, 201) << chosen.body;
  EXPECT_FALSE(Json(chosen).contains("temporary_password"));
  // The requested role replaces the default "user" instead of being added to it.
  EXPECT_EQ(Json(chosen)["user"].at("roles"), (boost::json::array{"admin"}));
  // Two users were created in this test, so the event is picked by the new user's id. Its actor
  // must be the caller, not the user created.
  auto actor = db_.pool->QueryRow("SELECT actor_user_id FROM audit_events WHERE action = 'user.create' "
                                  "AND object_id = ?",
                                  Text(Json(chosen)["user"].at("id")));
  ASSERT_TRUE(actor);
  EXPECT_EQ(actor->Text(0), owner_.id);
}

}  // namespace
}  // namespace tallowmere::httpapi
