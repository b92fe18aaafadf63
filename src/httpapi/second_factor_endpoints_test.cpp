/*
 * Enrols a user in TOTP through the HTTP endpoints, completes sign-ins with codes and recovery
 * codes, and checks the limits on guessing. The fixture keeps one signed-in web session for the
 * user's own routes, and its helpers chain the steps: enrol to get the secret, sign in with the
 * password to get a challenge, then complete the challenge with a code. A code's time step cannot
 * be used twice, so tests carry the confirming step along and go on with the step after it.
 * Several checks depend on exact counts of wrong attempts, so adding a request in the middle can
 * shift a lockout.
 */
#include <gtest/gtest.h>

#include "httpapi/accounts_fixture.h"
#include "ids/encoding.h"
#include "mfa/mfa.h"

namespace tallowmere::httpapi {
namespace {

using testing::AccountsApiTest;
using testing::Call;
using testing::kPassword;
using testing::kStepUp;
using testing::Received;

// The 30-second step of now, and a code of a step.
int64_t StepNow() { return static_cast<int64_t>(mfa::Step(std::chrono::floor<std::chrono::seconds>(
    std::chrono::system_clock::now()))); }
// Steps are signed in these tests so that offsets can be added freely, and are converted only for
// the call.
std::string TotpCode(const std::string& secret, int64_t step) { return mfa::Code(secret, static_cast<uint64_t>(step)); }


class SecondFactorEndpointsTest : public AccountsApiTest {
 protected:
  void SetUp() override {
    AddUser({.username = "alice"});
    // Signed in before any enrolment, so no second factor is asked for. As the session that
    // enrols, it also survives when enrolment ends the others.
    token_ = SignIn("alice");
  }

  Received Me(std::string method, std::string path, std::string body = "") {
    Call call(std::move(method), std::move(path));
    if (!body.empty()) call.Body(std::move(body));
    return Serve(WithBearer(call, token_));
  }

  // Enrols through the endpoints; answers the raw secret and the step of
  // the code that confirmed it.
  std::pair<std::string, int64_t> Enrol() {
    // The password goes along because beginning an enrolment requires step-up.
    Received begun = Me("POST", "/api/v1/me/mfa/totp/begin", kStepUp);
    EXPECT_EQ(begun.status, 200) << begun.body;
    // The endpoint gives the secret as Base32 text, while codes are computed from the raw bytes.
    const std::string secret = ids::DecodeBase32(Text(Json(begun)["secret"])).value_or("");
    // Taken once and returned, so the caller knows exactly which step has been used up even if the
    // clock moves on.
    const int64_t step = StepNow();
    Received confirmed = Me("POST", "/api/v1/me/mfa/totp/confirm", R"({"code":")" + TotpCode(secret, step) + "\"}");
    EXPECT_EQ(confirmed.status, 200) << confirmed.body;
    return {secret, step};
  }

  // A password sign-in that stops at the second factor; answers the challenge.
  std::string Challenge(std::string_view profile = "") {
    Received r = Login("alice", kPassword, profile);
    EXPECT_EQ(Text(Json(r)["status"]), "mfa_required") << r.body;
    return Text(Json(r)["mfa_token"]);
  }

  Received Complete(const std::string& challenge, const std::string& code) {
    // Sent without a bearer token, because the challenge is what identifies the sign-in.
    return Serve(Call("POST", "/api/v1/auth/mfa")
                     .Body(boost::json::serialize(boost::json::object{{"mfa_token", challenge}, {"code", code}})));
  }

