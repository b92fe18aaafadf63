/*
 * Drives the passkey endpoints over HTTP with a software authenticator in the browser's place. A
 * helper asks a begin endpoint for a challenge, lets the authenticator answer its options, and
 * sends that answer to the matching finish endpoint with the challenge id in a header. The
 * authenticator lives as long as the test, so a sign-in can use the passkey an earlier
 * registration left on it. Passkeys are off until a test calls Configure, which must come before
 * any registration or sign-in that is meant to succeed.
 */
#include <gtest/gtest.h>

#include "httpapi/accounts_fixture.h"
#include "testutil/authenticator.h"

namespace tallowmere::httpapi {
namespace {

using testing::AccountsApiTest;
using testing::Call;
using testing::kPassword;
using testing::kStepUp;
using testing::Received;
using testutil::SoftAuthenticator;

// The server is configured with this origin and the authenticator answers for it; the two must
// agree, and its host must match the relying party id given in Configure.
constexpr std::string_view kOrigin = "https://files.example.com";

class PasskeyEndpointsTest : public AccountsApiTest {
 protected:
  // Configure is left out here on purpose of the first test, which needs a server without a
  // relying party.
  void SetUp() override {
    alice_ = AddUser({.username = "alice"});
    token_ = SignIn("alice");
  }

  void Configure() {
    // A failed ASSERT leaves only this function, not the test that called it; the test runs on and
    // fails at its next step.
    ASSERT_TRUE(accounts_->ConfigurePasskeys("files.example.com", "Fernholt", {std::string(kOrigin)}));
  }

  // Empty arguments have a meaning: no body at all for an empty body, and alice's own token for an
  // empty token. So Me("POST", path) and Me("POST", path, "{}") test different refusals, 400 and
  // 403 at register/begin.
  Received Me(std::string method, std::string path, std::string body = "", const std::string& token = "") {
    Call call(std::move(method), std::move(path));
    if (!body.empty()) call.Body(std::move(body));
    return Serve(WithBearer(call, token.empty() ? token_ : token));
  }

  // The options are nested as options.publicKey, the shape browsers take for WebAuthn calls.
  // Returned by value, so the result does not hang on the parsed reply.
  static boost::json::object PublicKey(const Received& begun) {
    return Json(begun)["options"].as_object()["publicKey"].as_object();
  }

  // Registers a passkey through the endpoints; answers the finish reply.
  Received Register(std::string_view name, const SoftAuthenticator::Tamper& tamper = {}) {
    // Each call begins a challenge of its own, with the password in the body. The check below is
    // an EXPECT because a fatal assertion cannot be used in a function that returns a value.
    Received begun = Me("POST", "/api/v1/me/passkeys/register/begin", kStepUp);
    EXPECT_EQ(begun.status, 200) << begun.body;
    return Serve(WithBearer(Call("POST", "/api/v1/me/passkeys/register/finish")
                                .With("X-Passkey-Challenge", Text(Json(begun)["challenge_id"]))
                                .With("X-Passkey-Name", std::string(name))
                                .Body(device_.Create(PublicKey(begun), tamper)),
                            token_));
  }

  // Sends no bearer token and no user name: the passkey alone has to tell the server who is
  // signing in.
  Received PasskeySignIn(std::string_view profile = "", const SoftAuthenticator::Tamper& tamper = {}) {
    Received begun = Serve(Call("POST", "/api/v1/auth/passkey/begin"));
    EXPECT_EQ(begun.status, 200) << begun.body;
    Call finish("POST", "/api/v1/auth/passkey/finish");
    finish.With("X-Passkey-Challenge", Text(Json(begun)["challenge_id"])).Body(device_.Get(PublicKey(begun), tamper));
    // Left out when empty, so that the server's own default profile is what gets tested.
    if (!profile.empty()) finish.With("X-Client-Profile", std::string(profile));
    return Serve(finish);
  }

