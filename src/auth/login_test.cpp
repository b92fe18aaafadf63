/*
 * Tests password sign-in from Login's early refusals through to a stored session or a TOTP
 * challenge, along with the option checks in Service::New and sessions issued without a password.
 * Tests prepare accounts through the fixture, often planting state such as a lock or a failure
 * count directly with SQL, then sign in and read back the counters, sessions and audit rows.
 * Lockout is reached by advancing clock_ instead of waiting. Tests that need other hashing costs
 * or limits build their own Service over the same database.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auth/test_fixture.h"

namespace tallowmere::auth {
namespace {

using namespace std::chrono_literals;
using testing::AuthTest;
using testing::FailsWith;
using testing::kClient;
using testutil::Repeat;

class LoginTest : public AuthTest {
 protected:
  // Reads the column itself, since a refused sign-in returns only an error and says nothing about
  // the count.
  int64_t FailedCount(const users::User& user) {
    return Count("SELECT failed_login_count FROM users WHERE id = ?", user.id);
  }
  // The user must have a row, as the query result is dereferenced directly.
  std::string StoredHash(const users::User& user) {
    return pool().QueryRow("SELECT password_hash FROM users WHERE id = ?", user.id)->Text(0);
  }
};

TEST_F(LoginTest, NewRefusesIncompleteOptions) {
  struct Case {
    const char* name;
    // The lambdas below capture nothing, which is what lets them convert to this plain function
    // pointer.
    void (*spoil)(Options&);
    const char* message;
  } cases[] = {
      {"no session ttl", [](Options& o) { o.session_ttl = 0s; }, "auth: options incomplete"},
      {"no failure limit", [](Options& o) { o.login_max_failures = 0; }, "auth: options incomplete"},
      {"negative lockout", [](Options& o) { o.lockout_duration = -1s; }, "auth: options incomplete"},
      {"no ring", [](Options& o) { o.ring = nullptr; }, "auth: key ring is required"},
      {"cheap hashes", [](Options& o) { o.argon2.memory_kib = 16384; }, "auth: argon2 parameters below the minimum"},
  };
  for (const Case& c : cases) {
    // Each case spoils a fresh copy, so just one option is wrong and the message can be tied to
    // it.
    Options options = TestOptions();
    c.spoil(options);
    auto built = Service::New(pool(), options);
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().Message(), c.message) << c.name;
  }
  Options cheap = TestOptions();
  // The memory case above leaves time alone, and this leaves memory alone, so each parameter is
  // shown to be held to the minimum by itself.
  cheap.argon2.time = 1;
  EXPECT_TRUE(FailsWith(Service::New(pool(), cheap), ErrArgon2BelowMinimum));
}

TEST_F(LoginTest, RightPasswordOpensASessionStoredOnlyAsAHash) {
  users::User alice = AddUser({.username = "alice", .email = "alice@example.com"});
  // Plants two earlier failures, so that the zero expected further down proves a reset and not
  // merely a count that never moved.
  ASSERT_TRUE(pool().Exec("UPDATE users SET failed_login_count = 2 WHERE id = ?", alice.id));

  // The blanks around the address and its capitals must not matter: the login still finds alice by
  // e-mail.
  auto result = accounts().Login(Input("  ALICE@example.com ", "correct horse battery", "phone"));
  ASSERT_TRUE(result) << result.error().Message();
  ASSERT_TRUE(result->session);
  EXPECT_FALSE(result->mfa);
  const IssuedSession& issued = *result->session;
  EXPECT_EQ(issued.token.size(), 43u);
  EXPECT_EQ(issued.session.user_id, alice.id);
  EXPECT_EQ(issued.session.client_profile, "phone");
  EXPECT_EQ(issued.session.expires_at, clock_.Now() + testing::kSessionTTL);
  EXPECT_EQ(FailedCount(alice), 0);

  auto row = pool().QueryRow("SELECT token_hash, ip, user_agent FROM sessions WHERE id = ?", issued.session.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), ids::Hash(issued.token));
  EXPECT_EQ(row->Text(1), kClient.ip);
  EXPECT_EQ(row->Text(2), kClient.user_agent);
  // Looks for the plain token where the hash belongs; a match would mean the token had been stored
  // readable.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE token_hash = ?", issued.token), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'auth.login' AND result = 'success' "
                  "AND actor_session_id = ?",
                  issued.session.id),
            1);
  EXPECT_EQ(AuditDetails("auth.login"), R"({"client_profile":"phone"})");
}

TEST_F(LoginTest, EachRefusalHasItsKindAndAuditRow) {
  users::User bob = AddUser({.username = "bob"});
  users::User carol = AddUser({.username = "carol"});
  users::User dave = AddUser({.username = "dave"});
  ASSERT_TRUE(pool().Exec("UPDATE users SET status = 'disabled' WHERE id = ?", carol.id));
  // The lock has a minute left and the clock stands still, so dave stays locked for the whole
  // test.
  ASSERT_TRUE(pool().Exec("UPDATE users SET locked_until = ? WHERE id = ?", clock_.Now() + 1min, dave.id));

  struct Case {
    std::string login, password;
    const ErrorKind& kind;
    const char* result;
    const char* details;
  } cases[] = {
      {"nobody", "correct horse battery", ErrInvalidCredentials, "failure", R"({"reason":"unknown_login"})"},
      {"bob", "wrong horse battery", ErrInvalidCredentials, "failure", R"({"reason":"bad_password"})"},
      {"carol", "correct horse battery", ErrAccountDisabled, "denied", R"({"reason":"disabled"})"},
      // While locked, even the right password fails.
      {"dave", "correct horse battery", ErrAccountLocked, "denied", R"({"reason":"locked"})"},
  };
  for (const Case& c : cases) {
    auto result = accounts().Login(Input(c.login, c.password));
    ASSERT_FALSE(result) << c.login;
    EXPECT_TRUE(result.error().Is(c.kind)) << c.login << ": " << result.error().Message();
    // Sorts by id, newest first, to pick the row written by the sign-in just made; earlier cases
    // have left rows with the same action.
    auto row = pool().QueryRow(
        "SELECT result, COALESCE(details, ''), COALESCE(actor_user_id, ''), ip, user_agent "
        "FROM audit_events WHERE action = 'auth.login' ORDER BY id DESC");
    ASSERT_TRUE(row) << c.login;
    EXPECT_EQ(row->Text(0), c.result) << c.login;
    EXPECT_EQ(row->Text(1), c.details) << c.login;
    // Compares two yes-or-no answers: the actor is missing exactly when the login is "nobody",
    // since there is no account to name.
    EXPECT_EQ(row->Text(2) == "", c.login == "nobody") << c.login;
    EXPECT_EQ(row->Text(3), kClient.ip);
    EXPECT_EQ(row->Text(4), kClient.user_agent);
  }
  // Only bob's wrong password counts. Dave was refused for the lock before any check of his
  // password could add a failure.
  EXPECT_EQ(FailedCount(bob), 1);
  EXPECT_EQ(FailedCount(dave), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE user_id <> ?", ""), 0);
}

TEST_F(LoginTest, LockoutAfterTheLimitEndsWhenItsTimePasses) {
  users::User erin = AddUser({.username = "erin"});
  // The attempt that reaches the limit also answers ErrInvalidCredentials; the lock shows only
  // from the next sign-in on.
  for (int i = 0; i < testing::kMaxFailures; ++i) {
    EXPECT_TRUE(
        FailsWith(accounts().Login(Input("erin", "wrong password " + std::to_string(i))), ErrInvalidCredentials));
  }
  EXPECT_EQ(AuditCount("auth.lockout", "success"), 1);
  EXPECT_EQ(AuditDetails("auth.lockout"), R"({"until":")" + db::FormatTime(clock_.Now() + testing::kLockout) + R"("})");
  // Locking starts the count again at zero, so one wrong password after the lock ends does not
  // lock the account at once.
  EXPECT_EQ(FailedCount(erin), 0);

  EXPECT_TRUE(FailsWith(accounts().Login(Input("erin", "correct horse battery")), ErrAccountLocked));
  // Tries both sides of the end: one millisecond before it the right password is still refused,
  // and at the exact instant it works. The refused tries in between must not have pushed the end
  // back.
  clock_.Advance(testing::kLockout - 1ms);
  EXPECT_TRUE(FailsWith(accounts().Login(Input("erin", "correct horse battery")), ErrAccountLocked));
  clock_.Advance(1ms);
  auto result = accounts().Login(Input("erin", "correct horse battery"));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(result->session);
  // Success also clears the past lock time instead of leaving it in the row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id = ? AND locked_until IS NULL", erin.id), 1);
  // Still the single row from the lockout itself; tries made while locked add none.
  EXPECT_EQ(AuditCount("auth.lockout", "success"), 1);
}

TEST_F(LoginTest, OnlyASuccessfulSignInReplacesACheaperStoredHash) {
  Options stronger = TestOptions();
  // One step above the minimum time makes the hash that frank already has cheaper than this
  // service wants. The memory cost is unchanged.
  stronger.argon2.time = kMinimumArgon2.time + 1;
  std::unique_ptr<Service> service = Build(stronger);
  users::User frank = AddUser({.username = "frank"});
  // Set so that the end of the test can show that renewing the hash is not taken for the user
  // choosing a new password, which would clear the flag.
  ASSERT_TRUE(pool().Exec("UPDATE users SET must_change_password = 1 WHERE id = ?", frank.id));
  const std::string cheap = StoredHash(frank);

  // A wrong password must leave the hash alone: a new one made from it would replace the real
  // password.
  EXPECT_FALSE(service->Login(Input("frank", "not the password")));
  EXPECT_EQ(StoredHash(frank), cheap);
  ASSERT_TRUE(service->Login(Input("frank", "correct horse battery")));
  std::string renewed = StoredHash(frank);
  EXPECT_NE(renewed, cheap);
  // The renewed hash carries its own parameters, and t=3 is the minimum time plus one, so it was
  // made with this service's options.
  EXPECT_NE(renewed.find("$m=32768,t=3,p=1$"), std::string::npos) << renewed;
  EXPECT_TRUE(VerifyPassword("correct horse battery", renewed, stronger.argon2)->match);
  EXPECT_EQ(Count("SELECT must_change_password FROM users WHERE id = ?", frank.id), 1);
}

TEST_F(LoginTest, MalformedInputIsRefusedWithoutCountingOrAuditing) {
  users::User gina = AddUser({.username = "gina"});
  struct Case {
    const char* name;
    std::string login, password, profile;
    const ErrorKind& kind;
  } cases[] = {
      {"unknown profile", "gina", "correct horse battery", "kiosk", ErrInvalidInput},
      {"257 ASCII bytes", "gina", std::string(257, 'a'), "web", ErrInvalidCredentials},
      // The policy counts characters and would take these; sign-in counts bytes.
      {"129 two-byte characters", "gina", Repeat("\xc3\xa9", 129), "web", ErrInvalidCredentials},
      {"10,000 bytes", "gina", std::string(10'000, 'x'), "web", ErrInvalidCredentials},
      {"login of blanks", "   \t ", "correct horse battery", "web", ErrInvalidCredentials},
      {"empty login", "", "correct horse battery", "web", ErrInvalidCredentials},
  };
  for (const Case& c : cases) {
    auto result = accounts().Login(Input(c.login, c.password, c.profile));
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().Is(c.kind)) << c.name << ": " << result.error().Message();
  }
  // The password is wrong as well, yet the error is about the profile: that check comes first, and
  // its message quotes the value it was given.
  auto kiosk = accounts().Login(Input("gina", "x", "kiosk"));
  ASSERT_FALSE(kiosk);
  EXPECT_EQ(kiosk.error().Message(), R"(auth: invalid client profile "kiosk")");
  EXPECT_EQ(FailedCount(gina), 0);
  // All of these inputs are turned away before the account lookup, which is also before the first
  // point where Login writes an audit row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action <> ?", ""), 0);
}

TEST_F(LoginTest, OddButBoundedInputIsAnOrdinaryFailure) {
  users::User hana = AddUser({.username = "hana"});
  // An empty password is checked like any wrong one and counts.
  EXPECT_TRUE(FailsWith(accounts().Login(Input("hana", "")), ErrInvalidCredentials));
  // Login limits only the length from above, so an empty password reaches the ordinary check and
  // its failure is recorded.
  EXPECT_EQ(FailedCount(hana), 1);
  // A login that is not UTF-8 finds nobody.
  EXPECT_TRUE(FailsWith(accounts().Login(Input("ha\xffna", "correct horse battery")), ErrInvalidCredentials));
  // The newest row is about the unknown login, so the malformed name went through the lookup and
  // was recorded like any missing account.
  EXPECT_EQ(AuditDetails("auth.login"), R"({"reason":"unknown_login"})");
}

TEST_F(LoginTest, UnreadableStoredHashFailsWithoutChangingAnything) {
  users::User ivan = AddUser({.username = "ivan"});
  // The text breaks off after the memory cost, with no time, parallelism, salt or digest, so it
  // cannot be parsed as an argon2 hash.
  ASSERT_TRUE(pool().Exec("UPDATE users SET password_hash = '$argon2id$v=19$m=32768' WHERE id = ?", ivan.id));
  auto result = accounts().Login(Input("ivan", "correct horse battery"));
  ASSERT_FALSE(result);
  // rfind with position 0 can match only at the start, so this checks the prefix; the rest of the
  // message depends on the parser. The user id in it tells which row is damaged.
  EXPECT_EQ(result.error().Message().rfind("auth: stored hash for " + ivan.id + ": ", 0), 0u)
      << result.error().Message();
  // The user may well have typed the right password, so the fault must not be reported as a wrong
  // one, nor counted or audited as such.
  EXPECT_FALSE(result.error().Is(ErrInvalidCredentials));
  EXPECT_EQ(FailedCount(ivan), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action <> ?", ""), 0);
}

TEST_F(LoginTest, DatabaseFailuresAreNotCredentialFailures) {
  AddUser({.username = "judy"});
  // With the table renamed, the lookup itself fails, which is different from finding no row. Login
  // must pass that error on.
  ASSERT_TRUE(pool().ExecScript("ALTER TABLE users RENAME TO users_elsewhere"));
  auto result = accounts().Login(Input("judy", "correct horse battery"));
  ASSERT_FALSE(result);
  for (const ErrorKind* kind : {&ErrInvalidCredentials, &ErrAccountDisabled, &ErrAccountLocked}) {
    EXPECT_FALSE(result.error().Is(*kind)) << result.error().Message();
  }
}

TEST_F(LoginTest, ConfirmedTotpAnswersAChallengeInsteadOfASession) {
  users::User kim = AddUser({.username = "kim"});
  EnableTOTP(kim);
  // The count must drop to zero once the password is right, before any second factor has been
  // given.
  ASSERT_TRUE(pool().Exec("UPDATE users SET failed_login_count = 2 WHERE id = ?", kim.id));

  auto result = accounts().Login(Input("kim", "correct horse battery", "tablet"));
  ASSERT_TRUE(result) << result.error().Message();
  // A challenge replaces the session: the result holds one or the other, and the count below
  // confirms that no session row was made in the background.
  EXPECT_FALSE(result->session);
  ASSERT_TRUE(result->mfa);
  EXPECT_EQ(result->mfa->token.size(), 43u);
  EXPECT_EQ(result->mfa->expires_at, clock_.Now() + 5min);
  EXPECT_EQ(result->mfa->methods, (std::vector<std::string>{"totp", "recovery_code"}));
  EXPECT_EQ(FailedCount(kim), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE user_id = ?", kim.id), 0);
  // As with sessions, the pending row is found by the hash of the token.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mfa_pending WHERE token_hash = ?", ids::Hash(result->mfa->token)), 1);
  // The stage in the details sets this row apart from that of a finished sign-in, which carries
  // only the profile.
  EXPECT_EQ(AuditDetails("auth.login"), R"({"client_profile":"tablet","stage":"password_ok_mfa_pending"})");
}

// Sign-ins verify outside the write lock and then take it at once, so
// concurrent ones neither lose a counted failure nor fail with a stale
// snapshot.
TEST_F(LoginTest, ConcurrentSignInsAllCompleteAndCountEveryFailure) {
  Options lenient = TestOptions();
  // Far above the nine failures made below, so a lockout cannot start and turn later wrong guesses
  // into ErrAccountLocked.
  lenient.login_max_failures = 1000;
  std::unique_ptr<Service> service = Build(lenient);
  users::User target = AddUser({.username = "target"});
  users::User other = AddUser({.username = "other"});

  constexpr int kThreads = 6, kRounds = 3;
  std::atomic<int> unexpected{0};
  // Sized before the threads start and written by each only at its own index, so the slots need no
  // lock and the vector never reallocates under them.
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Threads 0, 2 and 4 guess wrong on target while 1, 3 and 5 sign in as other, so failures
        // and successes compete for the write lock.
        bool wrong = t % 2 == 0;
        auto result = service->Login(Input(wrong ? "target" : "other", wrong ? "guess" : "correct horse battery"));
        bool as_expected = wrong ? (!result && result.error().Is(ErrInvalidCredentials)) : (result && result->session);
        if (!as_expected) {
          ++unexpected;
          errors[t] = result ? "no session" : result.error().Message();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0) << errors[0] << errors[1] << errors[2] << errors[3];
  // Three threads with three rounds each give nine. A lost update between two failures would leave
  // the count lower.
  EXPECT_EQ(FailedCount(target), kThreads / 2 * kRounds);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE user_id = ?", other.id), kThreads / 2 * kRounds);
}

TEST_F(LoginTest, IssueSessionOpensAnAuditedSessionForAKnownUser) {
  users::User lena = AddUser({.username = "lena"});
  // The profile is checked before a transaction is opened, so this refused call leaves no session
  // behind.
  EXPECT_TRUE(FailsWith(accounts().IssueSession(lena.id, "fridge", kClient, "setup_wizard"), ErrInvalidInput));

  auto issued = accounts().IssueSession(lena.id, "web", kClient, "setup_wizard");
  ASSERT_TRUE(issued) << issued.error().Message();
  // Proves that the returned token really works, not just that a row was written.
  auto principal = accounts().Authenticate(issued->token);
  ASSERT_TRUE(principal);
  EXPECT_EQ(principal->user.id, lena.id);
  EXPECT_EQ(AuditDetails("auth.session_issued"), R"({"client_profile":"web","reason":"setup_wizard"})");
  // Ties the audit row to this very session, which is possible because both are written in one
  // transaction.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'auth.session_issued' AND actor_session_id = ?",
                  issued->session.id),
            1);
}

}  // namespace
}  // namespace tallowmere::auth