  std::string token_;
};

TEST_F(SecondFactorEndpointsTest, EnrolmentShowsTheSecretConfirmsAndReportsTheStatus) {
  Received before = Me("GET", "/api/v1/me/mfa");
  ASSERT_EQ(before.status, 200);
  // The body is compared as text, which fixes the field order and requires the zero counts to be
  // written out.
  EXPECT_EQ(before.body,
            "{\"totp_enabled\":false,\"recovery_codes_left\":0,\"passkey_count\":0,\"totp_pending_enrollment\":false,"
            "\"recovery_codes_total\":0}\n");

  Received early = Me("POST", "/api/v1/me/mfa/totp/confirm", R"({"code":"123456"})");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(CodeOf(early), "mfa_not_enrolled");
  EXPECT_EQ(DetailOf(early), "Start enrolment first.");

  Received begun = Me("POST", "/api/v1/me/mfa/totp/begin", kStepUp);
  ASSERT_EQ(begun.status, 200);
  boost::json::object enrollment = Json(begun);
  const std::string secret_text = Text(enrollment["secret"]);
  // 32 Base32 characters of 5 bits each make a secret of 160 bits, or 20 bytes.
  EXPECT_EQ(secret_text.size(), 32u);
  EXPECT_TRUE(Text(enrollment["uri"]).starts_with("otpauth://totp/Fernholt:alice?algorithm=SHA1&digits=6"))
      << Text(enrollment["uri"]);
  EXPECT_EQ(Json(Me("GET", "/api/v1/me/mfa"))["totp_pending_enrollment"], true);

  const std::string secret = *ids::DecodeBase32(secret_text);
  // Five steps of 30 seconds put this code 150 seconds ahead, outside the accepted range.
  const std::string wrong = TotpCode(secret, StepNow() + 5);
  Received refused = Me("POST", "/api/v1/me/mfa/totp/confirm", R"({"code":")" + wrong + "\"}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(CodeOf(refused), "mfa_invalid");
  EXPECT_EQ(DetailOf(refused), "That code is not valid. Check the time on your phone and try again.");

  // The refused code left the enrolment pending, so the same secret can still be confirmed.
  Received confirmed = Me("POST", "/api/v1/me/mfa/totp/confirm", R"({"code":")" + TotpCode(secret, StepNow()) + "\"}");
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  boost::json::object codes = Json(confirmed);
  EXPECT_EQ(codes.size(), 1u);
  ASSERT_EQ(codes["recovery_codes"].as_array().size(), 10u);
  EXPECT_EQ(Text(codes["recovery_codes"].as_array()[0]).size(), 11u);

  boost::json::object status = Json(Me("GET", "/api/v1/me/mfa"));
  EXPECT_EQ(status["totp_enabled"], true);
  EXPECT_EQ(status["recovery_codes_left"], 10);
  // The right password is sent, so the refusal is due to the authenticator already being enabled.
  Received again = Me("POST", "/api/v1/me/mfa/totp/begin", kStepUp);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(CodeOf(again), "mfa_already_enabled");
  EXPECT_EQ(DetailOf(again), "An authenticator app is already enabled. Disable it first.");
}

TEST_F(SecondFactorEndpointsTest, ChallengeTakesANewCodeOnceAndLocksAfterFiveWrongOnes) {
  auto [secret, confirmed_step] = Enrol();
  const std::string challenge = Challenge();

  // The replayed and the future code are both tried on the real challenge and use up two of its
  // five tries, so the successful attempt below is the third.
  const testing::Expected cases[] = {
      {"no body", Serve(Call("POST", "/api/v1/auth/mfa")), 400, "bad_request"},
      {"unknown key", Serve(Call("POST", "/api/v1/auth/mfa").Body(R"({"mfa_token":"x","code":"1","otp":"1"})")), 400,
       "bad_request"},
      {"unknown challenge", Complete(ids::Secret(32), "123456"), 401, "mfa_invalid"},
      {"the confirming code replayed", Complete(challenge, TotpCode(secret, confirmed_step)), 401, "mfa_invalid"},
      {"a code from the future", Complete(challenge, TotpCode(secret, confirmed_step + 9)), 401, "mfa_invalid"},
  };
  ExpectAnswers(cases);
  EXPECT_EQ(DetailOf(cases[2].answer), "That code is not valid.");

  // The confirming step is spent, so the code of the next one is used. It is accepted one step
  // early, which spares the test a wait of up to 30 seconds.
  Received done = Complete(challenge, TotpCode(secret, confirmed_step + 1));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Json(done)["status"], "ok");
  EXPECT_FALSE(Json(done).contains("token")) << "a web sign-in gets the cookie";
  EXPECT_TRUE(done.headers.Get("Set-Cookie").starts_with("tm_session="));

  // A fresh challenge starts with its own five tries, so the wrong codes above do not count
  // towards it.
  const std::string locked = Challenge("phone");
  for (int attempt = 1; attempt <= 5; ++attempt) {
    Received wrong = Complete(locked, "000000");
    // Attempts 1 to 4 are merely invalid; the fifth closes the challenge and says so.
    EXPECT_EQ(CodeOf(wrong), attempt < 5 ? "mfa_invalid" : "mfa_locked") << attempt;
    if (attempt == 5) {
      EXPECT_EQ(DetailOf(wrong), "Too many attempts. Sign in again with your password.");
    }
  }
  EXPECT_EQ(CodeOf(Complete(locked, TotpCode(secret, StepNow() + 1))), "mfa_invalid");
}

