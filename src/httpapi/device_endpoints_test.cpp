/*
 * Plays both sides of device sign-in against the API: the device that starts and polls without
 * credentials, and the signed-in person who looks up, approves or denies. Start returns the answer
 * with both codes; the device code goes back in through Poll, the user code through Decide with a
 * session token. Waiting and expiry are brought about by changing the row in device_codes, so no
 * test sleeps. Since a code moves through its states as the requests come in, the order of the
 * calls is part of what is tested.
 */
#include <gtest/gtest.h>

#include "httpapi/accounts_fixture.h"
#include "kernel/text.h"

namespace tallowmere::httpapi {
namespace {

using testing::AccountsApiTest;
using testing::Call;
using testing::FakeNetwork;
using testing::Received;
using namespace std::chrono_literals;

// Each test begins with one user, alice, and approver_ holds the token of a session of hers that
// may approve devices.
class DeviceEndpointsTest : public AccountsApiTest {
 protected:
  void SetUp() override {
    AddUser({.username = "alice"});
    approver_ = SignIn("alice");
  }

  static Call Post(std::string path, boost::json::object body) {
    return Call("POST", std::move(path)).Body(boost::json::serialize(body));
  }

  // The device name is the same for each profile, which is why the lookup test finds "Den TV" on a
  // phone's request.
  boost::json::object Start(std::string_view profile = "tv") {
    Received r = Serve(Post("/api/v1/auth/device/start", {{"client_profile", profile}, {"device_name", "Den TV"}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return Json(r);
  }

  Received Poll(const boost::json::object& started) {
    return Serve(Post("/api/v1/auth/device/poll", {{"device_code", started.at("device_code")}}).From("198.51.100.3"));
  }
  // As if the device had waited the advertised interval since its last poll.
  Received PollLater(const boost::json::object& started) {
    // Moves the last poll five seconds back, the interval that the start answer announces. A plain
    // second Poll would be refused as too fast whatever state the code is in.
    EXPECT_TRUE(db_.pool->Exec("UPDATE device_codes SET last_poll_at = ? WHERE user_code = ?",
                               db::Instant(std::chrono::system_clock::now()) - 5s, Text(started.at("user_code"))));
    return Poll(started);
  }

  // The decision is the last part of the path, "approve" or "deny", and the token says whose
  // session decides.
  Received Decide(std::string_view decision, std::string_view code, const std::string& token) {
    return Serve(WithBearer(Post("/api/v1/me/devices/" + std::string(decision), {{"code", code}}), token));
  }

  std::string approver_;
};

TEST_F(DeviceEndpointsTest, StartAnswersTheCodesAndWhereToApproveThem) {
  boost::json::object started = Start("tv");
  // Counts the keys so that a field added to the answer by accident is noticed too.
  EXPECT_EQ(started.size(), 6u);
  EXPECT_EQ(Text(started["device_code"]).size(), 43u);
  const std::string user_code = Text(started["user_code"]);
  EXPECT_EQ(user_code.size(), 9u);
  EXPECT_EQ(started["verification_url"], "http://files.example/activate");
  EXPECT_EQ(Text(started["verification_url_complete"]), "http://files.example/activate?code=" + user_code);
  // The code lives ten minutes, and the moment that passes before the answer is built rounds 600
  // down to 599.
  EXPECT_EQ(started["expires_in"], 599);
  EXPECT_EQ(started["interval"], 5);

  struct Case {
    std::string body;
    int status;
    // The two codes mark different stages: "invalid_profile" means the body was read and the
    // profile refused, even when it was left out. "bad_request" means the body did not decode,
    // because of an unknown key, a wrong type or no content.
    std::string code;
  } refused[] = {
      {R"({"client_profile":"web"})", 400, "invalid_profile"},
      {R"({"client_profile":"cli"})", 400, "invalid_profile"},
      {R"({"device_name":"no profile"})", 400, "invalid_profile"},
      {R"({"client_profile":"tv","remember":true})", 400, "bad_request"},
      {R"({"client_profile":7})", 400, "bad_request"},
      {"", 400, "bad_request"},
  };
  for (const Case& c : refused) {
    Received r = Serve(Call("POST", "/api/v1/auth/device/start").Body(c.body));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(CodeOf(r), c.code) << c.body;
  }
  EXPECT_EQ(DetailOf(Serve(Call("POST", "/api/v1/auth/device/start").Body(refused[0].body))),
            "Device sign-in is for tv, desktop, tablet and phone clients.");
}

TEST_F(DeviceEndpointsTest, PublicBaseComesFromTheNetworkTheConfigurationOrTheRequest) {
  struct Case {
    std::string effective, configured;
    bool tls;
    std::string url;
  } cases[] = {
      {"https://files.example.net", "https://configured.example.org", false, "https://files.example.net/activate"},
      {"", "https://configured.example.org/", false, "https://configured.example.org/activate"},
      {"", "", false, "http://files.example/activate"},
      {"", "", true, "https://files.example/activate"},
  };
  for (const Case& c : cases) {
    // The server keeps a pointer to this object, so it is declared first and destroyed last.
    FakeNetwork network;
    network.public_url = c.effective;
    auto server = MakeServer([&](Deps& d) {
      d.network = &network;
      d.config.public_url = c.configured;
    });
    Call start = Call("POST", "/api/v1/auth/device/start").Body(R"({"client_profile":"phone"})");
    // With no address published or configured, the scheme follows the connection of the request.
    if (c.tls) start.OverTls();
    Received r = testing::Serve(server->Handler(), start);
    EXPECT_EQ(Text(Json(r)["verification_url"]), c.url) << c.effective << " " << c.configured;
  }
}

TEST_F(DeviceEndpointsTest, PollAnswersEachStateOfTheCode) {
  boost::json::object started = Start("tv");
  Received pending = Poll(started);
  EXPECT_EQ(pending.status, 202);
  EXPECT_EQ(pending.body, "{\"status\":\"authorization_pending\"}\n");
  // The second poll follows at once and is refused, but the code survives: after the interval it
  // is pending again.
  Received fast = Poll(started);
  EXPECT_EQ(fast.status, 429);
  EXPECT_EQ(fast.headers.Get("Retry-After"), "5");
  EXPECT_EQ(Json(fast)["status"], "slow_down");
  EXPECT_EQ(PollLater(started).status, 202);

  ASSERT_EQ(Decide("approve", Text(started["user_code"]), approver_).status, 200);
  Received signed_in = PollLater(started);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  // A TV collects its token from the body, so no cookie may be set beside it.
  EXPECT_FALSE(signed_in.headers.Has("Set-Cookie"));
  boost::json::object answer = Json(signed_in);
  EXPECT_EQ(answer["status"], "ok");
  EXPECT_EQ(answer["client_profile"], "tv");
  const std::string token = Text(answer["token"]);
  // Using the token proves that it belongs to the announced session and to the person who
  // approved, not merely that some string came back.
  Received me = Serve(WithBearer(Call("GET", "/api/v1/me"), token));
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(Json(me)["session"].at("id"), answer["session_id"]);
  EXPECT_EQ(Json(me)["user"].at("username"), "alice");

  // The session is handed out once. A device that asks again gets the answer for an unknown code,
  // even after waiting.
  Received again = PollLater(started);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(DetailOf(again), "Unknown code.");

  boost::json::object denied = Start();
  ASSERT_EQ(Decide("deny", Text(denied["user_code"]), approver_).status, 204);
  // The first poll of a fresh code needs no waiting time, so Poll is enough here and for the
  // expired code below.
  Received refused = Poll(denied);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(CodeOf(refused), "access_denied");
  EXPECT_EQ(DetailOf(refused), "The sign-in was declined.");

  boost::json::object late = Start();
  ASSERT_TRUE(db_.pool->Exec("UPDATE device_codes SET expires_at = ? WHERE user_code = ?", "2001-01-01T00:00:00Z",
                             Text(late["user_code"])));
  Received expired = Poll(late);
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(CodeOf(expired), "expired_token");
  EXPECT_EQ(DetailOf(expired), "The code expired. Ask for a new one.");

  // One code has the wrong length, the other the right length of 43 but was never issued. Both
  // must get the same answer.
  for (const std::string& body : {std::string(R"({"device_code":"x"})"), std::string(R"({"device_code":")") +
                                                                               std::string(43, 'A') + "\"}"}) {
    Received unknown = Serve(Call("POST", "/api/v1/auth/device/poll").Body(body));
    EXPECT_EQ(unknown.status, 404) << body;
    EXPECT_EQ(CodeOf(unknown), "not_found");
  }
  EXPECT_EQ(Serve(Call("POST", "/api/v1/auth/device/poll").Body(R"({"code":"x"})")).status, 400);
}

// Approval already creates a session and keeps its token sealed until the device fetches it. If
// the time runs out first, the late poll must not only be refused but also clear away both.
TEST_F(DeviceEndpointsTest, AnApprovalPastItsTimeIsNotCollectedAndItsSessionEnds) {
  boost::json::object started = Start();
  const std::string code = Text(started["user_code"]);
  ASSERT_EQ(Decide("approve", code, approver_).status, 200);
  ASSERT_TRUE(db_.pool->Exec("UPDATE device_codes SET expires_at = ? WHERE user_code = ?", "2001-01-01T00:00:00Z", code));

  Received late = Poll(started);
  EXPECT_EQ(late.status, 410) << late.body;
  EXPECT_EQ(CodeOf(late), "expired_token");
  // The API does not show these columns, so the row is read directly. The join also requires that
  // the code still points at its session after the token is gone.
  auto row = db_.pool->QueryRow(
      "SELECT d.status, d.token_sealed IS NULL, s.revoked_at IS NOT NULL FROM device_codes d "
      "JOIN sessions s ON s.id = d.session_id WHERE d.user_code = ?",
      code);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "expired");
  EXPECT_TRUE(row->Bool(1)) << "the token is gone";
  EXPECT_TRUE(row->Bool(2)) << "the waiting session is revoked";
  // A further poll still says expired: the clean-up must not turn the code into an unknown one.
  EXPECT_EQ(PollLater(started).status, 410);
}

TEST_F(DeviceEndpointsTest, ASuspendedSessionCanNeitherApproveNorDeny) {
  const std::string code = Text(Start()["user_code"]);
  // Suspends only the session behind the approver's token, after the code was started, so the
  // refusals below come from the session and not from the code.
  ASSERT_TRUE(accounts_->SuspendSession(accounts_->Authenticate(approver_)->session.id, "many deletions"));
  for (const char* decision : {"approve", "deny"}) {
    Received r = Decide(decision, code, approver_);
    EXPECT_EQ(r.status, 403) << decision;
    EXPECT_EQ(CodeOf(r), "session_suspended") << decision;
  }
  EXPECT_EQ(Serve(WithBearer(Call("GET", "/api/v1/me/devices/pending?code=" + code), approver_)).status, 200)
      << "still pending, and looking it up is reading";
}

TEST_F(DeviceEndpointsTest, ApproverLooksUpApprovesAndDenies) {
  const std::string tv = SignIn("alice", "tv");
  boost::json::object first = Start("phone");
  const std::string code = Text(first["user_code"]);

  // People may type the code in small letters; the lookup must find it and answer with the form
  // that was issued.
  Received looked_up = Serve(WithBearer(Call("GET", "/api/v1/me/devices/pending?code=" + AsciiLower(code)), approver_));
  ASSERT_EQ(looked_up.status, 200) << looked_up.body;
  boost::json::object request = Json(looked_up);
  EXPECT_EQ(Text(request["user_code"]), code);
  EXPECT_EQ(request["client_profile"], "phone");
  EXPECT_EQ(request["device_name"], "Den TV");
  EXPECT_EQ(request["status"], "pending");

  // The requests run while the array is built, from top to bottom, and each row meets the state
  // that the rows before it left. The refused attempts must leave the code pending so that
  // "approves" can succeed, and the rows after it find it already decided. A TV may deny a request
  // although it may not approve one.
  const testing::Expected cases[] = {
      {"tv approves", Decide("approve", code, tv), 403, "forbidden", "A TV session cannot approve other devices."},
      {"unknown code", Decide("approve", "ZZZZ-ZZZZ", approver_), 404, "not_found",
       "No sign-in request matches that code."},
      {"unknown key", Serve(WithBearer(Call("POST", "/api/v1/me/devices/approve").Body(R"({"user_code":"x"})"),
                                       approver_)),
       400, "bad_request", "The request body is not valid JSON for this endpoint."},
      {"no session", Serve(Post("/api/v1/me/devices/approve", {{"code", code}})), 401, "unauthenticated",
       "Sign in to continue."},
      {"lookup without a code", Serve(WithBearer(Call("GET", "/api/v1/me/devices/pending"), approver_)), 404,
       "not_found", "No sign-in request matches that code. Codes expire after ten minutes."},
      {"approves", Decide("approve", code, approver_), 200, "", ""},
      {"lookup after approval", Serve(WithBearer(Call("GET", "/api/v1/me/devices/pending?code=" + code), approver_)),
       404, "not_found", "No sign-in request matches that code. Codes expire after ten minutes."},
      {"approves twice", Decide("approve", code, approver_), 404, "not_found", "No sign-in request matches that code."},
      {"denies the approved", Decide("deny", code, approver_), 404, "not_found",
       "No sign-in request matches that code."},
      {"tv denies", Decide("deny", Text(Start()["user_code"]), tv), 204, "", ""},
  };
  ExpectAnswers(cases);
  // Index 5 is the "approves" row, so a row inserted before it shifts this check.
  EXPECT_EQ(Json(cases[5].answer)["status"], "approved");
}

}  // namespace
}  // namespace tallowmere::httpapi
