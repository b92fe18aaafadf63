/*
 * Drives invitations through their whole life: created by an owner or admin, looked up by token,
 * accepted into an account, listed and revoked. The tests call the account service and then check
 * the outcome in the returned values, in the tables through SQL counts, and in the audit rows.
 * Expiry is reached by advancing the fixture's clock_, so the order of Invite and Advance calls
 * decides which invitations are still open. Refusals are checked by error kind, and several
 * different causes deliberately share ErrInvitationInvalid.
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

class InvitationsTest : public AuthTest {
 protected:
  // Both accounts hold the admin role and differ only in is_owner, so a case that passes for one
  // caller and fails for the other turns on ownership alone. The username "admin" is also the one
  // the acceptance test collides with.
  InvitationsTest()
      : owner_(SignIn(AddUser({.username = "owner", .is_owner = true, .roles = {"admin"}}))),
        admin_(SignIn(AddUser({.username = "admin", .roles = {"admin"}}))) {}

  // Unwraps the result with value(), so it fits only where creation must succeed; tests of
  // refusals call CreateInvitation themselves. An empty role ends up as "user".
  CreatedInvitation Invite(const std::string& email = "", const std::string& role = "") {
    return accounts().CreateInvitation(admin_, email, role, "", kClient).value();
  }

  Principal owner_;
  Principal admin_;
};

TEST_F(InvitationsTest, CreateChecksTheAddressAndWhoMayInviteWhichRole) {
  // "support" is refused even for the owner, so it is the role and not the caller that rules it
  // out. "Guest" fails where "guest" passes, so role names are matched by exact case.
  struct Case {
    const Principal* caller;
    std::string email, role;
    std::string message;  // empty: accepted
  } cases[] = {
      {&admin_, "friend.example.com", "", "auth: e-mail address is not valid"},
      {&admin_, "", "admin", "auth: only the owner can invite administrators"},
      {&owner_, "", "support", R"(auth: role "support" cannot be invited)"},
      {&admin_, "", "Guest", R"(auth: role "Guest" cannot be invited)"},
      {&owner_, "", "admin", ""},
      {&admin_, "", "guest", ""},
  };
  for (const Case& c : cases) {
    auto created = accounts().CreateInvitation(*c.caller, c.email, c.role, "", kClient);
    if (c.message.empty()) {
      EXPECT_TRUE(created) << c.role << ": " << created.error().Message();
    } else {
      // Stops the test if creation succeeded, because the next checks read error(), which needs a
      // failed result.
      ASSERT_FALSE(created) << c.role;
      EXPECT_TRUE(FailsWith(created, ErrInvalidInput));
      EXPECT_EQ(created.error().Message(), c.message);
    }
  }
}

TEST_F(InvitationsTest, CreateStoresOnlyTheTokensHash) {
  // 199 one-byte letters and one two-byte character make 200 characters but 201 bytes. The stored
  // note is expected to keep just the 199 letters, so the limit counts bytes and a cut inside a
  // character drops that character whole.
  std::string note = std::string(199, 'n') + "\xc3\xa9";
  auto created = accounts().CreateInvitation(admin_, "  Friend@Example.COM ", "", note, kClient);
  ASSERT_TRUE(created) << created.error().Message();
  const Invitation& invitation = created->invitation;
  EXPECT_EQ(created->token.size(), 43u);
  EXPECT_EQ(invitation.email, "friend@example.com");
  EXPECT_EQ(invitation.role, "user");
  EXPECT_EQ(invitation.note, std::string(199, 'n'));
  EXPECT_EQ(invitation.status, "pending");
  EXPECT_EQ(invitation.expires_at, clock_.Now() + 7 * 24h);
  // The pair of counts matters: the row is found by the token's hash and not by the token itself,
  // so the plain token exists only in what the creator was handed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM invitations WHERE token_hash = ?", ids::Hash(created->token)), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM invitations WHERE token_hash = ?", created->token), 0);
  EXPECT_EQ(AuditDetails("user.invite"), R"({"email":"friend@example.com","role":"user"})");

  Invitation looked_up = accounts().LookupInvitation(created->token).value();
  EXPECT_EQ(looked_up.id, invitation.id);
  EXPECT_EQ(looked_up.note, invitation.note);
}

TEST_F(InvitationsTest, LookupRefusesShortTokensAndExpiredInvitations) {
  // Two lengths outside the accepted range and one ordinary token that was never issued all give
  // the same error kind, so the answer does not tell which check failed.
  EXPECT_TRUE(FailsWith(accounts().LookupInvitation(std::string(19, 'a')), ErrInvitationInvalid));
  EXPECT_TRUE(FailsWith(accounts().LookupInvitation(std::string(129, 'a')), ErrInvitationInvalid));
  EXPECT_TRUE(FailsWith(accounts().LookupInvitation(ids::Secret(32)), ErrInvitationInvalid));
  std::string token = Invite().token;
  // The expiry instant itself is excluded: one millisecond before seven days the token still
  // works, and at exactly seven days it is refused.
  clock_.Advance(7 * 24h - 1ms);
  EXPECT_TRUE(accounts().LookupInvitation(token));
  clock_.Advance(1ms);
  EXPECT_TRUE(FailsWith(accounts().LookupInvitation(token), ErrInvitationInvalid));
}

TEST_F(InvitationsTest, ExpiryComparesInstantsNotTheirText) {
  clock_.Advance(750ms);  // a whole second: the expiry is stored without a fraction
  std::string token = Invite().token;
  // Now is half a second past an expiry that has no fraction. As text, the later time has a '.'
  // where the earlier one has its next character, and '.' sorts before a letter such as Z, so
  // comparing strings could take the invitation for still valid.
  clock_.Advance(7 * 24h + 500ms);
  EXPECT_TRUE(FailsWith(accounts().LookupInvitation(token), ErrInvitationInvalid));
  EXPECT_EQ(accounts().ListInvitations()->front().status, "expired");
}

TEST_F(InvitationsTest, AcceptingCreatesTheInvitedAccountOnce) {
  CreatedInvitation created = accounts().CreateInvitation(owner_, "Guest@Example.com", "guest", "hi", kClient).value();
  auto weak = accounts().AcceptInvitation(created.token, "newbie", "", "short", kClient);
  ASSERT_FALSE(weak);
  EXPECT_TRUE(FailsWith(weak, ErrWeakPassword));
  auto blank = accounts().AcceptInvitation(created.token, "newbie", "", "", kClient);
  ASSERT_FALSE(blank);
  EXPECT_TRUE(FailsWith(blank, ErrWeakPassword)) << "no temporary password that nobody would see";
  // Differs from the existing "admin" only in case and must still count as taken.
  auto taken = accounts().AcceptInvitation(created.token, "ADMIN", "", "correct horse battery", kClient);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(FailsWith(taken, users::ErrTaken));
  ASSERT_TRUE(accounts().LookupInvitation(created.token)) << "failed acceptances leave it usable";

  auto user = accounts().AcceptInvitation(created.token, "newbie", "New Bie", "correct horse battery", kClient);
  ASSERT_TRUE(user) << user.error().Message();
  // The address and role come from the invitation, lowercased on creation; the person accepting
  // passes neither.
  EXPECT_EQ(user->email, "guest@example.com");
  EXPECT_EQ(user->roles, (std::vector<std::string>{"guest"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE user_id = ?", user->id), 0) << "not signed in";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM invitations WHERE user_id = ? AND accepted_at IS NOT NULL", user->id), 1);
  // The account's creation is credited to the owner who sent the invitation, not to the new user.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM audit_events WHERE action = 'user.create' AND actor_user_id = ?", owner_.user.id), 1);
  EXPECT_EQ(AuditCount("user.invite_accepted", "success"), 1);

  // Uses a fresh username, so the refusal can only come from the spent invitation and not from a
  // name clash.
  auto again = accounts().AcceptInvitation(created.token, "second", "", "correct horse battery", kClient);
  ASSERT_FALSE(again);
  EXPECT_TRUE(FailsWith(again, ErrInvitationInvalid));
}

TEST_F(InvitationsTest, ConcurrentAcceptancesMakeOneAccount) {
  std::string token = Invite().token;
  constexpr int kRacers = 4;
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    // The index is captured by value because the loop changes it while threads run. Separate
    // usernames keep a name clash from being what stops the losers, so only the invitation can.
    racers.emplace_back([&, i] {
      auto user = accounts().AcceptInvitation(token, "racer" + std::to_string(i), "", "correct horse battery", kClient);
      if (user) {
        ++accepted;
      } else if (user.error().Is(ErrInvitationInvalid)) {
        ++refused;
      }
    });
  }
  for (std::thread& racer : racers) racer.join();
  // An unexpected error raises neither counter, so one acceptance and three refusals together also
  // prove that no racer failed in another way.
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(refused.load(), kRacers - 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username LIKE ?", "racer%"), 1);
}

TEST_F(InvitationsTest, ListShowsEachStatusNewestFirst) {
  std::string accepted = Invite().token;
  ASSERT_TRUE(accounts().AcceptInvitation(accepted, "joined", "", "correct horse battery", kClient));
  // The one-second steps give each invitation its own creation time, without which newest first
  // would not fix the order.
  clock_.Advance(1s);
  CreatedInvitation revoked = Invite();
  ASSERT_TRUE(accounts().RevokeInvitation(admin_, revoked.invitation.id, kClient));
  clock_.Advance(1s);
  CreatedInvitation expired = Invite();
  // Takes all three earlier invitations past seven days. The accepted and revoked ones must keep
  // those statuses, so expiry shows only where neither applies.
  clock_.Advance(7 * 24h);
  CreatedInvitation pending = Invite();

  std::vector<Invitation> listed = accounts().ListInvitations().value();
  ASSERT_EQ(listed.size(), 4u);
  std::vector<std::string> statuses;
  for (const Invitation& invitation : listed) statuses.push_back(invitation.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"pending", "expired", "revoked", "accepted"}));
  EXPECT_EQ(listed[0].id, pending.invitation.id);
  EXPECT_FALSE(listed[3].user_id.empty());
  EXPECT_TRUE(listed[2].revoked);
}

TEST_F(InvitationsTest, RevokeOnlyWhatIsNotAcceptedOrRevokedYet) {
  CreatedInvitation expired = Invite();
  CreatedInvitation accepted = Invite();
  ASSERT_TRUE(accounts().AcceptInvitation(accepted.token, "joined", "", "correct horse battery", kClient));
  const std::string& accepted_id = accepted.invitation.id;
  // Both invitations are now past their expiry, yet they differ: the accepted one still cannot be
  // revoked, while the unused one can, once.
  clock_.Advance(8 * 24h);

  EXPECT_TRUE(FailsWith(accounts().RevokeInvitation(admin_, "no-such-id", kClient), ErrInvitationInvalid));
  EXPECT_TRUE(FailsWith(accounts().RevokeInvitation(admin_, accepted_id, kClient), ErrInvitationInvalid));
  ASSERT_TRUE(accounts().RevokeInvitation(admin_, expired.invitation.id, kClient)) << "expired ones can be revoked";
  EXPECT_TRUE(FailsWith(accounts().RevokeInvitation(admin_, expired.invitation.id, kClient), ErrInvitationInvalid));
  // The three refused calls must leave no success row behind.
  EXPECT_EQ(AuditCount("user.invite_revoked", "success"), 1);
}

}  // namespace
}  // namespace tallowmere::auth
