/*
 * Exercises administrators' access grants through the accounts service, from creation and refusal
 * to expiry, revocation, use counting and listing. The fixture prepares an owner, an administrator
 * and a plain member, and signs in the first two as callers. Tests create grants through one
 * helper and move the shared clock_ forward to reach expiry or to separate creation times. Results
 * are checked in the returned values and also in the audit and user tables.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "auth/test_fixture.h"

namespace tallowmere::auth {
namespace {

using namespace std::chrono_literals;
using testing::AuthTest;
using testing::FailsWith;
using testing::kClient;
using testing::kPassword;

constexpr std::string_view kReason = "support ticket 42";

class GrantsTest : public AuthTest {
 protected:
  // Members are initialized in the order of their declaration, not of this list. The users must
  // stay declared before the principals, because SignIn takes a finished user.
  GrantsTest()
      : owner_user_(AddUser({.username = "owner", .is_owner = true, .roles = {"admin"}})),
        admin_user_(AddUser({.username = "admin", .roles = {"admin"}})),
        member_(AddUser({.username = "member"})),
        owner_(SignIn(owner_user_)),
        admin_(SignIn(admin_user_)) {}

  Result<AccessGrant> Grant(const Principal& caller, const users::User& target, std::string_view reason = kReason,
                            std::string_view password = kPassword, std::string_view node = "") {
    return accounts().CreateAccessGrant(caller, target.id, node, reason, password, kClient);
  }

  users::User owner_user_, admin_user_, member_;
  Principal owner_, admin_;
};

// Each case breaks one rule, except the TV case, which also sends a wrong password to prove that
// the profile is checked first. The calls run while the array is being filled, in the order
// written, so the counts after the loop cover all of them.
TEST_F(GrantsTest, RefusalsComeInTheirOrder) {
  Principal tv = accounts().Authenticate(accounts().IssueSession(admin_user_.id, "tv", kClient, "t")->token).value();
  struct Case {
    const char* name;
    Result<AccessGrant> result;
    const char* message;
    bool audited;  // a failed password check leaves a row
  } cases[] = {
      {"seven letters", Grant(admin_, member_, " sevenxx "), "auth: a reason of at least 8 characters is required",
       false},
      {"from a TV, before the password", Grant(tv, member_, kReason, "wrong"), "auth: not from a TV session", false},
      {"wrong password", Grant(admin_, member_, kReason, "wrong"), "invalid credentials", true},
      {"oneself", Grant(admin_, admin_user_), "auth: you already have access to your own files", false},
      {"the owner's files", Grant(admin_, owner_user_),
       "auth: the owner's files cannot be accessed by other administrators", false},
      {"unknown user", accounts().CreateAccessGrant(admin_, "no-such-user", "", kReason, kPassword, kClient),
       "user not found", false},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().Message(), c.message) << c.name;
  }
  EXPECT_TRUE(FailsWith(cases[2].result, ErrInvalidCredentials));
  EXPECT_TRUE(FailsWith(cases[5].result, users::ErrNotFound));
  // Two cases send a wrong password, but the TV one is refused before the check. That leaves one
  // audit row and one failed login.
  EXPECT_EQ(AuditCount("admin.content_access", "failure"), 1);
  EXPECT_EQ(AuditDetails("admin.content_access"), R"({"reason":"bad_password"})");
  EXPECT_EQ(Count("SELECT failed_login_count FROM users WHERE id = ?", admin_user_.id), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM admin_access_grants WHERE id <> ?", ""), 0);
  EXPECT_TRUE(Grant(owner_, admin_user_)) << "the owner may look at anyone";
}

TEST_F(GrantsTest, AGrantLastsOneHour) {
  // Trimmed, this is 499 letters plus a two-byte character, 501 bytes in all. Cutting at the limit
  // of 500 would split that character, so it is dropped whole and 499 bytes remain.
  std::string long_reason = "  " + std::string(499, 'w') + "\xc3\xa9  ";
  auto grant = Grant(admin_, member_, long_reason, kPassword, "node-1");
  ASSERT_TRUE(grant) << grant.error().Message();
  EXPECT_EQ(grant->reason, std::string(499, 'w'));
  EXPECT_EQ(grant->expires_at, clock_.Now() + 1h);
  EXPECT_EQ(grant->node_id, "node-1");
  EXPECT_EQ(AuditDetails("admin.content_access"), R"({"expires_at":")" + db::FormatTime(grant->expires_at) +
                                                      R"(","grant_id":")" + grant->id +
                                                      R"(","node_id":"node-1","reason":")" + grant->reason + R"("})");

  // One millisecond before the hour the grant still works; the next step lands exactly on
  // expires_at, where it no longer does.
  clock_.Advance(1h - 1ms);
  auto active = accounts().ActiveGrant(admin_user_.id, member_.id);
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->id, grant->id);
  EXPECT_FALSE(accounts().ActiveGrant(owner_user_.id, member_.id).value()) << "only for its administrator";
  clock_.Advance(1ms);
  EXPECT_FALSE(accounts().ActiveGrant(admin_user_.id, member_.id).value());
}

// Stored times sort wrongly within one second ("...:00Z" after "...:00.5Z"),
// so expiry must not be decided by comparing the texts.
TEST_F(GrantsTest, ExpiryComparesInstantsNotTheirText) {
  clock_.Advance(750ms);  // a whole second: the expiry is stored without a fraction
  ASSERT_EQ(clock_.Now().Nanos(), 0);
  ASSERT_TRUE(Grant(admin_, member_));
  // Half a second past the expiry, the text of the current time ends in ".5Z" and that of the
  // expiry in "Z". Because "." sorts before "Z", a comparison of texts would still call the grant
  // live.
  clock_.Advance(1h + 500ms);
  EXPECT_FALSE(accounts().ActiveGrant(admin_user_.id, member_.id).value());
}

// Three grants ten minutes apart: the newest is revoked, so the middle one must win over the
// oldest, which is also still live.
TEST_F(GrantsTest, TheNewestLiveGrantWinsAndCountsItsUses) {
  ASSERT_TRUE(Grant(admin_, member_));
  clock_.Advance(10min);
  AccessGrant second = Grant(admin_, member_, "another reason here", kPassword, "node-2").value();
  clock_.Advance(10min);
  AccessGrant revoked = Grant(admin_, member_).value();
  // Revoked by the owner although the administrator holds it, which shows that revoking is not
  // tied to the grant's holder.
  ASSERT_TRUE(accounts().RevokeAccessGrant(owner_, revoked.id, kClient));

  std::optional<AccessGrant> active = accounts().ActiveGrant(admin_user_.id, member_.id).value();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, second.id);
  ASSERT_TRUE(accounts().RecordGrantUse(second.id));
  ASSERT_TRUE(accounts().RecordGrantUse(second.id));
  EXPECT_EQ(accounts().ActiveGrant(admin_user_.id, member_.id).value()->uses, 2);

  // Revoking again fails like an unknown id and must add no second audit row.
  EXPECT_TRUE(FailsWith(accounts().RevokeAccessGrant(owner_, revoked.id, kClient), ErrGrantNotFound));
  EXPECT_TRUE(FailsWith(accounts().RevokeAccessGrant(owner_, "no-such-grant", kClient), ErrGrantNotFound));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'admin.content_access_revoked' AND object_id = ?",
                  revoked.id),
            1);
}

TEST_F(GrantsTest, ListNamesBothSidesNewestFirst) {
  AccessGrant to_member = Grant(admin_, member_).value();
  // Gives the two grants different creation times, so that their order in the list is determined.
  clock_.Advance(1s);
  AccessGrant to_admin = Grant(owner_, admin_user_).value();
  // Set after the grant was created: the list must show the current name, since names are joined
  // at read time and not stored with the grant.
  ASSERT_TRUE(pool().Exec("UPDATE users SET display_name = 'Member M.' WHERE id = ?", member_.id));

  std::vector<AccessGrant> all = accounts().ListAccessGrants("").value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, to_admin.id);
  EXPECT_EQ(all[0].admin_name, "owner");
  EXPECT_EQ(all[1].user_name, "Member M.");
  EXPECT_EQ(all[1].admin_id, admin_user_.id);

  std::vector<AccessGrant> mine = accounts().ListAccessGrants(member_.id).value();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].id, to_member.id);
  EXPECT_EQ(boost::json::serialize(mine[0].ToJSON()).find("node_id"), std::string::npos)
      << "a grant on the whole account has no node";
}

}  // namespace
}  // namespace tallowmere::auth
