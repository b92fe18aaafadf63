/*
 * Tests invitations, joining and open registration from outside, by sending requests and reading
 * answers, settings, audit rows and log. A shared fixture prepares an owner, an administrator and
 * a plain user, and is built over a base class so that the same helpers serve both the plain tests
 * and those with an SMTP server. An invitation's token is known only from the link in the created
 * answer, so tests create one first and cut the token out of it. Many steps depend on the ones
 * before, since invitations are used up and settings persist between requests.
 */
#include <gtest/gtest.h>

#include "httpapi/accounts_fixture.h"
#include "mail/mail.h"
#include "mail/smtp_server_fixture.h"
#include "settings/settings.h"

namespace tallowmere::httpapi {
namespace {

using testing::AccountsApiTestOn;
using testing::Call;
using testing::Received;

// 21 characters, well over the minimum of 12, and free of the user names used here.
constexpr char kNewPassword[] = "a long new passphrase";

// Base supplies the environment: plain googletest, or the SMTP server fixture. Because it is a
// template parameter, inherited members have to be reached through this-> in this class.
template <class Base>
class InvitationsOn : public AccountsApiTestOn<Base> {
 protected:
  void SetUp() override {
    Base::SetUp();
    // A skip or fatal failure inside Base::SetUp only returns from that function, so it has to be
    // noticed here before going on.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // "owner" and "admin" hold the same role and differ only in is_owner, so tests can tell what
    // needs the owner from what any administrator may do.
    this->AddUser({.username = "owner", .roles = {"admin"}, .is_owner = true});
    this->AddUser({.username = "admin", .roles = {"admin"}});
    this->AddUser({.username = "alice"});
    owner_ = this->SignIn("owner");
    admin_ = this->SignIn("admin");
  }

  Received As(const std::string& token, std::string method, std::string path, std::string body = "") {
    Call call(std::move(method), std::move(path));
    // With an empty string no body is attached to the call at all, as for GET and DELETE.
    if (!body.empty()) call.Body(std::move(body));
    return this->Serve(this->WithBearer(call, token));
  }

  // Creates an invitation as the administrator; answers the created body.
  boost::json::object Invite(std::string body = "{}") {
    // EXPECT rather than ASSERT, because googletest's fatal assertions can only be used in
    // functions that return void.
    Received r = As(admin_, "POST", "/api/v1/admin/invitations", std::move(body));
    EXPECT_EQ(r.status, 201) << r.body;
    return this->Json(r);
  }

  static std::string TokenOf(const boost::json::object& created) {
    const std::string link = AccountsApiTestOn<Base>::Text(created.at("link"));
    // Takes what follows the last slash: ".../join/abc" gives "abc". This relies on tokens never
    // containing a slash.
    return link.substr(link.rfind('/') + 1);
  }

  static std::string JoinBody(std::string_view username, std::string_view password = kNewPassword) {
    // Leaves out the display name and the address, which neither joining nor registering needs in
    // order to decode the body.
    return boost::json::serialize(boost::json::object{{"username", username}, {"password", password}});
  }