TEST_F(SecondFactorEndpointsTest, ARecoveryCodeCompletesAPhoneSignInWithTheTokenInTheBody) {
  Enrol();
  Received regenerated = Me("POST", "/api/v1/me/mfa/recovery-codes", R"({"password":"correct horse battery"})");
  ASSERT_EQ(regenerated.status, 200);
  // Taken from the regenerated set, and from the middle of it, since the codes can be used in any
  // order.
  const std::string code = Text(Json(regenerated)["recovery_codes"].as_array()[3]);
  Received done = Complete(Challenge("phone"), code);
  ASSERT_EQ(done.status, 200) << done.body;
  // A phone gets its token in the body instead of a cookie, and the next line proves that token by
  // using it.
  EXPECT_FALSE(done.headers.Has("Set-Cookie"));
  EXPECT_EQ(Serve(WithBearer(Call("GET", "/api/v1/me"), Text(Json(done)["token"]))).status, 200);
  // Ten codes were issued and one was spent on the sign-in.
  EXPECT_EQ(Json(Me("GET", "/api/v1/me/mfa"))["recovery_codes_left"], 9);
}

TEST_F(SecondFactorEndpointsTest, StepUpGuardsDisablingAndRegenerating) {
  const std::string other = SignIn("alice", "desktop");
  // The first case passes step-up and fails only because nothing is enrolled. The others stop
  // earlier, at the body or at the password.
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
  } cases[] = {
      {"POST", "/api/v1/me/mfa/recovery-codes", R"({"password":"correct horse battery"})", 409, "mfa_not_enrolled"},
      {"DELETE", "/api/v1/me/mfa/totp", R"({"password":""})", 403, "step_up_required"},
      {"DELETE", "/api/v1/me/mfa/totp", R"({})", 403, "step_up_required"},
      {"DELETE", "/api/v1/me/mfa/totp", R"({"password":"not the password"})", 403, "step_up_failed"},
      {"POST", "/api/v1/me/mfa/recovery-codes", R"({"password":"not the password"})", 403, "step_up_failed"},
      {"DELETE", "/api/v1/me/mfa/totp", "", 400, "bad_request"},
      {"DELETE", "/api/v1/me/mfa/totp", R"({"password":1})", 400, "bad_request"},
  };
  for (const Case& c : cases) {
    Received r = Me(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(CodeOf(r), c.code) << c.method << " " << c.body;
  }
  EXPECT_EQ(DetailOf(Me("DELETE", "/api/v1/me/mfa/totp", "{}")), "Confirm your password to continue.");
  EXPECT_EQ(DetailOf(Me("DELETE", "/api/v1/me/mfa/totp", R"({"password":"nope"})")), "The password is incorrect.");
  // Two wrong passwords in the table and one just above make three. Empty passwords and malformed
  // bodies never reach the verification.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'auth.step_up' AND result = 'failure'"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username = 'alice' AND locked_until IS NOT NULL"), 1)
      << "three failures lock the account";
  // The lock would refuse even the right password, so it has to be cleared before Enrol can step
  // up.
  ASSERT_TRUE(db_.pool->Exec("UPDATE users SET failed_login_count = 0, locked_until = NULL"));

  Enrol();
  Received disabled = Me("DELETE", "/api/v1/me/mfa/totp", R"({"password":"correct horse battery"})");
  EXPECT_EQ(disabled.status, 204);
  EXPECT_EQ(disabled.body, "");
  EXPECT_EQ(Json(Me("GET", "/api/v1/me/mfa"))["totp_enabled"], false);
  EXPECT_EQ(Serve(WithBearer(Call("GET", "/api/v1/me"), other)).status, 401) << "other sessions end";
  EXPECT_EQ(Me("GET", "/api/v1/me").status, 200);
}

