/*
 * Drives the guard through Observe and checks what it leaves behind: refusals, waits, incident
 * rows, audit entries, session state, mail and log lines. The fixture's Build makes a guard with
 * chosen limits, while guard() has the built-in ones, and ObserveMany repeats one kind and returns
 * how many were refused. Time comes from clock_, which the tests advance by hand and which
 * recorded waits move on too, so windows expire without sleeping. Waits and incidents add up over
 * a whole test, so cases that share one use a session of their own and the closing checks count
 * across them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "guard/test_fixture.h"

namespace tallowmere::guard::testing {
namespace {

// `kind` is what gets reported and `rule` the counter expected to suspend; they differ in more
// than spelling where incompressible content fills the replacements counter.
struct ThresholdCase {
  std::string name;
  std::string kind;
  Thresholds thresholds;
  int first_throttled;  // the first observation that waits
  int suspending;       // the observation that is refused and suspends
  std::string rule;
};

// Sets the other three limits to 0, which disables them, so that a refusal or a wait can come from
// the chosen counter alone. The window keeps its default length.
Thresholds Only(int64_t Thresholds::*counter, int64_t limit) {
  Thresholds t{.deletes = 0, .renames = 0, .replacements = 0, .entropy = 0};
  t.*counter = limit;
  return t;
}

class ThresholdTest : public GuardTest, public ::testing::WithParamInterface<ThresholdCase> {};

// Half a threshold slows each further change down; the threshold itself is
// refused and suspends.
TEST_P(ThresholdTest, ThrottlesAtHalfAndSuspendsAtFull) {
  const ThresholdCase& c = GetParam();
  auto g = Build(c.thresholds);
  authz::Subject s = NewSession("alice");
  for (int i = 1; i < c.suspending; ++i) {
    ASSERT_TRUE(g->Observe({}, s, c.kind, "node")) << "observation " << i;
    // With a limit of 10 the waits begin at the fifth observation: none after the fourth, 5 - 5 +
    // 1 = 1 after the fifth and 5 after the ninth.
    const size_t expected_waits = i < c.first_throttled ? 0 : i - c.first_throttled + 1;
    ASSERT_EQ(Waits(), expected_waits) << "observation " << i;
  }
  // The loop stops one short of the limit, so for 10 the fifth to the ninth are throttled: 10 - 5
  // = 5 incidents.
  EXPECT_EQ(IncidentCount("throttle", c.kind), c.suspending - c.first_throttled);
  EXPECT_EQ(IncidentCount("suspend", c.rule), 0);

  auto refused = g->Observe({}, s, c.kind, "node");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrSuspended));
  EXPECT_EQ(IncidentCount("suspend", c.rule), 1);
  // The suspending observation adds no wait: it is refused straight away.
  EXPECT_EQ(Waits(), static_cast<size_t>(c.suspending - c.first_throttled));
}

// The two numbers are the first doubled count to reach the limit and the limit itself: for 9 they
// are 5 and 9. In the last case the low rename limit of 2 must not affect a session that reports
// deletions. The names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Counters, ThresholdTest,
    ::testing::Values(
        ThresholdCase{"deletes", kDelete, Only(&Thresholds::deletes, 10), 5, 10, "deletes"},
        ThresholdCase{"odd_threshold", kDelete, Only(&Thresholds::deletes, 9), 5, 9, "deletes"},
        ThresholdCase{"renames", kRename, Only(&Thresholds::renames, 8), 4, 8, "renames"},
        ThresholdCase{"replacements", kReplacement, Only(&Thresholds::replacements, 6), 3, 6, "replacements"},
        ThresholdCase{"entropy", kEntropy, Only(&Thresholds::entropy, 4), 2, 4, "entropy"},
        // Incompressible content is also a replacement.
        ThresholdCase{"entropy_as_replacement", kEntropy, Only(&Thresholds::replacements, 6), 3, 6, "replacements"},
        ThresholdCase{"deletes_first_of_two", kDelete, Thresholds{.deletes = 6, .renames = 2}, 3, 6, "deletes"}),
    [](const auto& info) { return info.param.name; });

TEST_F(GuardTest, DisabledCountersNeitherThrottleNorSuspend) {
  struct Case {
    std::string kind;
    Thresholds thresholds;
  };
  // The cases change just the limits they name, the rest keep their defaults. The entropy case has
  // to disable two, because each such change also counts as a replacement and would otherwise
  // suspend at 300.
  const std::vector<Case> cases{
      {kDelete, Thresholds{.deletes = 0}},
      {kDelete, Thresholds{.deletes = -1}},
      {kRename, Thresholds{.renames = 0}},
      {kReplacement, Thresholds{.replacements = 0}},
      {kEntropy, Thresholds{.replacements = 0, .entropy = 0}},
      // Kinds the guard does not know raise nothing.
      {"upload", Thresholds{.deletes = 1, .renames = 1, .replacements = 1, .entropy = 1}},
  };
  for (const Case& c : cases) {
    auto g = Build(c.thresholds);
    // The position in the vector gives each case a user of its own, "user0", "user1" and so on,
    // and with it a fresh window.
    authz::Subject s = NewSession("user" + std::to_string(&c - cases.data()));
    // 600 is above the highest default limit, 500, so a counter that was not disabled would show.
    EXPECT_EQ(ObserveMany(*g, s, c.kind, 600), 0) << c.kind;
  }
  EXPECT_EQ(Waits(), 0u);
  EXPECT_EQ(AllIncidents(), 0);
}

// The built-in values: 249 deletions pass at once, the next 250 each wait a
// quarter of a second, the 500th is refused and suspends.
TEST_F(GuardTest, BurstOfFiveHundredDeletesSuspendsTheSession) {
  authz::Subject s = NewSession("alice");
  // A second session of the same user, to show that counting and suspension go by session and not
  // by user.
  authz::Subject other = SessionOf(s.user_id);
  const db::Instant started = clock_.Now();

  // Twice 249 is 498, still below 500; the 250th makes it 500 and is the first to wait.
  EXPECT_EQ(ObserveMany(guard(), s, kDelete, 249), 0);
  EXPECT_EQ(Waits(), 0u);
  EXPECT_EQ(ObserveMany(guard(), s, kDelete, 250), 0);
  const auto waits = WaitsTaken();
  ASSERT_EQ(waits.size(), 250u);
  for (auto w : waits) ASSERT_EQ(w, 250ms);
  // Throttle incidents are stored under the reported kind "delete", the suspension further down
  // under the rule "deletes".
  EXPECT_EQ(IncidentCount("throttle", "delete"), 250);
  EXPECT_EQ(AuditCount("guard.throttle", "denied"), 250);

  auto refused = guard().Observe({}, s, kDelete, "node");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrSuspended));
  EXPECT_EQ(refused.error().Message(),
            "guard: this session is suspended because of unusual activity; confirm it was you from another "
            "signed-in device");
  EXPECT_EQ(IncidentCount("suspend", "deletes"), 1);
  EXPECT_EQ(AuditCount("guard.suspend", "denied"), 1);
  EXPECT_EQ(AuditDetails("guard.suspend"),
            R"({"counts":{"deletes":500,"entropy":0,"ransom_notes":0,"renames":0,"replacements":0},)"
            R"("kind":"deletes"})");

  // The 501st is refused without a second incident; other sessions go on.
  EXPECT_EQ(ObserveMany(guard(), s, kDelete, 1), 1);
  EXPECT_EQ(IncidentCount("suspend", "deletes"), 1);
  // 250 throttled and one suspended; the refused 501st leaves no row.
  EXPECT_EQ(AllIncidents(), 251);
  EXPECT_EQ(ObserveMany(guard(), other, kDelete, 1), 0);

  auto row = pool().QueryRow("SELECT suspended_at IS NOT NULL, suspend_reason FROM sessions WHERE id = ?",
                             s.session_id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Bool(0));
  EXPECT_EQ(row->Text(1),
            "unusual activity: deletes (map[deletes:500 entropy:0 ransom_notes:0 renames:0 replacements:0]) "
            "within 10m0s");
  EXPECT_FALSE(pool().QueryRow("SELECT suspended_at IS NOT NULL FROM sessions WHERE id = ?", other.session_id)->Bool(0));

  const db::Instant protected_until =
      pool().QueryRow("SELECT protected_until FROM users WHERE id = ?", s.user_id)->Time(0);
  // Each recorded wait moved the test clock by its length, so the suspension came 250 * 250 ms =
  // 62.5 s after the start, and the 30 days run from there.
  EXPECT_EQ(protected_until, started + 250 * 250ms + std::chrono::days(30));

  const auto mails = notifier_.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "[Fernholt] Unusual activity stopped a session");
  EXPECT_EQ(mails[0].body,
            "A signed-in session on your Fernholt server was suspended because it looked like a mass change "
            "(deletes: map[deletes:500 entropy:0 ransom_notes:0 renames:0 replacements:0] in 10m0s).\n\n"
            "Nothing has been lost: deletions went to the trash and replaced files keep their previous versions, "
            "and both are now kept for 30 days.\n\n"
            "If this was you (for example a large clean-up or a sync client), open Account \u2192 Security on "
            "another device and choose \"This was me\". If not, choose \"Block\" and change your password.\n");
  EXPECT_NE(Logs().find(R"("level":"WARN","msg":"session suspended by the mass-change guard")"), std::string::npos)
      << Logs();
}

TEST_F(GuardTest, RansomNoteWithTwentyRenamesOrReplacementsSuspends) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> steps;  // kind, times
    int refused_at;                                  // 0: none refused
  };
  // 21 is the note plus its twenty companions, in either order. Nineteen renames are one too few,
  // and the 40 deletions do not count as companions. 99 renames without a note double to 198, just
  // under the default limit of 200, so they do not even wait.
  const std::vector<Case> cases{
      {"note_then_renames", {{kRansomNote, 1}, {kRename, 20}}, 21},
      {"note_then_replacements", {{kRansomNote, 1}, {kReplacement, 20}}, 21},
      {"renames_then_note", {{kRename, 20}, {kRansomNote, 1}}, 21},
      {"note_with_nineteen", {{kRansomNote, 1}, {kRename, 19}, {kDelete, 40}}, 0},
      {"no_note", {{kRename, 99}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    authz::Subject s = NewSession(c.name);
    int observed = 0, refused_at = 0;
    for (const auto& [kind, times] : c.steps) {
      for (int i = 0; i < times; ++i) {
        ++observed;
        // Keeps the first refusal; later steps would be refused as well and must not overwrite it.
        if (!guard().Observe({}, s, kind, "x") && refused_at == 0) refused_at = observed;
      }
    }
    EXPECT_EQ(refused_at, c.refused_at);
  }
  EXPECT_EQ(IncidentCount("suspend", "ransom_note"), 3);
  EXPECT_EQ(Waits(), 0u);  // all far below the built-in thresholds
}

TEST_F(GuardTest, WindowExpiresStrictlyAfterItsLength) {
  auto g = Build(Only(&Thresholds::deletes, 10));
  authz::Subject s = NewSession("alice");
  ASSERT_EQ(ObserveMany(*g, s, kDelete, 4), 0);
  // Exactly the window's length after its start still counts in it.
  clock_.Advance(10min);
  ASSERT_EQ(ObserveMany(*g, s, kDelete, 1), 0);
  EXPECT_EQ(Waits(), 1u);  // the fifth: half the threshold

  clock_.Advance(1ns);
  // Counted on from five, these would be the sixth to ninth and each would wait; in a new window
  // they reach four, below half of 10.
  ASSERT_EQ(ObserveMany(*g, s, kDelete, 4), 0);
  EXPECT_EQ(Waits(), 1u);  // a new window counts from zero
}

TEST_F(GuardTest, SuspendedWindowEndsWithItsLength) {
  auto g = Build(Only(&Thresholds::deletes, 4));
  authz::Subject s = NewSession("alice");
  ASSERT_EQ(ObserveMany(*g, s, kDelete, 4), 1);
  clock_.Advance(5min);
  // Refused observations do not restart or lengthen the window, so it still ends ten minutes after
  // its first deletion.
  EXPECT_EQ(ObserveMany(*g, s, kDelete, 3), 3);  // refused while the window lasts
  clock_.Advance(5min + 1ns);
  EXPECT_EQ(ObserveMany(*g, s, kDelete, 1), 0);
  EXPECT_EQ(IncidentCount("suspend", "deletes"), 1);
}

// A kind the guard does not count still meets the session's state.
TEST_F(GuardTest, UncountedKindIsThrottledAndRefusedLikeTheOthers) {
  auto g = Build(Only(&Thresholds::deletes, 4));
  authz::Subject s = NewSession("alice");
  ASSERT_EQ(ObserveMany(*g, s, kDelete, 2), 0);
  ASSERT_EQ(Waits(), 1u);
  EXPECT_EQ(ObserveMany(*g, s, "upload", 1), 0);
  EXPECT_EQ(Waits(), 2u);
  EXPECT_EQ(IncidentCount("throttle", "upload"), 1);
  ASSERT_EQ(ObserveMany(*g, s, kDelete, 2), 1);
  EXPECT_EQ(ObserveMany(*g, s, "upload", 1), 1);
}

TEST_F(GuardTest, SubjectWithoutSessionIsNeverCounted) {
  auto g = Build(Only(&Thresholds::deletes, 2));
  users::User visitor = AddUser({.username = "visitor"});
  authz::Subject link;
  // The user is set and the session left empty: it is the missing session that exempts the
  // subject.
  link.user_id = visitor.id;
  link.link_id = "link-1";
  EXPECT_EQ(ObserveMany(*g, link, kDelete, 100), 0);
  EXPECT_EQ(Waits(), 0u);
  EXPECT_EQ(AllIncidents(), 0);
}

TEST_F(GuardTest, ZeroWindowBecomesTenMinutes) {
  auto g = Build(Thresholds{.deletes = 2, .window = 0ns});
  authz::Subject s = NewSession("alice");
  ASSERT_EQ(ObserveMany(*g, s, kDelete, 1), 0);
  // A window of zero length would have ended by now and the second deletion would pass as the
  // first of a new one. Under ten minutes it is the second of two and suspends.
  clock_.Advance(9min);
  EXPECT_EQ(ObserveMany(*g, s, kDelete, 1), 1);
  EXPECT_NE(pool().QueryRow("SELECT suspend_reason FROM sessions WHERE id = ?", s.session_id)->Text(0).find(
                "within 10m0s"),
            std::string::npos);
}

// Whatever fails while suspending, the change is refused and the incident
// stands; a failed suspension is logged.
TEST_F(GuardTest, SuspensionGoesOnWhenItsStepsFail) {
  FailingSuspender failing;
  auto g = Build(Parts{.thresholds = Only(&Thresholds::deletes, 2), .suspender = &failing});
  authz::Subject s = NewSession("alice");
  EXPECT_EQ(ObserveMany(*g, s, kDelete, 2), 1);
  EXPECT_EQ(failing.calls, 1);
  EXPECT_EQ(IncidentCount("suspend", "deletes"), 1);
  EXPECT_NE(Logs().find(R"("level":"ERROR","msg":"guard suspend","err":"db: disk I/O error")"), std::string::npos)
      << Logs();

  // Without suspender and notifier.
  auto bare = Build(Parts{.thresholds = Only(&Thresholds::deletes, 2)});
  authz::Subject t = NewSession("bob");
  // The second deletion suspends and the third meets the mark in the window, so two are refused
  // even with nobody to suspend the session.
  EXPECT_EQ(ObserveMany(*bare, t, kDelete, 3), 2);
  // One from each guard: both write to the same database.
  EXPECT_EQ(IncidentCount("suspend", "deletes"), 2);
  EXPECT_TRUE(notifier_.mails().empty());
}

// Many requests of one session race past the threshold: exactly one of them
// suspends, every later one is refused.
TEST_F(GuardTest, RacingObservationsSuspendOnce) {
  auto g = Build(Only(&Thresholds::deletes, 100));
  authz::Subject s = NewSession("alice");
  std::atomic<int> passed = 0;
  std::vector<std::jthread> threads;
  // 16 threads with 20 deletions make 320. The first 49 pass at once, the 50th to the 99th are
  // throttled and pass, the 100th suspends and the other 220 are refused.
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (g->Observe({}, s, kDelete, "node")) ++passed;
      }
    });
  }
  // Destroying the jthreads joins them, so the totals are final before they are read.
  threads.clear();
  EXPECT_EQ(passed, 99);
  EXPECT_EQ(IncidentCount("suspend", "deletes"), 1);
  EXPECT_EQ(IncidentCount("throttle", "delete"), 50);
  EXPECT_EQ(notifier_.mails().size(), 1u);
}

// The real wait ends when the request goes away.
TEST_F(GuardTest, ThrottleWaitEndsWithTheRequest) {
  // Built directly and with no wait function, so the real one runs. A limit of 2 throttles the
  // first deletion already, and without the stop request the test would hang for an hour.
  auto g = Guard::New(pool(), Only(&Thresholds::deletes, 2), nullptr, nullptr, log::Discard(), "Fernholt",
                      Timing{.throttle = std::chrono::hours(1)});
  authz::Subject s = NewSession("alice");
  std::stop_source gone;
  gone.request_stop();
  // A cut-short wait is no refusal: the change passes and its incident is on record.
  EXPECT_TRUE(g->Observe(gone.get_token(), s, kDelete, "node"));
  EXPECT_EQ(IncidentCount("throttle", "delete"), 1);
}

}  // namespace
}  // namespace tallowmere::guard::testing
