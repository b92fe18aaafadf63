/*
 * Drives the account service against a test database and checks both the answer a caller gets and
 * the rows left behind in users, sessions and audit_events. A typical test adds a user, signs in
 * to obtain a Principal, calls the service and then queries the tables. Refusals are checked for
 * side effects too: what must not be written, which sessions must survive, and whether the attempt
 * counts towards the lockout. Time moves through the fixture's clock, and one test runs password
 * changes on several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "auth/test_fixture.h"

namespace tallowmere::auth {
namespace {

using namespace std::chrono_literals;
using testing::AuthTest;
using testing::FailsWith;
using testing::kClient;
using testing::kPassword;


// An empty password asks for a temporary one and an empty role becomes "user" in PrepareUser. The
// display name is left empty, so tests that need one wrap the result in WithDisplayName.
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

CreateUserInput WithDisplayName(CreateUserInput input, std::string display_name) {
  input.display_name = std::move(display_name);
  return input;
}

constexpr const char* kInvisibleInName = "username must not contain control, format or line separator characters";

class AccountsTest : public AuthTest {
 protected:
  int64_t Users() { return Count("SELECT COUNT(*) FROM users WHERE id <> ?", ""); }
};

TEST_F(AccountsTest, CreateUserWithoutPasswordIssuesATemporaryOne) {
  // The padded name and the mixed-case address are deliberate: the checks below expect them
  // trimmed and in lower case, and the display name taken from the user name.
  auto created = accounts().CreateUser(NewUserInput("  nora ", "", "", "Nora@Example.com"));
  ASSERT_TRUE(created) << created.error().Message();
  // Four groups of five joined by dashes, 23 characters in all, from an alphabet without i, l, o,
  // 0 and 1.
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
  // The temporary password must open a session even though the account is still flagged for a
  // change.
  EXPECT_TRUE(accounts().Login(Input("nora", created->temporary_password))->session);

  // With a password supplied by the caller, nothing is handed back and no change is demanded.
  auto chosen = accounts().CreateUser(NewUserInput("olga"));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->temporary_password, "");
  EXPECT_FALSE(chosen->user.must_change_password);
}

TEST_F(AccountsTest, CreateUserRefusesBadInputAndLeavesNothing) {
  // Gives the two "taken" cases something to collide with. It has to come before the user count is
  // read below.
  AddUser({.username = "taken", .email = "taken@example.com"});
  // Several inputs sit one step past a limit. The single two-byte letter is one character and so
  // below the minimum of 2, which shows that characters are counted and not bytes. The long
  // address is 243 letters plus the 12 of "@example.com", 255 in all against a maximum of 254.
  struct Case {
    const char* name;
    CreateUserInput input;
    const ErrorKind& kind;
    // Left empty where only the kind of error is checked, as for the name that is not UTF-8.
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
      {"one letter of two bytes", NewUserInput("\u00e9"), ErrInvalidInput,
       "username must be 2 to 64 characters without spaces, @, / or :"},
      {"65 letters", NewUserInput(std::string(65, 'n')), ErrInvalidInput,
       "username must be 2 to 64 characters without spaces, @, / or :"},
      {"zero-width space", NewUserInput("taken\u200b"), ErrInvalidInput, kInvisibleInName},
      {"control character", NewUserInput("ann\x7f"), ErrInvalidInput, kInvisibleInName},
      {"line separator", NewUserInput("ann\u2028x"), ErrInvalidInput, kInvisibleInName},
      {"paragraph separator", NewUserInput("ann\u2029x"), ErrInvalidInput, kInvisibleInName},
      {"byte-order mark", NewUserInput("\ufeffann"), ErrInvalidInput, kInvisibleInName},
      {"e-mail of 255 characters", NewUserInput("ann", kPassword, "", std::string(243, 'a') + "@example.com"),
       ErrInvalidInput, "email address must be at most 254 characters"},
      {"display name of 121 characters", WithDisplayName(NewUserInput("ann"), std::string(121, 'd')), ErrInvalidInput,
       "display name must be at most 120 characters"},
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
  // Checked once after all cases, so a row left by any of them would show. The event count below
  // can be zero only because AddUser writes no "user.create" event.
  EXPECT_EQ(Users(), before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = ?", "user.create"), 0);
}

TEST_F(AccountsTest, NamesAreStoredInComposedFormAndTakenAlike) {
  const std::string decomposed = "jos\u0065\u0301";  // e and a combining acute accent
  auto jose = accounts().CreateUser(NewUserInput(decomposed));
  ASSERT_TRUE(jose) << jose.error().Message();
  // The two code points typed, e and the accent, are stored as the single U+00E9.
  EXPECT_EQ(jose->user.username, "jos\u00e9");
  EXPECT_EQ(jose->user.display_name, "jos\u00e9");
  // Both spellings lead to the same stored name, so the second account is refused as a duplicate.
  EXPECT_TRUE(FailsWith(accounts().CreateUser(NewUserInput("jos\u00e9")), users::ErrTaken));
  EXPECT_TRUE(accounts().Login(Input(decomposed, kPassword))->session) << "typed decomposed, found composed";

  // The accepted side of the limits: a name of two characters though four bytes, an address of 242
  // + 12 = 254 characters and a display name of 120.
  auto limits = accounts().CreateUser(WithDisplayName(
      NewUserInput("\u00e9\u00e9", kPassword, "", std::string(242, 'a') + "@example.com"), std::string(120, 'd')));
  ASSERT_TRUE(limits) << "at the table's limits: " << limits.error().Message();
}

TEST_F(AccountsTest, RegisterOpenNeedsAChosenPassword) {
  const int64_t before = Users();
  // CreateUser would answer an empty password with a temporary one; here it has to be refused as
  // weak before any row is written.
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
  // The creation event has no actor, since no signed-in user made the account; the
  // self-registration event above names the new user instead.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'user.create' AND actor_user_id IS NULL AND "
                  "object_id = ?",
                  user->id),
            1);
}

TEST_F(AccountsTest, ChangePasswordKeepsOnlyTheCallersSession) {
  users::User quinn = AddUser({.username = "quinn"});
  // Set by hand so that the check near the end can show that a successful change clears it.
  ASSERT_TRUE(pool().Exec("UPDATE users SET must_change_password = 1 WHERE id = ?", quinn.id));
  // A second live session of the same user. It must survive both refused attempts and end with the
  // successful change.
  std::string other = accounts().Login(Input("quinn", "correct horse battery"))->session->token;
  Principal caller = SignIn(quinn);

  // The current password is right, but the new one only repeats the user name, so the policy stops
  // the change before its transaction opens.
  auto weak = accounts().ChangePassword(caller, "correct horse battery", "quinn-quinn-quinn", kClient);
  ASSERT_FALSE(weak);
  EXPECT_TRUE(FailsWith(weak, ErrWeakPassword));
  EXPECT_TRUE(accounts().Authenticate(other)) << "a refused change ends nothing";

  auto wrong = accounts().ChangePassword(caller, "not my password", "a new long passphrase", kClient);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(FailsWith(wrong, ErrInvalidCredentials));
  // Only the wrong current password counted; the weak new one before it left the count alone.
  EXPECT_EQ(Count("SELECT failed_login_count FROM users WHERE id = ?", quinn.id), 1);

  ASSERT_TRUE(accounts().ChangePassword(caller, "correct horse battery", "a new long passphrase", kClient));
  EXPECT_TRUE(FailsWith(accounts().Authenticate(other), ErrSessionInvalid));
  // The session that made the change is the one spared by the revocation.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE id = ? AND revoked_at IS NULL", caller.session.id), 1);
  EXPECT_EQ(Count("SELECT must_change_password FROM users WHERE id = ?", quinn.id), 0);
  EXPECT_EQ(AuditCount("user.password_changed", "success"), 1);
  EXPECT_TRUE(FailsWith(accounts().Login(Input("quinn", "correct horse battery")), ErrInvalidCredentials));
  EXPECT_TRUE(accounts().Login(Input("quinn", "a new long passphrase"))->session);
}

TEST_F(AccountsTest, SuspensionKeepsItsFirstReasonCutOnACharacter) {
  users::User rita = AddUser({.username = "rita"});
  Principal p = SignIn(rita);
  // An unknown session is no error: the update simply matches no row.
  ASSERT_TRUE(accounts().SuspendSession("no-such-session", "whatever"));
  // The two-byte character would take bytes 300 and 301, so the stored reason ends before it at
  // 299 bytes, not in the middle of it.
  std::string reason = std::string(299, 'r') + "\xc3\xa9" + "tail";
  ASSERT_TRUE(accounts().SuspendSession(p.session.id, reason));
  // Separates the two suspensions in time; otherwise a second call overwriting suspended_at would
  // go unnoticed.
  clock_.Advance(1min);
  ASSERT_TRUE(accounts().SuspendSession(p.session.id, "second reason"));
  auto row = pool().QueryRow("SELECT suspend_reason, suspended_at FROM sessions WHERE id = ?", p.session.id);
  EXPECT_EQ(row->Text(0), std::string(299, 'r'));
  EXPECT_EQ(row->Time(1), clock_.Now() - 1min);
}

TEST_F(AccountsTest, LiftingASuspensionNeedsAnotherSessionAndThePassword) {
  users::User sam = AddUser({.username = "sam"});
  users::User tom = AddUser({.username = "tom"});
  // Three sessions for three roles: the suspended one, another of the same user that may lift it,
  // and one of a different user that may not.
  Principal suspended = SignIn(sam);
  Principal helper = SignIn(sam);
  Principal stranger = SignIn(tom);
  ASSERT_TRUE(accounts().SuspendSession(suspended.session.id, "burst"));

  // The password is right, so the refusal comes from using the suspended session itself.
  auto own = accounts().LiftSuspension(suspended, suspended.session.id, "correct horse battery", kClient);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Message(), "auth: confirm from a different signed-in device");

  EXPECT_TRUE(
      FailsWith(accounts().LiftSuspension(helper, suspended.session.id, "wrong", kClient), ErrInvalidCredentials));
  EXPECT_EQ(AuditDetails("guard.lift"), R"({"reason":"bad_password"})");
  EXPECT_EQ(Count("SELECT failed_login_count FROM users WHERE id = ?", sam.id), 1);
  // The stranger's own password is right, but the session belongs to another user, so the update
  // matches nothing.
  EXPECT_TRUE(FailsWith(accounts().LiftSuspension(stranger, suspended.session.id, "correct horse battery", kClient),
                        ErrSessionInvalid));

  ASSERT_TRUE(accounts().LiftSuspension(helper, suspended.session.id, "correct horse battery", kClient));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE id = ? AND suspended_at IS NULL", suspended.session.id), 1);
  EXPECT_EQ(AuditCount("guard.lift", "success"), 1);
  // Lifting a second time finds no suspension left and gets the same error as the stranger.
  EXPECT_TRUE(FailsWith(accounts().LiftSuspension(helper, suspended.session.id, "correct horse battery", kClient),
                        ErrSessionInvalid));
}

TEST_F(AccountsTest, WrongPasswordsOfEverySensitiveActionCountTowardsTheLockout) {
  users::User target = AddUser({.username = "target"});
  // Each answers whether the wrong password was refused as such.
  const std::pair<std::string, std::function<bool(Service&, const Principal&)>> actions[] = {
      {"lifting a suspension",
       [](Service& s, const Principal& p) {
         // The session need not exist, because the password is checked before it is looked up.
         return FailsWith(s.LiftSuspension(p, "some-session", "wrong", kClient), ErrInvalidCredentials);
       }},
      {"an access grant",
       [&](Service& s, const Principal& p) {
         return FailsWith(s.CreateAccessGrant(p, target.id, "", "support ticket 42", "wrong", kClient),
                          ErrInvalidCredentials);
       }},
      {"a step-up check",
       [](Service& s, const Principal& p) {
         return FailsWith(s.VerifyPasswordForStepUp(p, "wrong", kClient), ErrInvalidCredentials);
       }},
  };
  int n = 0;
  for (const auto& [what, attempt] : actions) {
    SCOPED_TRACE(what);
    // Each action gets its own admin, admin1 to admin3, so failures of one action cannot help to
    // lock the account for the next.
    users::User admin = AddUser({.username = "admin" + std::to_string(++n), .roles = {"admin"}});
    Principal caller = SignIn(admin);
    for (int64_t i = 0; i < testing::kMaxFailures; ++i) {
      // Every attempt up to the limit, including the one that sets the lock, must still be
      // answered as a wrong password.
      EXPECT_TRUE(attempt(accounts(), caller));
    }
    // The correct password is used here, so only the lock can explain the refusal.
    EXPECT_TRUE(FailsWith(accounts().Login(Input(admin.username, kPassword)), ErrAccountLocked));
  }
  // One lockout for each of the three admins.
  EXPECT_EQ(AuditCount("auth.lockout", "success"), 3);
}

TEST_F(AccountsTest, ConcurrentPasswordChangesHaveOneWinner) {
  users::User vera = AddUser({.username = "vera"});
  constexpr int kChangers = 4;
  std::vector<Principal> devices;
  // Every principal carries the same stored hash but a session of its own, so each change starts
  // out valid.
  for (int i = 0; i < kChangers; ++i) devices.push_back(SignIn(vera));
  std::atomic<int> changed{0};
  // One slot per thread, sized beforehand, so the threads write to separate elements and need no
  // lock.
  std::vector<std::string> refusals(kChangers);
  {
    // A jthread joins when destroyed, so the end of this block waits for all changers before the
    // results are read.
    std::vector<std::jthread> changers;
    for (int i = 0; i < kChangers; ++i) {
      changers.emplace_back([&, i] {
        Status result =
            accounts().ChangePassword(devices[i], kPassword, "new passphrase of device " + std::to_string(i), kClient);
        if (result) {
          // A loser may find the hash already replaced or its session already revoked by the
          // winner, so both errors are expected. Any other is kept and reported after the join.
          ++changed;
        } else if (!result.error().Is(ErrInvalidCredentials) && !result.error().Is(ErrSessionInvalid)) {
          refusals[i] = result.error().Message();
        }
      });
    }
  }
  EXPECT_EQ(changed.load(), 1);
  for (const std::string& refusal : refusals) EXPECT_EQ(refusal, "");
  EXPECT_EQ(AuditCount("user.password_changed", "success"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE user_id = ? AND revoked_at IS NULL", vera.id), 1);
  // A loser's password is checked against the hash in its own principal, which still matches after
  // the winner has committed, so nothing is counted.
  EXPECT_EQ(Count("SELECT failed_login_count FROM users WHERE id = ?", vera.id), 0) << "losing a race is no failure";
}

TEST_F(AccountsTest, ChangePasswordNeedsASessionThatIsStillLive) {
  users::User wim = AddUser({.username = "wim"});
  Principal caller = SignIn(wim);
  // The principal outlives its session and its password still verifies, so only the session query
  // inside ChangePassword's transaction can refuse the change.
  ASSERT_TRUE(accounts().Logout(caller, kClient));
  EXPECT_TRUE(
      FailsWith(accounts().ChangePassword(caller, kPassword, "a new long passphrase", kClient), ErrSessionInvalid));
  EXPECT_TRUE(accounts().Login(Input("wim", kPassword))->session) << "the password stayed";
}

}  // namespace
}  // namespace tallowmere::auth