// What a stolen session alone could do: turn TOTP on with a secret the
// intruder holds.
TEST_F(SecondFactorEndpointsTest, EnrolmentNeedsThePasswordNoTvAndEndsTheOtherSessions) {
  const std::string other = SignIn("alice", "desktop");
  const std::string tv = SignIn("alice", "tv");
  const std::string begin = "/api/v1/me/mfa/totp/begin";
  // The TV session sends the right password and is still refused, so the profile alone decides
  // that case.
  const testing::Expected refused[] = {
      {"no password", Me("POST", begin, "{}"), 403, "step_up_required", "Confirm your password to continue."},
      {"a wrong password", Me("POST", begin, R"({"password":"not the password"})"), 403, "step_up_failed"},
      {"no body", Me("POST", begin), 400, "bad_request"},
      {"a tv session", Serve(WithBearer(Call("POST", begin).Body(kStepUp), tv)), 403, "forbidden",
       "A TV session cannot add a way to sign in."},
  };
  ExpectAnswers(refused);
  // None of the refused requests may leave a half-begun enrolment behind.
  EXPECT_EQ(Json(Me("GET", "/api/v1/me/mfa"))["totp_pending_enrollment"], false);

  Enrol();
  EXPECT_EQ(Serve(WithBearer(Call("GET", "/api/v1/me"), other)).status, 401);
  EXPECT_EQ(Serve(WithBearer(Call("GET", "/api/v1/me"), tv)).status, 401);
  EXPECT_EQ(Me("GET", "/api/v1/me").status, 200) << "the enrolling session stays";
}

// Each correct password opens a fresh challenge of five tries; the account
// counts every wrong code until a right one.
TEST_F(SecondFactorEndpointsTest, WrongCodesCountAgainstTheAccountAcrossChallenges) {
  auto [secret, confirmed_step] = Enrol();
  Received regenerated = Me("POST", "/api/v1/me/mfa/recovery-codes", kStepUp);
  ASSERT_EQ(regenerated.status, 200);
  const std::string recovery = Text(Json(regenerated)["recovery_codes"].as_array()[0]);
  auto wrong = [&](const std::string& challenge, int times) {
    // Only the status is checked, because it is 401 both for an invalid code and for a locked
    // challenge.
    for (int i = 0; i < times; ++i) EXPECT_EQ(Complete(challenge, "000000").status, 401);
  };

  const std::string first = Challenge();
  wrong(first, 4);
  ASSERT_EQ(Complete(first, recovery).status, 200) << "a right code clears the count";
  // The count starts from zero after the recovery code. Five wrong codes here and three on the
  // next challenge make eight.
  wrong(Challenge(), 5);
  wrong(Challenge(), 3);
  // Both challenges are opened before the lockout, because afterwards the password sign-in that
  // creates them is refused.
  const std::string last = Challenge();
  const std::string open = Challenge();
  wrong(last, 1);
  // This challenge has seen just two wrong codes, so the lock comes from the account: 5 + 3 + 1 +
  // 1 = 10.
  EXPECT_EQ(CodeOf(Complete(last, "000000")), "mfa_locked") << "the tenth wrong code in a row";
  // The open challenge was never tried and its code is unused, so only the locked account explains
  // the refusal. The password sign-in looks the same as one with a wrong password.
  const testing::Expected locked[] = {
      {"the right code", Complete(open, TotpCode(secret, confirmed_step + 1)), 401, "mfa_locked",
       "Too many attempts. Sign in again with your password."},
      {"the right password", Login("alice"), 401, "invalid_credentials"},
  };
  ExpectAnswers(locked);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'auth.lockout'"), 1);
}

