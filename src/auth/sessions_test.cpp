/*
 * Runs the service against a database with a clock that the tests move by hand, and checks who may
 * authenticate, for how long, and what ends a session. Many tests follow one path: create a user,
 * get a token from Login or IssueSession, turn it into a Principal with Authenticate, change
 * something, then authenticate the same token again. Writes through pool() go past the service and
 * do not clear its session cache, so their place in a test matters. The later tests aim at that
 * cache: a change must show in the next lookup, also when lookups run in parallel.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <boost/json/serialize.hpp>

#include "auth/test_fixture.h"

namespace tallowmere::auth {
namespace {

using namespace std::chrono_literals;
using testing::AuthTest;
using testing::FailsWith;
using testing::kClient;

class SessionsTest : public AuthTest {
 protected:
  std::string LastSeen(const Principal& p) {
    return pool().QueryRow("SELECT last_seen_at FROM sessions WHERE id = ?", p.session.id)->Text(0);
  }
};

TEST_F(SessionsTest, AuthenticateRefusesEveryBadTokenAlike) {
  users::User alice = AddUser({.username = "alice"});
  users::User bob = AddUser({.username = "bob"});
  auto revoked = accounts().Login(Input("alice", "correct horse battery"))->session->token;
  // The write goes past the service and leaves the cache alone, so it has to come before the first
  // Authenticate with this token.
  ASSERT_TRUE(pool().Exec("UPDATE sessions SET revoked_at = ? WHERE token_hash = ?", clock_.Now(), ids::Hash(revoked)));
  auto of_disabled = accounts().Login(Input("bob", "correct horse battery"))->session->token;
  ASSERT_TRUE(pool().Exec("UPDATE users SET status = 'disabled' WHERE id = ?", bob.id));

  // An empty token, one of 129 characters, a random one with no row, a revoked session and a
  // session of a disabled user. The answer must be the same, so that it tells the caller nothing
  // about the reason.
  for (const std::string& token : {std::string(), std::string(129, 'a'), ids::Secret(32), revoked, of_disabled}) {
    auto principal = accounts().Authenticate(token);
    ASSERT_FALSE(principal) << token;
    EXPECT_TRUE(FailsWith(principal, ErrSessionInvalid)) << principal.error().Message();
  }
}

TEST_F(SessionsTest, ASessionLivesExactlyItsLifetime) {
  users::User alice = AddUser({.username = "alice"});
  std::string token = accounts().Login(Input("alice", "correct horse battery"))->session->token;
  clock_.Advance(testing::kSessionTTL - 1ns);
  auto principal = accounts().Authenticate(token);
  ASSERT_TRUE(principal) << principal.error().Message();
  EXPECT_EQ(principal->user.id, alice.id);
  EXPECT_EQ(principal->session.client_profile, "web");
  // One more nanosecond makes now equal to the expiry, and a session is valid only while now is
  // before it. An entry cached by the lookup above would still be young, so the cache has to check
  // the expiry as well.
  clock_.Advance(1ns);
  EXPECT_TRUE(FailsWith(accounts().Authenticate(token), ErrSessionInvalid));
}

// Stored times sort wrongly within one second ("...:00Z" after "...:00.5Z"),
// so expiry must not be decided by comparing the texts.
TEST_F(SessionsTest, ExpiryComparesInstantsNotTheirText) {
  AddUser({.username = "alice"});
  clock_.Advance(750ms);  // a whole second: the expiry is stored without a fraction
  ASSERT_EQ(clock_.Now().Nanos(), 0);
  std::string token = accounts().Login(Input("alice", "correct horse battery"))->session->token;
  clock_.Advance(1h);
  Principal later =
      accounts().Authenticate(accounts().Login(Input("alice", "correct horse battery"))->session->token).value();
  // Now is half a second past the first session's expiry. As text, an expiry ending in ":00Z"
  // sorts after a now ending in ":00.5Z", because 'Z' is greater than '.', so comparing texts
  // would call the session live. The second one began an hour later and has almost an hour left.
  clock_.Advance(testing::kSessionTTL - 1h + 500ms);
  EXPECT_TRUE(FailsWith(accounts().Authenticate(token), ErrSessionInvalid));
  std::vector<SessionInfo> listed = accounts().ListSessions(later).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, later.session.id);
}

TEST_F(SessionsTest, UseRefreshesLastSeenAtMostOnceAMinute) {
  users::User alice = AddUser({.username = "alice"});
  std::string token = accounts().Login(Input("alice", "correct horse battery"))->session->token;
  Principal p = accounts().Authenticate(token).value();
  const std::string created = LastSeen(p);

  clock_.Advance(30s);
  ASSERT_TRUE(accounts().Authenticate(token));
  EXPECT_EQ(LastSeen(p), created);
  clock_.Advance(30s);
  ASSERT_TRUE(accounts().Authenticate(token));
  EXPECT_EQ(LastSeen(p), created) << "exactly 60 seconds is not more than a minute";
  // The last use is now 60.001s back, so a write is due. The entry cached 1ms ago is still young,
  // but it must not be served, or the lookup would not reach the UPDATE.
  clock_.Advance(1ms);
  ASSERT_TRUE(accounts().Authenticate(token));
  EXPECT_EQ(LastSeen(p), db::FormatTime(clock_.Now()));
}

TEST_F(SessionsTest, ASuspendedSessionStillAuthenticatesAndSaysSo) {
  AddUser({.username = "alice"});
  std::string token = accounts().Login(Input("alice", "correct horse battery"))->session->token;
  Principal p = accounts().Authenticate(token).value();
  EXPECT_FALSE(p.session.suspended);
  ASSERT_TRUE(accounts().SuspendSession(p.session.id, "burst of deletes"));
  auto suspended = accounts().Authenticate(token);
  ASSERT_TRUE(suspended) << suspended.error().Message();
  EXPECT_TRUE(suspended->session.suspended);
  EXPECT_EQ(suspended->session.suspend_reason, "burst of deletes");
}

TEST_F(SessionsTest, SessionStoreFailureIsNotAnInvalidSession) {
  users::User alice = AddUser({.username = "alice"});
  std::string token = accounts().Login(Input("alice", "correct horse battery"))->session->token;
  // With the table gone, the query fails with something other than ErrNoRows, and LoadSession has
  // to pass that on. Authenticate has not run with this token before, so no principal cached by it
  // answers instead.
  ASSERT_TRUE(pool().ExecScript("ALTER TABLE sessions RENAME TO sessions_elsewhere"));
  auto principal = accounts().Authenticate(token);
  ASSERT_FALSE(principal);
  EXPECT_FALSE(principal.error().Is(ErrSessionInvalid)) << principal.error().Message();
}

TEST_F(SessionsTest, LogoutEndsOnlyTheCallersSession) {
  users::User alice = AddUser({.username = "alice"});
  std::string kept = accounts().Login(Input("alice", "correct horse battery"))->session->token;
  std::string ended = accounts().Login(Input("alice", "correct horse battery", "cli"))->session->token;
  Principal caller = accounts().Authenticate(ended).value();

  ASSERT_TRUE(accounts().Logout(caller, kClient));
  EXPECT_TRUE(FailsWith(accounts().Authenticate(ended), ErrSessionInvalid));
  // Signing out clears the whole cache, not one entry, so this session is read from the database
  // again and must still be found unrevoked.
  EXPECT_TRUE(accounts().Authenticate(kept));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'auth.logout' AND actor_session_id = ?",
                  caller.session.id),
            1);
}

TEST_F(SessionsTest, ListShowsLiveSessionsMostRecentlyUsedFirst) {
  users::User alice = AddUser({.username = "alice"});
  users::User bob = AddUser({.username = "bob"});
  // With this login as minute 0, the other sessions of alice start at minutes 2, 4 and 6, and this
  // one is used again at minute 8. The order by last use is therefore phone (8), tv (6), desktop
  // (4); the session from minute 2 is revoked and bob's belongs to someone else.
  std::string oldest_token = accounts().Login(Input("alice", "correct horse battery", "phone"))->session->token;
  Principal oldest = accounts().Authenticate(oldest_token).value();
  clock_.Advance(2min);
  Principal revoked = SignIn(alice);
  ASSERT_TRUE(accounts().RevokeSession(oldest, revoked.session.id, kClient));
  clock_.Advance(2min);
  Principal current = SignIn(alice, "correct horse battery", "desktop");
  SignIn(bob);
  clock_.Advance(2min);
  ASSERT_TRUE(accounts().IssueSession(alice.id, "tv", {}, "device_code"));
  clock_.Advance(2min);
  ASSERT_TRUE(accounts().Authenticate(oldest_token));  // used again: now the most recent

  std::vector<SessionInfo> sessions = accounts().ListSessions(current).value();
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0].id, oldest.session.id);
  EXPECT_EQ(sessions[0].ip, kClient.ip);
  EXPECT_EQ(sessions[1].client_profile, "tv");
  EXPECT_EQ(boost::json::serialize(sessions[1].ToJSON()).find("\"ip\""), std::string::npos);
  EXPECT_EQ(sessions[2].id, current.session.id);
  EXPECT_EQ(std::count_if(sessions.begin(), sessions.end(), [](const SessionInfo& s) { return s.current; }), 1);
  EXPECT_TRUE(sessions[2].current);

  // Eight minutes have passed, so this brings the clock to exactly one lifetime after the first
  // login. That session is gone although it was the last one used: use moves last_seen_at, not the
  // expiry.
  clock_.Advance(testing::kSessionTTL - 8min);
  std::vector<SessionInfo> later = accounts().ListSessions(current).value();
  ASSERT_EQ(later.size(), 2u) << "the oldest expired";
  EXPECT_EQ(later[0].client_profile, "tv");
}

TEST_F(SessionsTest, RevokeSessionOnlyForTheCallersOwnLiveSessions) {
  users::User alice = AddUser({.username = "alice"});
  users::User bob = AddUser({.username = "bob"});
  Principal a1 = SignIn(alice);
  Principal a2 = SignIn(alice);
  Principal b = SignIn(bob);

  EXPECT_TRUE(FailsWith(accounts().RevokeSession(a1, b.session.id, kClient), ErrSessionInvalid));
  EXPECT_TRUE(FailsWith(accounts().RevokeSession(a1, "no-such-id", kClient), ErrSessionInvalid));
  ASSERT_TRUE(accounts().RevokeSession(a1, a2.session.id, kClient));
  EXPECT_TRUE(FailsWith(accounts().RevokeSession(a1, a2.session.id, kClient), ErrSessionInvalid));
  // A user may end the session it is using.
  ASSERT_TRUE(accounts().RevokeSession(a1, a1.session.id, kClient));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE user_id = ? AND revoked_at IS NULL", alice.id), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE user_id = ? AND revoked_at IS NULL", bob.id), 1);
  // One each for a2 and a1. The refused calls return before anything is recorded.
  EXPECT_EQ(AuditCount("auth.session_revoked", "success"), 2);
}

TEST_F(SessionsTest, CreateOwnerChecksInputAndAllowsOnlyOne) {
  // The names with 1 and 65 characters lie just outside the allowed 2 to 64, and the message is
  // compared word for word.
  struct Case {
    std::string username, email, password;
    const char* message;
  } refused[] = {
      {"back\\slash", "", "correct horse battery", "username must be 2 to 64 characters without spaces, @, / or :"},
      {"two words", "", "correct horse battery", "username must be 2 to 64 characters without spaces, @, / or :"},
      {"a", "", "correct horse battery", "username must be 2 to 64 characters without spaces, @, / or :"},
      {std::string(65, 'o'), "", "correct horse battery",
       "username must be 2 to 64 characters without spaces, @, / or :"},
      {"owner", "owner.example.com", "correct horse battery", "email address is not valid"},
      {"owner", "", "short", "password does not meet the policy: at least 12 characters"},
  };
  // No refused call may leave an owner behind, or the valid one after the loop would fail with
  // ErrOwnerExists.
  for (const Case& c : refused) {
    auto owner = accounts().CreateOwner(c.username, c.email, "", c.password, "console");
    ASSERT_FALSE(owner) << c.username;
    EXPECT_EQ(owner.error().Message(), c.message);
  }

  // Spaces around the name are trimmed, and an empty display name falls back to the username. The
  // last argument says where the call came from and ends up in the ip column of the audit event.
  auto owner = accounts().CreateOwner("  root  ", "Root@Example.com", "", "correct horse battery", "console");
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(owner->username, "root");
  EXPECT_EQ(owner->display_name, "root");
  EXPECT_TRUE(owner->is_owner);
  EXPECT_EQ(owner->roles, (std::vector<std::string>{"admin"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'user.create_owner' AND ip = ?", "console"), 1);

  auto second = accounts().CreateOwner("other", "", "Other", "correct horse battery", "console");
  ASSERT_FALSE(second);
  EXPECT_TRUE(FailsWith(second, users::ErrOwnerExists));
}

TEST_F(SessionsTest, ResetOwnerPasswordUnlocksSignsOutAndKeepsFactorsUnlessAsked) {
  EXPECT_TRUE(FailsWith(accounts().ResetOwnerPassword("a brand new passphrase", false, "console"), users::ErrNotFound));
  users::User owner = AddUser({.username = "owner", .is_owner = true, .roles = {"admin"}});
  EnableTOTP(owner);
  std::string before = accounts().IssueSession(owner.id, "web", kClient, "t")->token;
  ASSERT_TRUE(accounts().Login(Input("owner", "correct horse battery"))->mfa);  // an open challenge
  // Leaves the account disabled, locked and with failed logins counted, so that the checks below
  // show the reset undoing each of them.
  ASSERT_TRUE(pool().Exec("UPDATE users SET status = 'disabled', locked_until = ?, failed_login_count = 2 WHERE id = ?",
                          clock_.Now() + 1h, owner.id));

  // At 17 characters this passes the minimum length of 12, so it is refused on another ground.
  auto weak = accounts().ResetOwnerPassword("owner-owner-owner", false, "console");
  ASSERT_FALSE(weak);
  EXPECT_TRUE(FailsWith(weak, ErrWeakPassword));

  auto reset = accounts().ResetOwnerPassword("a brand new passphrase", false, "recovery_kit");
  ASSERT_TRUE(reset) << reset.error().Message();
  EXPECT_EQ(reset->status, "disabled") << "answers the owner as read before";
  EXPECT_TRUE(FailsWith(accounts().Authenticate(before), ErrSessionInvalid));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE user_id = ? AND revoked_at IS NULL", owner.id), 0);
  // The open challenge was earned with the old password and must not be completed after the reset;
  // the TOTP credential stays because the second argument was false.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mfa_pending WHERE user_id = ?", owner.id), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM totp_credentials WHERE user_id = ?", owner.id), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id = ? AND status = 'active' AND locked_until IS NULL AND "
                  "failed_login_count = 0 AND must_change_password = 1",
                  owner.id),
            1);
  EXPECT_EQ(AuditDetails("user.owner_recovery"), R"({"method":"recovery_kit","mfa_reset":false})");
  auto signed_in = accounts().Login(Input("owner", "a brand new passphrase"));
  ASSERT_TRUE(signed_in);
  EXPECT_TRUE(signed_in->mfa);

  // With true, the factors go as well, and the login below gets a session at once instead of a
  // challenge.
  ASSERT_TRUE(accounts().ResetOwnerPassword("another new passphrase", true, "console"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM totp_credentials WHERE user_id = ?", owner.id), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM recovery_codes WHERE user_id = ?", owner.id), 0);
  EXPECT_TRUE(accounts().Login(Input("owner", "another new passphrase"))->session);
}

// The clock stands still, so a principal cached by the two lookups before
// a change would still be served; every change must reach the next lookup.
TEST_F(SessionsTest, EveryChangeThroughTheServiceReachesTheNextAuthenticate) {
  const std::string kNewPassword = "a brand new passphrase";
  struct Case {
    const char* what;
    bool owner;
    // Changes the watched session (its token and principal); `other` is
    // another session of the same user.
    std::function<Status(const std::string& token, const Principal& watched, const Principal& other)> change;
    bool valid_after;
    bool suspended_after;
  };
  const std::vector<Case> cases = {
      {"sign-out", false, [&](const std::string&, const Principal& w, const Principal&) { return accounts().Logout(w, kClient); },
       false, false},
      {"revoked from another session", false,
       [&](const std::string&, const Principal& w, const Principal& o) { return accounts().RevokeSession(o, w.session.id, kClient); },
       false, false},
      {"password changed from another session", false,
       [&](const std::string&, const Principal&, const Principal& o) {
         return accounts().ChangePassword(o, "correct horse battery", kNewPassword, kClient);
       },
       false, false},
      {"second factor turned off from another session", false,
       [&](const std::string&, const Principal&, const Principal& o) {
         EnableTOTP(o.user);
         return accounts().DisableTOTP(o, kClient);
       },
       false, false},
      {"owner recovery", true,
       [&](const std::string&, const Principal&, const Principal&) -> Status {
         TRY(accounts().ResetOwnerPassword(kNewPassword, false, "console"));
         return {};
       },
       false, false},
      {"suspended", false,
       [&](const std::string&, const Principal& w, const Principal&) { return accounts().SuspendSession(w.session.id, "burst"); }, true,
       true},
      {"suspension lifted", false,
       [&](const std::string& token, const Principal& w, const Principal& o) -> Status {
         // Lifting needs a suspended session, and the lookup after this puts that state into the
         // cache. Without that lookup the cache would hold nothing for the token, and a lift that
         // failed to clear it would go unnoticed.
         TRY(accounts().SuspendSession(w.session.id, "burst"));
         TRY(accounts().Authenticate(token));  // cached while suspended
         return accounts().LiftSuspension(o, w.session.id, "correct horse battery", kClient);
       },
       true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one database, so each gets its own user, user0 to user6. One case alone
    // makes an owner, since there can be only one.
    users::User user = AddUser({.username = "user" + std::to_string(n++), .is_owner = c.owner});
    const std::string token = accounts().IssueSession(user.id, "web", kClient, "test")->token;
    Principal other = accounts().Authenticate(accounts().IssueSession(user.id, "web", kClient, "test")->token).value();
    ASSERT_TRUE(accounts().Authenticate(token));
    Principal watched = accounts().Authenticate(token).value();

    Status changed = c.change(token, watched, other);
    ASSERT_TRUE(changed) << changed.error().Message();
    auto after = accounts().Authenticate(token);
    ASSERT_EQ(after.has_value(), c.valid_after);
    if (after) {
      EXPECT_EQ(after->session.suspended, c.suspended_after);
    }
  }
}

// The session that changed its own password stays, and what it says about
// its user is the new state: a step-up with the new password passes.
TEST_F(SessionsTest, APasswordChangeIsSeenByTheSessionThatMadeIt) {
  users::User alice = AddUser({.username = "alice"});
  std::string token = accounts().IssueSession(alice.id, "web", kClient, "test")->token;
  Principal before = accounts().Authenticate(token).value();
  ASSERT_TRUE(accounts().Authenticate(token));
  ASSERT_TRUE(accounts().ChangePassword(before, "correct horse battery", "a brand new passphrase", kClient));
  Principal after = accounts().Authenticate(token).value();
  EXPECT_NE(after.user.password_hash, before.user.password_hash);
  EXPECT_TRUE(accounts().VerifyPasswordForStepUp(after, "a brand new passphrase", kClient));
}

// Lookups keep running on every connection of the pool while the session
// is signed out; none that began after the sign-out returned may pass.
TEST_F(SessionsTest, NoLookupPassesAfterASignOutReturned) {
  users::User alice = AddUser({.username = "alice"});
  for (int round = 0; round < 10; ++round) {
    std::string token = accounts().IssueSession(alice.id, "web", kClient, "test")->token;
    Principal principal = accounts().Authenticate(token).value();
    std::atomic<bool> returned{false};
    std::atomic<int> lookups_after{0};
    std::atomic<int> passed_after{0};
    {
      // Leaving this block destroys the threads, which asks each to stop and waits for it. The
      // counters are declared outside, so they outlive the readers and are final when checked
      // below.
      std::vector<std::jthread> readers;
      for (int i = 0; i < db::Pool::kMaxConnections; ++i) {
        readers.emplace_back([&](std::stop_token stop) {
          while (!stop.stop_requested()) {
            // Must be read before the lookup. Read afterwards, a lookup that began before the
            // sign-out and rightly passed could be counted as a late one.
            const bool after = returned.load();
            const bool passed = accounts().Authenticate(token).has_value();
            if (!after) continue;
            ++lookups_after;
            if (passed) ++passed_after;
          }
        });
      }
      // A lookup that read the unrevoked row before this commit may reach Put only after the cache
      // was cleared. Its old generation number has to keep it out, or later lookups would be
      // served the signed-out principal.
      ASSERT_TRUE(accounts().Logout(principal, kClient));
      // Set only once Logout has returned; until then a lookup may pass. The loop then waits for
      // 50 counted lookups, so that a round cannot succeed without having tested anything.
      returned = true;
      while (lookups_after.load() < 50) std::this_thread::yield();
    }
    EXPECT_EQ(passed_after.load(), 0) << "round " << round;
  }
}

// A change made outside this process is seen once the cache's short age
// has passed.
TEST_F(SessionsTest, AChangeByAnotherProcessIsSeenWithinSeconds) {
  users::User alice = AddUser({.username = "alice"});
  std::string token = accounts().IssueSession(alice.id, "web", kClient, "test")->token;
  ASSERT_TRUE(accounts().Authenticate(token));
  ASSERT_TRUE(pool().Exec("UPDATE sessions SET revoked_at = ? WHERE token_hash = ?", clock_.Now(), ids::Hash(token)));
  // The direct write did not clear the cache. After 2s the cached entry has reached its age limit,
  // which counts as too old, so the lookup goes to the database and finds the session revoked.
  clock_.Advance(2s);
  EXPECT_TRUE(FailsWith(accounts().Authenticate(token), ErrSessionInvalid));
}

}  // namespace
}  // namespace tallowmere::auth