  std::string owner_;
  std::string admin_;
};

using InvitationEndpointsTest = InvitationsOn<::testing::Test>;

TEST_F(InvitationEndpointsTest, AdministratorsCreateListAndRevokeInvitations) {
  const std::string alice = SignIn("alice");
  boost::json::object created = Invite(R"({"email":"Friend@Example.org","note":"welcome"})");
  EXPECT_EQ(created["emailed"], false) << "no mail service";
  const std::string link = Text(created["link"]);
  EXPECT_TRUE(link.starts_with("http://files.example/join/")) << link;
  EXPECT_EQ(TokenOf(created).size(), 43u);
  boost::json::object invitation = created["invitation"].as_object();
  EXPECT_EQ(invitation["email"], "friend@example.org");
  // The request named no role, so this is the default.
  EXPECT_EQ(invitation["role"], "user");
  EXPECT_EQ(invitation["status"], "pending");

  // The rows are sent in this order while the table is built. "revoke twice" needs "revoke" before
  // it, and the accepted "admin by the owner" adds the second invitation that the list below
  // counts.
  const testing::Expected cases[] = {
      {"a user", As(alice, "POST", "/api/v1/admin/invitations", "{}"), 403, "forbidden",
       "Administrator access is required."},
      {"no session", Serve(Call("GET", "/api/v1/admin/invitations")), 401, "unauthenticated", "Sign in to continue."},
      {"bad address", As(admin_, "POST", "/api/v1/admin/invitations", R"({"email":"friend.example.org"})"), 400,
       "bad_request", "e-mail address is not valid"},
      {"admin by a non-owner", As(admin_, "POST", "/api/v1/admin/invitations", R"({"role":"admin"})"), 400,
       "bad_request", "only the owner can invite administrators"},
      {"unknown role", As(owner_, "POST", "/api/v1/admin/invitations", R"({"role":"support"})"), 400, "bad_request",
       "role \"support\" cannot be invited"},
      {"unknown key", As(admin_, "POST", "/api/v1/admin/invitations", R"({"emails":[]})"), 400, "bad_request",
       "The request body is not valid JSON for this endpoint."},
      {"admin by the owner", As(owner_, "POST", "/api/v1/admin/invitations", R"({"role":"admin"})"), 201, "", ""},
      {"revoke unknown", As(admin_, "DELETE", "/api/v1/admin/invitations/nope"), 404, "not_found",
       "No pending invitation with that id."},
      {"revoke", As(admin_, "DELETE", "/api/v1/admin/invitations/" + Text(invitation["id"])), 204, "", ""},
      {"revoke twice", As(admin_, "DELETE", "/api/v1/admin/invitations/" + Text(invitation["id"])), 404, "not_found",
       "No pending invitation with that id."},
  };
  ExpectAnswers(cases);

  Received listed = As(admin_, "GET", "/api/v1/admin/invitations");
  ASSERT_EQ(listed.status, 200);
  boost::json::array list = Json(listed)["invitations"].as_array();
  // The one from Invite and the owner's; the refused rows created none. The newest comes first,
  // and a revoked invitation stays in the list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("role"), "admin");
  EXPECT_EQ(list[1].at("status"), "revoked");
  EXPECT_EQ(listed.body.find(TokenOf(created)), std::string::npos) << "the token is shown once";
}

TEST_F(InvitationEndpointsTest, AnInviteeLooksTheInvitationUpAndJoinsOnce) {
  boost::json::object created = Invite(R"({"email":"bob@example.org","role":"guest"})");
  const std::string path = "/api/v1/join/" + TokenOf(created);
  // Sent without a session: holding the token is enough.
  Received info = Serve(Call("GET", path));
  ASSERT_EQ(info.status, 200);
  boost::json::object shown = Json(info);
  EXPECT_EQ(shown["email"], "bob@example.org");
  EXPECT_EQ(shown["role"], "guest");
  EXPECT_EQ(shown["note"], "") << "present even when empty";
  EXPECT_EQ(shown["product_name"], "Fernholt");
  EXPECT_EQ(shown["expires_at"], created["invitation"].at("expires_at"));

  const std::string weak_detail = "Choose a longer password: at least 12 characters, not a common one.";
  // Unlike the Expected tables, these requests are sent in the loop below, one after another on a
  // single invitation. The refused attempts must leave it usable, so the accepted row follows them
  // and "accepted twice" comes last. "abcdefghij" fails with 10 characters of the 12 needed;
  // "bobby's long passphrase" is long enough but contains the user name "bobby".
  struct Case {
    std::string what, body;
    int status;
    std::string code, detail;
  } cases[] = {
      {"ten characters", JoinBody("bob", "abcdefghij"), 400, "weak_password", weak_detail},
      {"contains the name", JoinBody("bobby", "bobby's long passphrase"), 400, "weak_password", weak_detail},
      {"name taken", JoinBody("alice"), 400, "bad_request", "username or email already in use"},
      {"name with a slash", JoinBody("bo/b"), 400, "bad_request",
       "username must be 2 to 64 characters without spaces, @, / or :"},
      {"unknown key", R"({"username":"bob","password":"x","invite":"y"})", 400, "bad_request",
       "The request body is not valid JSON for this endpoint."},
      {"accepted, another address asked for",
       R"({"username":"bob","password":"a long new passphrase","email":"mallory@example.net"})", 201, "", ""},
      {"accepted twice", JoinBody("bob2"), 404, "invite_invalid",
       "This invitation is not valid any more. Ask for a new one."},
  };
  for (const Case& c : cases) {
    Received r = Serve(Call("POST", path).Body(c.body));
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // An empty code marks the row that must succeed.
    if (c.code.empty()) {
      boost::json::object user = Json(r)["user"].as_object();
      EXPECT_EQ(user["username"], "bob");
      EXPECT_EQ(user["email"], "bob@example.org") << "the invitation's address";
      EXPECT_EQ(user["roles"], (boost::json::array{"guest"}));
      EXPECT_FALSE(r.headers.Has("Set-Cookie")) << "joining does not sign in";
      continue;
    }
    EXPECT_EQ(CodeOf(r), c.code) << c.what;
    EXPECT_EQ(DetailOf(r), c.detail) << c.what;
  }
  // Works because the accepted row spells out the same password as kNewPassword.
  EXPECT_EQ(Login("bob", kNewPassword).status, 200);
  // Once accepted, the invitation can no longer be looked up either.
  EXPECT_EQ(Serve(Call("GET", path)).status, 404);
}

TEST_F(InvitationEndpointsTest, ExpiredRevokedAndMadeUpTokensAreInvalid) {
  boost::json::object expired = Invite();
  // Moves the expiry into the past directly in the database, so the test need not wait.
  ASSERT_TRUE(db_.pool->Exec("UPDATE invitations SET expires_at = '2001-01-01T00:00:00Z' WHERE id = ?",
                             Text(expired["invitation"].at("id"))));
  boost::json::object revoked = Invite();
  ASSERT_EQ(As(admin_, "DELETE", "/api/v1/admin/invitations/" + Text(revoked["invitation"].at("id"))).status, 204);
  // Four ways to be invalid: expired, revoked, freshly made up, and far too short. Each has to
  // give the same code for looking up and for joining.
  for (const std::string& token : {TokenOf(expired), TokenOf(revoked), ids::Secret(32), std::string("short")}) {
    for (const Call& call : {Call("GET", "/api/v1/join/" + token), Call("POST", "/api/v1/join/" + token).Body(JoinBody("carol"))}) {
      Received r = Serve(call);
      EXPECT_EQ(r.status, 404) << call.method << " " << token;
      EXPECT_EQ(CodeOf(r), "invite_invalid");
    }
  }
  // The status alone would not show a user created before the refusal, so the table is checked
  // too.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username = 'carol'"), 0);
}

TEST_F(InvitationEndpointsTest, OnlyTheOwnerOpensRegistrationAndThenAnyoneMayRegister) {
  const std::string closed_detail =
      "This server does not accept open registration. Ask the owner for an invitation.";
  Received public_view = Serve(Call("GET", "/api/v1/system/registration"));
  // The exact text includes the line break that ends the JSON answer.
  EXPECT_EQ(public_view.body, "{\"open\":false,\"product_name\":\"Fernholt\"}\n");
  // Deliberately broken JSON: 403 instead of 400 shows that the policy is checked before the body
  // is read.
  Received closed = Serve(Call("POST", "/api/v1/register").Body("{not json"));
  EXPECT_EQ(closed.status, 403);
  EXPECT_EQ(CodeOf(closed), "registration_closed");
  EXPECT_EQ(DetailOf(closed), closed_detail);

  Received by_admin = As(admin_, "PUT", "/api/v1/admin/registration", R"({"open":true})");
  EXPECT_EQ(by_admin.status, 403);
  EXPECT_EQ(DetailOf(by_admin), "Only the owner can change the registration policy.");
  EXPECT_EQ(As(admin_, "GET", "/api/v1/admin/registration").body, "{\"open\":false}\n") << "but may read it";
  // The string "yes" is not converted to a boolean.
  EXPECT_EQ(As(owner_, "PUT", "/api/v1/admin/registration", R"({"open":"yes"})").status, 400);

  Received opened = As(owner_, "PUT", "/api/v1/admin/registration", R"({"open":true})");
  EXPECT_EQ(opened.body, "{\"open\":true}\n");
  EXPECT_EQ(settings::GetOr(*db_.pool, "registration.open", ""), "on");
  // Exactly one event: the administrator's refused attempt and the owner's malformed one were not
  // audited.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'registration.policy_changed' AND "
                  "object_type = 'server' AND details = '{\"open\":true}'"),
            1);
  EXPECT_EQ(Json(Serve(Call("GET", "/api/v1/system/registration")))["open"], true);