TEST_F(SecondFactorEndpointsTest, ALockedAccountRefusesEvenTheRightStepUpPassword) {
  // Every one of these failures, including the one that locks the account, reads as a wrong
  // password.
  for (int i = 0; i < testing::kMaxFailures; ++i) {
    EXPECT_EQ(CodeOf(Me("DELETE", "/api/v1/me/mfa/totp", R"({"password":"not the password"})")), "step_up_failed");
  }
  // The password is right in all three requests, and the answers still do not reveal that the
  // account is locked.
  const testing::Expected refused[] = {
      {"disabling", Me("DELETE", "/api/v1/me/mfa/totp", kStepUp), 403, "step_up_failed", "The password is incorrect."},
      {"enrolling", Me("POST", "/api/v1/me/mfa/totp/begin", kStepUp), 403, "step_up_failed"},
      {"changing the password",
       Me("POST", "/api/v1/me/password",
          R"({"current_password":"correct horse battery","new_password":"a new and longer passphrase"})"),
       403, "step_up_failed", "The current password is incorrect."},
  };
  ExpectAnswers(refused);
  // Attempts refused by the lock are recorded as denied, apart from the failures that led to it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'auth.step_up' AND result = 'denied'"), 3);
  EXPECT_EQ(Count("SELECT failed_login_count FROM users WHERE username = 'alice'"), 0)
      << "a guess while locked is not even counted";
}

// Without a limit per address, a stolen session could guess the password
// at the lockout's pace forever from many sessions.
TEST_F(SecondFactorEndpointsTest, RoutesThatTakeThePasswordPassTheSignInLimiter) {
  const std::pair<std::string, std::string> routes[] = {
      {"POST", "/api/v1/me/password"},           {"POST", "/api/v1/me/mfa/totp/begin"},
      {"DELETE", "/api/v1/me/mfa/totp"},         {"POST", "/api/v1/me/mfa/recovery-codes"},
      {"POST", "/api/v1/me/passkeys/register/begin"}, {"DELETE", "/api/v1/me/passkeys/some-id"},
  };
  for (const auto& [method, path] : routes) {
    // A new server for each route starts with an unused allowance of one request per minute, so
    // the routes cannot use up each other's.
    std::unique_ptr<Server> limited = MakeServer([](Deps& deps) { deps.config.security.login_rate_per_minute = 1; });
    auto call = [&] { return testing::Serve(limited->Handler(), WithBearer(Call(method, path).Body("{}"), token_)); };
    // An empty object carries no password, so the first call need not succeed; it only has to get
    // past the limiter.
    EXPECT_NE(call().status, 429) << method << " " << path;
    Received second = call();
    EXPECT_EQ(second.status, 429) << method << " " << path;
    EXPECT_EQ(CodeOf(second), "rate_limited") << method << " " << path;
  }
}

TEST_F(SecondFactorEndpointsTest, OwnAccountRoutesNeedASession) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/me/mfa"},
           {"POST", "/api/v1/me/mfa/totp/begin"},
           {"POST", "/api/v1/me/mfa/totp/confirm"},
           {"DELETE", "/api/v1/me/mfa/totp"},
           {"POST", "/api/v1/me/mfa/recovery-codes"}}) {
    // The body is valid JSON and only the bearer token is absent, so the 401 is due to the lack of
    // a session.
    EXPECT_EQ(Serve(Call(method, path).Body("{}")).status, 401) << method << " " << path;
  }
}

}  // namespace
}  // namespace tallowmere::httpapi
