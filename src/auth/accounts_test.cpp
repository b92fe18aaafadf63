#include <gtest/gtest.h>

#include <regex>

#include "auth/test_fixture.h"

namespace tallowmere::auth {
namespace {

using namespace std::chrono_literals;
using testing::AuthTest;
using testing::FailsWith;
using testing::kClient;

constexpr const char* kPassword = "correct horse battery";

CreateUserInput NewUserInput(std::string username, std::string password = kPassword, std::string role = "",
                             std::string email = "") {
  return {.username = std::move(username),
          .email = std::move(email),
          .display_name = {},
          .password = std::move(password),
          .role = std::move(role),
          .actor_id = "admin-id",
          .ip = kClient.ip,
          .user_agent = kClient.user_agent};
}

class AccountsTest : public AuthTest {
 protected:
  int64_t Users() { return Count("SELECT COUNT(*) FROM users WHERE id <> ?", ""); }
};

TEST_F(AccountsTest, CreateUserWithoutPasswordIssuesATemporaryOne) {
  auto created = accounts().CreateUser(NewUserInput("  nora ", "", "", "Nora@Example.com"));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(std::regex_match(created->temporary_password, std::regex("([a-hjkmnp-z2-9]{5}-){3}[a-hjkmnp-z2-9]{5}")))
      << created->temporary_password;
  EXPECT_EQ(created->user.username, "nora");
  EXPECT_EQ(created->user.display_name, "nora");
  EXPECT_EQ(created->user.email, "nora@example.com");
  EXPECT_EQ(created->user.roles, (std::vector<std::string>{"user"}));
  EXPECT_TRUE(created->user.must_change_password);
  EXPECT_EQ(Count("SELECT must_change_password FROM users WHERE id = ?", created->user.id), 1);
  EXPECT_EQ(AuditDetails("user.create"), R"({"role":"user","temporary_password":true})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'user.create' AND actor_user_id = ?", "admin-id"),
            1);
  EXPECT_TRUE(accounts().Login(Input("nora", created->temporary_password))->session);

  auto chosen = accounts().CreateUser(NewUserInput("olga"));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->temporary_password, "");
  EXPECT_FALSE(chosen->user.must_change_password);
}

TEST_F(AccountsTest, CreateUserRefusesBadInputAndLeavesNothing) {
  AddUser({.username = "taken", .email = "taken@example.com"});
  struct Case {
    const char* name;
    CreateUserInput input;
    const ErrorKind& kind;
    std::string message;
  } cases[] = {
      {"role support", NewUserInput("ann", kPassword, "support"), ErrInvalidInput,
       R"(role "support" is not assignable here)"},
      {"role owner", NewUserInput("ann", kPassword, "Owner"), ErrInvalidInput,
       R"(role "Owner" is not assignable here)"},
      {"slash in name", NewUserInput("a/b"), ErrInvalidInput,
       "username must be 2 to 64 characters without spaces, @, / or :"},
      {"colon in name", NewUserInput("a:b"), ErrInvalidInput,
       "username must be 2 to 64 characters without spaces, @, / or :"},
      {"e-mail without @", NewUserInput("ann", kPassword, "", "ann.example.com"), ErrInvalidInput,
       "email address is not valid"},
      {"weak password", NewUserInput("ann", "password1234"), ErrWeakPassword,
       "password does not meet the policy: it is one of the most commonly used passwords"},
      {"name taken in other case", NewUserInput("TAKEN"), users::ErrTaken, "username or email already in use"},
      {"e-mail taken", NewUserInput("ann", kPassword, "", "TAKEN@example.com"), users::ErrTaken,
       "username or email already in use"},
      {"name not UTF-8", NewUserInput("an\xff"), users::ErrNotUTF8, ""},
  };
  const int64_t before = Users();
  for (const Case& c : cases) {
    auto created = accounts().CreateUser(c.input);
    ASSERT_FALSE(created) << c.name;
    EXPECT_TRUE(created.error().Is(c.kind)) << c.name << ": " << created.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(created.error().Message(), c.message) << c.name;
    }
  }
  EXPECT_EQ(Users(), before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = ?", "user.create"), 0);
}

TEST_F(AccountsTest, RegisterOpenNeedsAChosenPassword) {
  const int64_t before = Users();
  auto weak = accounts().RegisterOpen("pia", "Pia", "", "", kClient);
  ASSERT_FALSE(weak);
  EXPECT_TRUE(FailsWith(weak, ErrWeakPassword)) << "nobody would see a temporary password";
  EXPECT_EQ(Users(), before);

  auto user = accounts().RegisterOpen("pia", "Pia P.", "pia@example.com", "correct horse battery", kClient);
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->display_name, "Pia P.");
  EXPECT_EQ(user->roles, (std::vector<std::string>{"user"}));
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM audit_events WHERE action = 'user.self_registered' AND actor_user_id = ?", user->id),
      1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'user.create' AND actor_user_id IS NULL AND "
                  "object_id = ?",
                  user->id),
            1);
}