  auto body = [](std::string_view username, std::string_view email, std::string_view password = kNewPassword) {
    return boost::json::serialize(boost::json::object{
        {"username", username}, {"display_name", "Dora D."}, {"email", email}, {"password", password}});
  };
  // "password" has only 8 characters. "Alice" clashes with the existing "alice", so names are
  // compared without regard to case. The refused rows must not reserve the address, as the last
  // row registers with the one they used.
  struct Case {
    std::string what, body;
    int status;
    std::string code, detail;
  } cases[] = {
      {"weak", body("dora", "dora@example.org", "password"), 400, "weak_password",
       "Choose a longer password: at least 12 characters, not a common one."},
      {"bad address", body("dora", "dora.example.org"), 400, "bad_request", "email address is not valid"},
      {"name taken", body("Alice", "dora@example.org"), 400, "bad_request", "username or email already in use"},
      {"registers", body("dora", "dora@example.org"), 201, "", ""},
  };
  for (const Case& c : cases) {
    Received r = Serve(Call("POST", "/api/v1/register").Body(c.body));
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(CodeOf(r), c.code) << c.what;
      EXPECT_EQ(DetailOf(r), c.detail) << c.what;
    }
  }
  EXPECT_EQ(Login("dora", kNewPassword).status, 200);

  // Closing takes effect with the next request, because the setting is read again for every
  // registration.
  ASSERT_EQ(As(owner_, "PUT", "/api/v1/admin/registration", R"({"open":false})").status, 200);
  EXPECT_EQ(settings::GetOr(*db_.pool, "registration.open", ""), "off");
  EXPECT_EQ(Serve(Call("POST", "/api/v1/register").Body(body("erik", "erik@example.org"))).status, 403);
}