  users::User alice_;
  std::string token_;
  // Holds the keys between Create and Get. Without an earlier registration it has no passkey that
  // the server knows.
  SoftAuthenticator device_{std::string(kOrigin)};
};

TEST_F(PasskeyEndpointsTest, WithoutARelyingPartyTheEndpointsSaySo) {
  Received login_begin = Serve(Call("POST", "/api/v1/auth/passkey/begin"));
  EXPECT_EQ(login_begin.status, 503);
  EXPECT_EQ(CodeOf(login_begin), "passkeys_unavailable");
  Received register_begin = Me("POST", "/api/v1/me/passkeys/register/begin", kStepUp);
  EXPECT_EQ(register_begin.status, 503);
  EXPECT_EQ(DetailOf(register_begin), "Passkeys are not available on this server right now.");
  // Finish does not answer 503 here: the error is none of the four that give 401, so it falls
  // through to the general 400.
  Received login_finish = Serve(Call("POST", "/api/v1/auth/passkey/finish").Body("{}"));
  EXPECT_EQ(login_finish.status, 400);
  EXPECT_EQ(CodeOf(login_finish), "bad_request");
  EXPECT_EQ(Me("POST", "/api/v1/me/passkeys/register/finish", "{}").status, 500);
  // Listing only reads what is stored, so it works without a relying party and shows an empty
  // array, not an error.
  EXPECT_EQ(Me("GET", "/api/v1/me/passkeys").body, "{\"passkeys\":[]}\n");
  EXPECT_NE(log_.str().find("passkey login begin"), std::string::npos);
}

TEST_F(PasskeyEndpointsTest, RegisterListAndSignIn) {
  Configure();
  // This challenge is never finished. Register below begins another, which shows that an open
  // challenge does not block the next one.
  Received begun = Me("POST", "/api/v1/me/passkeys/register/begin", kStepUp);
  ASSERT_EQ(begun.status, 200) << begun.body;
  EXPECT_EQ(Text(Json(begun)["challenge_id"]).size(), 32u);
  EXPECT_EQ(Text(PublicKey(begun)["rp"].as_object()["id"]), "files.example.com");

  // A name in ISO 8859-1 octets is stored as UTF-8.
  Received created = Register("Caf\xe9");
  ASSERT_EQ(created.status, 201) << created.body;
  // A lone 0xe9 announces a three-octet sequence that never comes, so the name is not UTF-8 and is
  // converted.
  EXPECT_EQ(Text(Json(created)["name"]), "Caf\xc3\xa9");
  Received listed = Me("GET", "/api/v1/me/passkeys");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(Json(listed)["passkeys"].as_array().size(), 1u);

  // Without a profile: a web session in the cookie, no token in the body.
  Received web = PasskeySignIn();
  ASSERT_EQ(web.status, 200) << web.body;
  EXPECT_EQ(Text(Json(web)["client_profile"]), "web");
  EXPECT_FALSE(Json(web).contains("token"));
  EXPECT_TRUE(std::string(web.headers.Get("Set-Cookie")).starts_with("tm_session="));
  Received phone = PasskeySignIn("phone");
  ASSERT_EQ(phone.status, 200) << phone.body;
  // Using the token as a bearer shows that it is live and belongs to alice, though the sign-in
  // never named her.
  const std::string token = Text(Json(phone)["token"]);
  EXPECT_EQ(Text(Json(Me("GET", "/api/v1/me", "", token))["user"].as_object()["username"]), "alice");

  Received unknown = PasskeySignIn("toaster");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(CodeOf(unknown), "bad_request");
}

// What a stolen session alone could do: plant a passkey that outlives it
// and signs in past the second factor.
TEST_F(PasskeyEndpointsTest, RegistrationNeedsThePasswordAndNoTv) {
  Configure();
  const std::string tv = SignIn("alice", "tv");
  const std::string begin = "/api/v1/me/passkeys/register/begin";
  // Begun by a web session so that the last case can present a real challenge with a fitting
  // answer; its 403 is then due to the TV session alone.
  Received begun_by_web = Me("POST", begin, kStepUp);
  ASSERT_EQ(begun_by_web.status, 200) << begun_by_web.body;
  // The requests run here, in the order listed, while the array is filled; ExpectAnswers only
  // compares the replies.
  const testing::Expected refused[] = {
      {"no password", Me("POST", begin, "{}"), 403, "step_up_required"},
      {"a wrong password", Me("POST", begin, R"({"password":"not the password"})"), 403, "step_up_failed"},
      {"no body", Me("POST", begin), 400, "bad_request"},
      {"a tv session", Me("POST", begin, kStepUp, tv), 403, "forbidden", "A TV session cannot add a way to sign in."},
      {"a tv session finishing",
       Serve(WithBearer(Call("POST", "/api/v1/me/passkeys/register/finish")
                            .With("X-Passkey-Challenge", Text(Json(begun_by_web)["challenge_id"]))
                            .Body(device_.Create(PublicKey(begun_by_web))),
                        tv)),
       403, "forbidden"},
  };
  ExpectAnswers(refused);
  // An empty list proves that the TV session's otherwise complete finish stored nothing.
  EXPECT_EQ(Me("GET", "/api/v1/me/passkeys").body, "{\"passkeys\":[]}\n");
}

TEST_F(PasskeyEndpointsTest, RefusalsAnswerAlike) {
  Configure();
  ASSERT_EQ(Register("").status, 201);
  Received bad = PasskeySignIn("", {.flip_signature = true});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(CodeOf(bad), "passkey_failed");
  // Set straight in the database, so that the next sign-in carries a good signature and only the
  // account's state can refuse it.
  ASSERT_TRUE(db_.pool->Exec("UPDATE users SET status = 'disabled' WHERE id = ?", alice_.id));
  Received disabled = PasskeySignIn();
  EXPECT_EQ(disabled.status, 401);
  // Whole bodies are compared, since a difference in any field would tell the two causes apart.
  EXPECT_EQ(disabled.body, bad.body);
  // The registrations below run with alice's token, so her account has to be active again.
  ASSERT_TRUE(db_.pool->Exec("UPDATE users SET status = 'active' WHERE id = ?", alice_.id));

  // The answer names another origin than the configured one, so it fails verification although its
  // challenge is good.
  Received refused = Register("", {.origin = "https://evil.example"});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(CodeOf(refused), "passkey_failed");
  // The challenge is the problem reported here, not the empty answer, so the code differs from the
  // case above.
  Received stale = Serve(WithBearer(Call("POST", "/api/v1/me/passkeys/register/finish")
                                        .With("X-Passkey-Challenge", "spent-or-unknown")
                                        .Body("{}"),
                                    token_));
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(CodeOf(stale), "passkey_challenge");
  EXPECT_EQ(DetailOf(stale), "The registration timed out. Start again.");
}

TEST_F(PasskeyEndpointsTest, DeletingNeedsThePasswordAndTheOwnPasskey) {
  Configure();
  Received created = Register("Laptop");
  ASSERT_EQ(created.status, 201);
  const std::string path = "/api/v1/me/passkeys/" + Text(Json(created)["id"]);

  // Three refusals in the order the checks run: no body fails decoding, an empty password counts
  // as missing, and a wrong one fails the comparison.
  Received no_body = Me("DELETE", path);
  EXPECT_EQ(no_body.status, 400);
  Received empty = Me("DELETE", path, R"({"password":""})");
  EXPECT_EQ(empty.status, 403);
  EXPECT_EQ(CodeOf(empty), "step_up_required");
  Received wrong = Me("DELETE", path, R"({"password":"wrong password"})");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(CodeOf(wrong), "step_up_failed");

  AddUser({.username = "bob"});
  // Bob confirms with a correct password, so he gets past the step-up and it is the ownership of
  // the passkey that stops him.
  Received foreign = Me("DELETE", path, boost::json::serialize(boost::json::object{{"password", kPassword}}),
                        SignIn("bob"));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(DetailOf(foreign), "No such passkey.");

  // Succeeds on the same path, which also shows that none of the refused attempts removed the
  // passkey.
  Received deleted = Me("DELETE", path, boost::json::serialize(boost::json::object{{"password", kPassword}}));
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(Me("GET", "/api/v1/me/passkeys").body, "{\"passkeys\":[]}\n");
}

TEST_F(PasskeyEndpointsTest, TheTwentyFirstRegistrationIsUnavailable) {
  Configure();
  // Twenty passkeys fit. The limit is enforced at begin, so the user learns of it before the
  // authenticator creates anything.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Register("").status, 201) << i;
  Received full = Me("POST", "/api/v1/me/passkeys/register/begin", kStepUp);
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(CodeOf(full), "passkeys_unavailable");
}

}  // namespace
}  // namespace tallowmere::httpapi
