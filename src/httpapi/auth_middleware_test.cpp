/*
 * Checks who gets past Authenticated and RequireAdmin, and what a refused client is told. Most
 * tests sign in for a token, attach it to a Call as bearer token or cookie, and compare the status
 * and problem code that Serve returns; Bearer and Audit are also called directly. SetUp adds the
 * plain user alice, and tests that need an owner or administrator add their own. Failures of the
 * store are provoked by dropping a table and then looked up in the captured log.
 */
#include "httpapi/auth_middleware.h"

#include <gtest/gtest.h>

#include <functional>

#include "httpapi/accounts_fixture.h"

namespace tallowmere::httpapi {
namespace {

using testing::AccountsApiTest;
using testing::Call;
using testing::Received;

class AuthMiddlewareTest : public AccountsApiTest {
 protected:
  void SetUp() override { AddUser({.username = "alice"}); }
};

TEST_F(AuthMiddlewareTest, BearerReadsTheSchemeInAnyCaseAndTrimsTheToken) {
  struct Case {
    const char* header;
    const char* token;
  };
  // "Bearer" and "Bearer " have six and seven characters and stop at the length check; "Basic abc"
  // and "Bearerabc" have nine and fail the scheme comparison.
  for (const Case& c : {Case{"Bearer abc", "abc"}, Case{"bearer abc", "abc"}, Case{"BEARER  abc \t", "abc"},
                        Case{"Bearer", ""}, Case{"Bearer ", ""}, Case{"Basic abc", ""}, Case{"Bearerabc", ""},
                        Case{"", ""}}) {
    auto req = http::Request::New("GET", "/");
    ASSERT_TRUE(req);
    // The empty case adds no header, so it covers a request without Authorization. The lower-case
    // name also shows that the lookup ignores case in header names.
    if (*c.header) req->Header().Add("authorization", c.header);
    EXPECT_EQ(Bearer(*req), c.token) << '"' << c.header << '"';
  }
}

TEST_F(AuthMiddlewareTest, BearerTokenOrCookieAuthenticatesAndABearerWinsOverACookie) {
  const std::string token = SignIn("alice");
  EXPECT_EQ(Serve(WithBearer(Call("GET", "/api/v1/me"), token)).status, 200);
  EXPECT_EQ(Serve(Call("GET", "/api/v1/me").With("authorization", "bearer " + token)).status, 200);
  EXPECT_EQ(Serve(WithCookie(Call("GET", "/api/v1/me"), token)).status, 200);

  // PresentedToken reads the cookie only when Bearer returns nothing, so the valid cookie is not
  // tried after the bearer token fails.
  Received unknown_bearer = Serve(WithBearer(WithCookie(Call("GET", "/api/v1/me"), token), "not-a-session"));
  EXPECT_EQ(unknown_bearer.status, 401) << "an invalid bearer token wins over a valid cookie";
  EXPECT_EQ(CodeOf(unknown_bearer), "unauthenticated");
  EXPECT_EQ(DetailOf(unknown_bearer), "Sign in to continue.");
  EXPECT_EQ(Serve(Call("GET", "/api/v1/me").With("Cookie", "tm_session=bogus; tm_session=" + token)).status, 401)
      << "the first tm_session cookie counts";
}

TEST_F(AuthMiddlewareTest, OddCredentialsAreRefusedWithoutHarm) {
  const std::string huge(1 << 20, 'a');
  // Absent, empty, oversized and malformed tokens have to end like an unknown one: a 401 means the
  // lookup did not fail with another error, which Authenticated would turn into a 500. The huge
  // token has 1 << 20 = 1,048,576 characters.
  const std::vector<Call> calls = {
      Call("GET", "/api/v1/me"),
      Call("GET", "/api/v1/me").With("Authorization", "Bearer"),
      Call("GET", "/api/v1/me").With("Authorization", "Bearer "),
      WithBearer(Call("GET", "/api/v1/me"), huge),
      WithCookie(Call("GET", "/api/v1/me"), huge),
      WithBearer(Call("GET", "/api/v1/me"), "\xff\xfe\x80token"),
      Call("GET", "/api/v1/me").With("Cookie", ";;; =; tm_session; tm_session=\"\"; =x"),
      Call("GET", "/api/v1/me").With("Cookie", "tm_session=\xc3\x28"),
  };
  for (const Call& call : calls) {
    Received r = Serve(call);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(CodeOf(r), "unauthenticated");
  }
}

TEST_F(AuthMiddlewareTest, ASuspendedSessionOnlyReadsAndSignsOut) {
  const std::string token = SignIn("alice");
  const std::string session_id = Text(Json(Serve(WithBearer(Call("GET", "/api/v1/me"), token)))["session"].at("id"));
  ASSERT_TRUE(accounts_->SuspendSession(session_id, "mass deletion"));

  EXPECT_EQ(Serve(WithBearer(Call("GET", "/api/v1/me"), token)).status, 200);
  EXPECT_EQ(Serve(WithBearer(Call("HEAD", "/api/v1/me/sessions"), token)).status, 200);
  // The refusal comes before the route's handler runs, so the empty password body gives 403 and
  // not a complaint about its fields. Revoking its own session is a DELETE and is refused too;
  // sign-out is the one write tried here that passes.
  for (const Call& call :
       {Call("POST", "/api/v1/me/password").Body("{}"), Call("DELETE", "/api/v1/me/sessions/" + session_id)}) {
    Received r = Serve(WithBearer(call, token));
    EXPECT_EQ(r.status, 403) << call.method << ' ' << call.target;
    EXPECT_EQ(CodeOf(r), "session_suspended");
    EXPECT_EQ(DetailOf(r),
              "This session was paused because of unusual activity. Confirm it was you from another signed-in "
              "device (Account \u2192 Security), or sign in again.");
  }
  EXPECT_EQ(Serve(WithBearer(Call("POST", "/api/v1/auth/logout"), token)).status, 204) << "as its message offers";
  // A read was still allowed before the sign-out, so this 401 shows that the session has ended and
  // is not merely suspended.
  EXPECT_EQ(Serve(WithBearer(Call("GET", "/api/v1/me"), token)).status, 401);
}

// Each session is used just before the change, so a stale cached answer
// would pass; the next request after the change returned must not.
TEST_F(AuthMiddlewareTest, ASessionEndedByAnyMeansIsRefusedOnTheNextRequest) {
  struct Case {
    const char* what;
    std::function<Received(const std::string& ended, const std::string& other)> end;
    int status_of_end;
  };
  const std::vector<Case> cases = {
      {"sign-out", [&](const std::string& ended, const std::string&) {
         return Serve(WithBearer(Call("POST", "/api/v1/auth/logout"), ended));
       }, 204},
      {"revoked from another session", [&](const std::string& ended, const std::string& other) {
         const std::string id = accounts_->Authenticate(ended)->session.id;
         return Serve(WithBearer(Call("DELETE", "/api/v1/me/sessions/" + id), other));
       }, 204},
      {"password changed from another session", [&](const std::string&, const std::string& other) {
         // Keep this case last: it changes alice's password, and the loop signs alice in again at
         // the start of each case.
         return Serve(WithBearer(Call("POST", "/api/v1/me/password")
                                     .Body(R"({"current_password":"correct horse battery",)"
                                           R"("new_password":"a brand new passphrase"})"),
                                 other));
       }, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ended = SignIn("alice");
    const std::string other = SignIn("alice");
    ASSERT_EQ(Serve(WithBearer(Call("GET", "/api/v1/me"), ended)).status, 200);
    ASSERT_EQ(Serve(WithBearer(Call("GET", "/api/v1/me"), ended)).status, 200);
    EXPECT_EQ(c.end(ended, other).status, c.status_of_end);
    EXPECT_EQ(Serve(WithBearer(Call("GET", "/api/v1/me"), ended)).status, 401);
    EXPECT_EQ(Serve(WithBearer(Call("GET", "/api/v1/me"), other)).status, 200);
  }
}

TEST_F(AuthMiddlewareTest, ALookupFailureIsAnInternalErrorAndLogged) {
  const std::string token = SignIn("alice");
  // Without its table the lookup fails with a database error instead of ErrSessionInvalid, which
  // takes Authenticated into its 500 branch. The client gets a general text; the cause goes to the
  // log.
  ASSERT_TRUE(db_.pool->Exec("DROP TABLE sessions"));
  Received r = Serve(WithBearer(Call("GET", "/api/v1/me"), token));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(CodeOf(r), "internal_error");
  EXPECT_NE(log_.str().find(R"("msg":"authenticate")"), std::string::npos) << log_.str();
}

TEST_F(AuthMiddlewareTest, AdministratorRoutesRefuseUsersAndTvSessions) {
  AddUser({.username = "owner", .roles = {"admin"}, .is_owner = true});
  AddUser({.username = "helper", .roles = {"admin"}});
  const std::string user = SignIn("alice");
  // This account is owner and administrator, so its refusal below comes from the "tv" profile of
  // the session alone.
  const std::string owner_on_tv = SignIn("owner", "tv");
  const std::string owner = SignIn("owner");
  const std::string admin = SignIn("helper");

  for (const Call& route : {Call("GET", "/api/v1/admin/summary"), Call("GET", "/api/v1/admin/users"),
                            Call("POST", "/api/v1/admin/users").Body(R"({"username":"x"})")}) {
    for (const std::string& refused : {user, owner_on_tv}) {
      Received r = Serve(WithBearer(route, refused));
      EXPECT_EQ(r.status, 403) << route.method << ' ' << route.target;
      EXPECT_EQ(CodeOf(r), "forbidden");
      EXPECT_EQ(DetailOf(r), "Administrator access is required.");
    }
    // Without a token Authenticated answers first, so the status is 401 and RequireAdmin is not
    // reached.
    EXPECT_EQ(Serve(route).status, 401);
  }
  EXPECT_EQ(Serve(WithBearer(Call("GET", "/api/v1/admin/summary"), owner)).status, 200);
  EXPECT_EQ(Serve(WithBearer(Call("GET", "/api/v1/admin/summary"), admin)).status, 200);
  EXPECT_EQ(Serve(WithBearer(Call("GET", "/api/v1/me"), owner_on_tv)).status, 200) << "a tv session still signs in";
}

TEST_F(AuthMiddlewareTest, AuditWritesOneRowForThePrincipalOrWithoutActor) {
  // The request is built by hand and does not pass Authenticated, so PrincipalOf gives null and
  // the actor column is stored as NULL. With no X-Forwarded-For header, ClientIP falls back to the
  // peer address.
  auto req = http::Request::New("POST", "/api/v1/anything");
  ASSERT_TRUE(req);
  req->SetPeer({"192.0.2.44", 4000});
  req->Header().Add("User-Agent", "probe/2");
  server().Audit(*req, "test.event", "thing", "t-1", {{"n", 3}});

  auto row = db_.pool->QueryRow(
      "SELECT actor_user_id IS NULL, object_type, object_id, ip, user_agent, result, details FROM audit_events "
      "WHERE action = 'test.event'");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_TRUE(row->Bool(0));
  EXPECT_EQ(row->Text(1), "thing");
  EXPECT_EQ(row->Text(2), "t-1");
  EXPECT_EQ(row->Text(3), "192.0.2.44");
  EXPECT_EQ(row->Text(4), "probe/2");
  EXPECT_EQ(row->Text(5), "success");
  EXPECT_EQ(row->Text(6), R"({"n":3})");

  ASSERT_TRUE(db_.pool->Exec("DROP TABLE audit_events"));
  server().Audit(*req, "test.event", "", "");
  EXPECT_NE(log_.str().find(R"("msg":"audit","action":"test.event")"), std::string::npos) << log_.str();
}

TEST_F(AuthMiddlewareTest, WithoutTheAccountsServiceNoAccountRouteExists) {
  // With a null auth the routes are not registered, so the answer is 404 and not the 401 that
  // Authenticated gives without a service. The requests go to this second server's handler through
  // testing::Serve, not to the fixture's own server.
  auto bare = MakeServer([](Deps& d) { d.auth = nullptr; });
  for (const Call& call : {Call("POST", "/api/v1/auth/login").Body(LoginBody("alice", testing::kPassword)),
                           Call("GET", "/api/v1/me"), Call("GET", "/api/v1/admin/users")}) {
    Received r = testing::Serve(bare->Handler(), call);
    EXPECT_EQ(r.status, 404) << call.target;
    EXPECT_EQ(DetailOf(r), "No such endpoint.");
  }
}

}  // namespace
}  // namespace tallowmere::httpapi