// A failure that is not the visitor's (here the database) must not show its
// text to an anonymous client.
TEST_F(InvitationEndpointsTest, JoinAndRegisterKeepInternalFailuresToThemselves) {
  // The invitation and the open policy have to be in place before the table is renamed; otherwise
  // the requests would stop at 404 or 403 and never reach the failure.
  boost::json::object created = Invite();
  ASSERT_TRUE(settings::Set(*db_.pool, "registration.open", "on"));
  ASSERT_TRUE(db_.pool->Exec("ALTER TABLE users RENAME TO users_away"));
  for (const Call& call : {Call("POST", "/api/v1/join/" + TokenOf(created)).Body(JoinBody("frida")),
                           Call("POST", "/api/v1/register").Body(JoinBody("frida"))}) {
    Received r = Serve(call);
    EXPECT_EQ(r.status, 500) << call.target << ": " << r.body;
    EXPECT_EQ(CodeOf(r), "internal_error");
    EXPECT_EQ(DetailOf(r), "Something went wrong.");
  }
  // The cause goes to the log instead, under the message that each handler passes to
  // NewAccountRefused.
  EXPECT_NE(log_.str().find(R"("msg":"join")"), std::string::npos) << log_.str();
  EXPECT_NE(log_.str().find(R"("msg":"register")"), std::string::npos);
}