TEST_F(AccountsTest, ChangePasswordKeepsOnlyTheCallersSession) {
  users::User quinn = AddUser({.username = "quinn"});
  ASSERT_TRUE(pool().Exec("UPDATE users SET must_change_password = 1 WHERE id = ?", quinn.id));
  std::string other = accounts().Login(Input("quinn", "correct horse battery"))->session->token;
  Principal caller = SignIn(quinn);

  auto weak = accounts().ChangePassword(caller, "correct horse battery", "quinn-quinn-quinn", kClient);
  ASSERT_FALSE(weak);
  EXPECT_TRUE(FailsWith(weak, ErrWeakPassword));
  EXPECT_TRUE(accounts().Authenticate(other)) << "a refused change ends nothing";

  auto wrong = accounts().ChangePassword(caller, "not my password", "a new long passphrase", kClient);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(FailsWith(wrong, ErrInvalidCredentials));
  EXPECT_EQ(Count("SELECT failed_login_count FROM users WHERE id = ?", quinn.id), 1);

  ASSERT_TRUE(accounts().ChangePassword(caller, "correct horse battery", "a new long passphrase", kClient));
  EXPECT_TRUE(FailsWith(accounts().Authenticate(other), ErrSessionInvalid));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE id = ? AND revoked_at IS NULL", caller.session.id), 1);
  EXPECT_EQ(Count("SELECT must_change_password FROM users WHERE id = ?", quinn.id), 0);
  EXPECT_EQ(AuditCount("user.password_changed", "success"), 1);
  EXPECT_TRUE(FailsWith(accounts().Login(Input("quinn", "correct horse battery")), ErrInvalidCredentials));
  EXPECT_TRUE(accounts().Login(Input("quinn", "a new long passphrase"))->session);
}

TEST_F(AccountsTest, SuspensionKeepsItsFirstReasonCutOnACharacter) {
  users::User rita = AddUser({.username = "rita"});
  Principal p = SignIn(rita);
  ASSERT_TRUE(accounts().SuspendSession("no-such-session", "whatever"));
  std::string reason = std::string(299, 'r') + "\xc3\xa9" + "tail";
  ASSERT_TRUE(accounts().SuspendSession(p.session.id, reason));
  clock_.Advance(1min);
  ASSERT_TRUE(accounts().SuspendSession(p.session.id, "second reason"));
  auto row = pool().QueryRow("SELECT suspend_reason, suspended_at FROM sessions WHERE id = ?", p.session.id);
  EXPECT_EQ(row->Text(0), std::string(299, 'r'));
  EXPECT_EQ(row->Time(1), clock_.Now() - 1min);
}

TEST_F(AccountsTest, LiftingASuspensionNeedsAnotherSessionAndThePassword) {
  users::User sam = AddUser({.username = "sam"});
  users::User tom = AddUser({.username = "tom"});
  Principal suspended = SignIn(sam);
  Principal helper = SignIn(sam);
  Principal stranger = SignIn(tom);
  ASSERT_TRUE(accounts().SuspendSession(suspended.session.id, "burst"));

  auto own = accounts().LiftSuspension(suspended, suspended.session.id, "correct horse battery", kClient);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Message(), "auth: confirm from a different signed-in device");

  EXPECT_TRUE(
      FailsWith(accounts().LiftSuspension(helper, suspended.session.id, "wrong", kClient), ErrInvalidCredentials));
  EXPECT_EQ(AuditDetails("guard.lift"), R"({"reason":"bad_password"})");
  EXPECT_EQ(Count("SELECT failed_login_count FROM users WHERE id = ?", sam.id), 0);
  EXPECT_TRUE(FailsWith(accounts().LiftSuspension(stranger, suspended.session.id, "correct horse battery", kClient),
                        ErrSessionInvalid));

  ASSERT_TRUE(accounts().LiftSuspension(helper, suspended.session.id, "correct horse battery", kClient));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE id = ? AND suspended_at IS NULL", suspended.session.id), 1);
  EXPECT_EQ(AuditCount("guard.lift", "success"), 1);
  EXPECT_TRUE(FailsWith(accounts().LiftSuspension(helper, suspended.session.id, "correct horse battery", kClient),
                        ErrSessionInvalid));
}

}  // namespace
}  // namespace tallowmere::auth
