/*
 * Drives guards with very low deletion limits over the accounts test database, then reads the
 * recorded incidents back and compares their order, fields and JSON text. The fixture's guard has
 * the default limits, so the tests build their own and push sessions over the limit through
 * Observe. Order depends on created_at, which is why the shared test clock is stepped between
 * observations. Resolve is then checked from both sides: what it writes to the incidents, and
 * whether the session may delete again. The last two tests skip Observe and start from a
 * hand-written row and an Incident built in memory.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "guard/test_fixture.h"

namespace tallowmere::guard::testing {
namespace {

class IncidentsTest : public GuardTest {
 protected:
  // GuardTest is constructed first, so the pool, clock, log and notifier that Build uses already
  // exist here.
  IncidentsTest() : small_(Build(Only(2))) {}

  // A limit of zero does not trip on a count of zero: under Only(2) the first deletion is still
  // allowed.
  static Thresholds Only(int64_t deletes) { return {.deletes = deletes, .renames = 0, .replacements = 0, .entropy = 0}; }

  // One throttle and then one suspension of the session.
  void Suspend(const authz::Subject& s) {
    // With a limit of 2 the first deletion is throttled but allowed, and the second reaches the
    // limit and is refused. A failed ASSERT leaves only this helper, so the calling test would
    // carry on.
    ASSERT_TRUE(small_->Observe({}, s, kDelete, "node"));
    clock_.Advance(1s);
    ASSERT_FALSE(small_->Observe({}, s, kDelete, "node"));
    // Keeps this suspension older than the throttle of the next session when Suspend is called
    // twice in a row.
    clock_.Advance(1s);
  }

  std::vector<std::string> ActionsAndUsers(const std::vector<Incident>& incidents) {
    std::vector<std::string> out;
    for (const Incident& i : incidents) out.push_back(i.action + ":" + i.user_name);
    return out;
  }

  std::unique_ptr<Guard> small_;
};

TEST_F(IncidentsTest, ListsNewestFirstByUserAndOpenSuspensions) {
  authz::Subject alice = NewSession("alice");
  authz::Subject bob = NewSession("bob");
  Suspend(alice);
  Suspend(bob);

  // An empty user id lists the incidents of all users, and false keeps resolved ones in the list.
  auto all = small_->Incidents("", false);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(ActionsAndUsers(*all),
            (std::vector<std::string>{"suspend:bob", "throttle:bob", "suspend:alice", "throttle:alice"}));

  auto mine = small_->Incidents(alice.user_id, false);
  ASSERT_TRUE(mine);
  EXPECT_EQ(ActionsAndUsers(*mine), (std::vector<std::string>{"suspend:alice", "throttle:alice"}));
  const Incident& suspension = mine->front();
  EXPECT_EQ(suspension.user_id, alice.user_id);
  EXPECT_EQ(suspension.session_id, alice.session_id);
  EXPECT_EQ(suspension.profile, "web");
  EXPECT_EQ(suspension.kind, "deletes");
  // The suspension stores the counters that stand at zero too, so the whole map is compared.
  EXPECT_EQ(suspension.counts,
            (Counts{{"deletes", 2}, {"entropy", 0}, {"ransom_notes", 0}, {"renames", 0}, {"replacements", 0}}));
  EXPECT_TRUE(suspension.resolved_at.IsZero());
  // A throttle carries the kind of the single operation, "delete", while the suspension above
  // names the limit that was reached, "deletes".
  EXPECT_EQ(mine->back().kind, "delete");
  EXPECT_LT(mine->back().created_at, suspension.created_at);

  ASSERT_TRUE(small_->Resolve(bob.user_id, bob.session_id, kBlocked));
  // With true, Alice's throttle drops out although nobody resolved it: the open list holds
  // unresolved suspensions.
  auto open = small_->Incidents("", true);
  ASSERT_TRUE(open);
  EXPECT_EQ(ActionsAndUsers(*open), (std::vector<std::string>{"suspend:alice"}));
}

TEST_F(IncidentsTest, NewestFirstWithinOneSecond) {
  // A limit of one suspends on the first deletion, so each session leaves one incident and no
  // throttle.
  auto at_once = Build(Only(1));
  authz::Subject alice = NewSession("alice");
  authz::Subject bob = NewSession("bob");
  // Whole seconds print without a fraction, which sorts after ".5" as text.
  clock_.Advance(750ms);
  ASSERT_FALSE(at_once->Observe({}, alice, kDelete, "node"));
  // Compared as text, "01Z" sorts after "01.5Z" because 'Z' is greater than '.', which would put
  // the older incident first.
  clock_.Advance(500ms);
  ASSERT_FALSE(at_once->Observe({}, bob, kDelete, "node"));
  auto open = at_once->Incidents("", true);
  ASSERT_TRUE(open);
  EXPECT_EQ(ActionsAndUsers(*open), (std::vector<std::string>{"suspend:bob", "suspend:alice"}));
}

TEST_F(IncidentsTest, ResolveClosesTheSessionsIncidentsAndForgetsItsWindow) {
  authz::Subject alice = NewSession("alice");
  // Same user, second session: it shows that Resolve works per session and not per user.
  authz::Subject other = SessionOf(alice.user_id);
  Suspend(alice);
  Suspend(other);

  auto bad = small_->Resolve(alice.user_id, alice.session_id, "maybe");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrBadResolution));
  EXPECT_EQ(bad.error().Message(), "guard: resolution must be this_was_me or blocked");
  EXPECT_FALSE(small_->Observe({}, alice, kDelete, "node"));  // the window stays

  ASSERT_TRUE(small_->Resolve(alice.user_id, alice.session_id, kThisWasMe));
  auto mine = small_->Incidents(alice.user_id, false);
  ASSERT_TRUE(mine);
  // A throttle and a suspension for each of the two sessions; the refused deletion above added no
  // fifth incident.
  ASSERT_EQ(mine->size(), 4u);
  for (const Incident& i : *mine) {
    const bool resolved = i.session_id == alice.session_id;
    EXPECT_EQ(i.resolution, resolved ? "this_was_me" : "") << i.action;
    EXPECT_EQ(i.resolved_at.IsZero(), !resolved) << i.action;
  }
  // A fresh window: the next deletion is only throttled.
  EXPECT_TRUE(small_->Observe({}, alice, kDelete, "node"));
  // The other session keeps its full window, so it is still refused.
  EXPECT_FALSE(small_->Observe({}, other, kDelete, "node"));

  // Nothing left to resolve is no error.
  EXPECT_TRUE(small_->Resolve(alice.user_id, "no-such-session", kBlocked));
}

TEST_F(IncidentsTest, UnreadableCountsAndMissingSessionStillList) {
  users::User carol = AddUser({.username = "carol"});
  // Written straight into the table to get a NULL session and counts that are not JSON.
  ASSERT_TRUE(pool().Exec(
      "INSERT INTO guard_incidents (id, user_id, session_id, kind, counts, action, created_at) "
      "VALUES ('i1', ?, NULL, 'deletes', 'not json', 'suspend', '2026-01-01T00:00:00Z')",
      carol.id));
  auto listed = small_->Incidents(carol.id, false);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(listed->front().counts.has_value());
  // Unreadable counts appear as null, while the absent session, profile and resolution fields are
  // left out altogether.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(listed->front())),
            R"({"id":"i1","user_id":")" + carol.id +
                R"(","user_name":"carol","kind":"deletes","counts":null,"action":"suspend",)"
                R"("created_at":"2026-01-01T00:00:00Z"})");
}

TEST_F(IncidentsTest, JSONViewOfAResolvedIncident) {
  Incident incident{.id = "i2",
                    .user_id = "u",
                    .user_name = "Alice",
                    .session_id = "s",
                    .profile = "web",
                    .kind = "delete",
                    .counts = Counts{{"deletes", 3}},
                    .action = "throttle",
                    .created_at = db::ParseTime("2026-01-01T00:00:00.5Z"),
                    .resolved_at = db::ParseTime("2026-01-02T00:00:00Z"),
                    .resolution = "blocked"};
  // The profile field is written as client_profile, and the half second survives in created_at.
  // The comparison is on text, so key order matters too.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(incident)),
            R"({"id":"i2","user_id":"u","user_name":"Alice","session_id":"s","client_profile":"web",)"
            R"("kind":"delete","counts":{"deletes":3},"action":"throttle","created_at":"2026-01-01T00:00:00.5Z",)"
            R"("resolved_at":"2026-01-02T00:00:00Z","resolution":"blocked"})");
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(DefaultThresholds())),
            R"({"deletes":500,"renames":200,"replacements":300,"entropy":50})");
}

}  // namespace
}  // namespace tallowmere::guard::testing