// The invitation mail through a real SMTP server.
class InvitationMailTest : public InvitationsOn<mail::SmtpServerTest> {
 protected:
  void SetUp() override {
    InvitationsOn<mail::SmtpServerTest>::SetUp();
    // Repeated here for the same reason as in the base: its early return ends only its own SetUp.
    if (IsSkipped() || HasFatalFailure()) return;
    mail_ = std::make_unique<mail::Service>(*db_.pool, &ring_, OptionsFor(StartTlsPort()));
    ASSERT_TRUE(mail_->Set(AccountSettings()));
    // The server is built anew because its mail service is handed over in Deps. The tokens taken
    // during the base's SetUp keep working with it.
    server_ = MakeServer([this](Deps& d) {
      d.mail = mail_.get();
      // Ends in a slash on purpose: the link must still have a single one before "join".
      d.config.public_url = "https://files.example.org/";
    });
  }

  // The server holds only a plain pointer to this, so replacing the service means building a new
  // server as well.
  std::unique_ptr<mail::Service> mail_;
};

TEST_F(InvitationMailTest, TheInviteeGetsTheJoinLinkByMail) {
  boost::json::object created = Invite(R"({"email":"bob@example.org","note":"See you there."})");
  EXPECT_EQ(created["emailed"], true);
  const std::string link = Text(created["link"]);
  EXPECT_EQ(link, "https://files.example.org/join/" + TokenOf(created));

  // Inside this class the name means the mail fixture's method that returns the delivered
  // messages; it hides the response type used elsewhere.
  std::vector<std::string> received = Received();
  ASSERT_EQ(received.size(), 1u);
  const std::string& message = received[0];
  EXPECT_NE(message.find("X-Test-Rcpt-To: bob@example.org\r\n"), std::string::npos) << message;
  EXPECT_NE(message.find("Subject: You are invited to Fernholt\r\n"), std::string::npos) << message;
  // The headers end at the first empty line; adding 4 skips its "\r\n\r\n".
  const std::string body = message.substr(message.find("\r\n\r\n") + 4);
  // MailInvitation writes plain "\n", which arrives as "\r\n".
  EXPECT_EQ(body,
            "You have been invited to join Fernholt.\r\n\r\nOpen this link within 7 days to create your account:\r\n" +
                link + "\r\n\r\nSee you there.\r\n");

  // Mail is configured here, so only the missing address can be the reason.
  EXPECT_EQ(Invite()["emailed"], false) << "no address: nothing to send";
  // Still the first message: reading does not empty the list.
  EXPECT_EQ(Received().size(), 1u);
}

TEST_F(InvitationMailTest, AFailedMailStillAnswersTheLink) {
  // Read from the old service before it is replaced, so that only the port differs.
  mail::Settings unreachable = mail_->Get().value();
  unreachable.port = 1;
  mail_ = std::make_unique<mail::Service>(*db_.pool, &ring_, OptionsFor(1));
  ASSERT_TRUE(mail_->Set(unreachable));
  // Needed after replacing mail_, since the previous server still points to the service that was
  // just destroyed.
  server_ = MakeServer([this](Deps& d) { d.mail = mail_.get(); });
  boost::json::object created = Invite(R"({"email":"bob@example.org"})");
  // Invite has already checked for 201, so a failed delivery does not undo the invitation.
  EXPECT_EQ(created["emailed"], false);
  EXPECT_FALSE(Text(created["link"]).empty());
  EXPECT_TRUE(Received().empty());
}

TEST_F(InvitationMailTest, UnconfiguredMailAnswersNotEmailed) {
  // The server is kept this time: MailInvitation asks the service whether it is configured for
  // each invitation, so clearing the settings is enough.
  ASSERT_TRUE(mail_->Clear());
  boost::json::object created = Invite(R"({"email":"bob@example.org"})");
  EXPECT_EQ(created["emailed"], false);
  EXPECT_TRUE(Received().empty());
}

}  // namespace
}  // namespace tallowmere::httpapi
