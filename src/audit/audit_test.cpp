/*
 * Exercises audit::Record against a migrated database: what ends up in the row, which events are
 * refused, how a long user agent is cut, and that the row shares the fate of the transaction it is
 * written in. Each test calls Record and then reads the table back through the fixture's Rows or
 * Last, so the checks look at stored data and not only at the returned status.
 */
#include "audit/audit.h"

#include <gtest/gtest.h>

#include "db/test_fixture.h"

namespace tallowmere::audit {
namespace {

class AuditTest : public ::testing::Test {
 protected:
  int64_t Rows() { return pool_.QueryRow("SELECT count(*) FROM audit_events")->Int(0); }
  // Column positions in this SELECT are what the tests index by: 0 is ts, 3 action, 7 user_agent,
  // 8 result, 9 details. Call it only once a row exists.
  db::Row Last() {
    return pool_
        .QueryRow("SELECT ts, actor_user_id, actor_session_id, action, object_type, object_id, ip, user_agent,"
                  " result, details FROM audit_events ORDER BY id DESC LIMIT 1")
        .value();
  }

  // Must stay declared before pool_, which binds to *db_.pool while members are initialised in
  // declaration order.
  db::testing::MigratedDb db_;
  db::Pool& pool_ = *db_.pool;
};

TEST_F(AuditTest, RecordsEveryField) {
  db::Instant before = std::chrono::system_clock::now();
  ASSERT_TRUE(Record(pool_, {.actor_user_id = "u1",
                             .actor_session_id = "s1",
                             .action = "link.update",
                             .object_type = "link",
                             .object_id = "l1",
                             .ip = "192.0.2.7",
                             .user_agent = "curl/8",
                             .result = kSuccess,
                             .details = {{"zeta", true}, {"alpha", "x"}, {"count", 3}}}));
  db::Row row = Last();
  EXPECT_GE(row.Time(0), before);
  EXPECT_EQ(row.Text(1), "u1");
  EXPECT_EQ(row.Text(2), "s1");
  EXPECT_EQ(row.Text(3), "link.update");
  EXPECT_EQ(row.Text(4), "link");
  EXPECT_EQ(row.Text(5), "l1");
  EXPECT_EQ(row.Text(6), "192.0.2.7");
  EXPECT_EQ(row.Text(7), "curl/8");
  EXPECT_EQ(row.Text(8), "success");
  // Keys are stored sorted, although the event gave zeta first, so the text can be compared
  // exactly.
  EXPECT_EQ(row.Text(9), R"({"alpha":"x","count":3,"zeta":true})");
}

TEST_F(AuditTest, EmptyFieldsAreNull) {
  ASSERT_TRUE(Record(pool_, {.action = "auth.login", .result = kDenied}));
  db::Row row = Last();
  // Columns 0, 3 and 8 are left out because ts, action and result are filled here.
  for (int column : {1, 2, 4, 5, 6, 7, 9}) EXPECT_TRUE(row.IsNull(column)) << column;
  EXPECT_EQ(row.Text(8), "denied");
}

TEST_F(AuditTest, RefusesIncompleteEvents) {
  struct Case {
    Event event;
    const char* error;
  };
  // The result is matched exactly, so even "Success" with a capital is refused.
  const Case cases[] = {
      {{.action = "", .result = "success"}, "audit: action is required"},
      {{.action = "auth.login", .result = "ok"}, R"(audit: invalid result "ok")"},
      {{.action = "auth.login", .result = "Success"}, R"(audit: invalid result "Success")"},
      {{.action = "auth.login", .result = ""}, R"(audit: invalid result "")"},
  };
  for (const Case& c : cases) {
    auto recorded = Record(pool_, c.event);
    ASSERT_FALSE(recorded) << c.error;
    EXPECT_EQ(recorded.error().Message(), c.error);
  }
  EXPECT_EQ(Rows(), 0);
}

TEST_F(AuditTest, CutsTheUserAgentAt512Bytes) {
  struct Case {
    std::string user_agent;
    std::string stored;
  };
  // In the last case the two-byte character would take bytes 512 and 513, so only 511 bytes are
  // kept.
  const Case cases[] = {
      {std::string(600, 'a'), std::string(512, 'a')},
      {std::string(512, 'b'), std::string(512, 'b')},
      // A character that would straddle the limit is left out whole.
      {std::string(511, 'c') + "\xc3\xa9" + "tail", std::string(511, 'c')},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Record(pool_, {.action = "auth.login", .user_agent = c.user_agent, .result = "failure"}));
    EXPECT_EQ(Last().Text(7), c.stored);
  }
}

TEST_F(AuditTest, RowCommitsOrRollsBackWithTheChange) {
  {
    db::Tx tx = pool_.BeginWrite().value();
    ASSERT_TRUE(Record(tx, {.action = "files.delete", .result = "success"}));
  }
  // The first transaction left its block without Commit, which took the audit row with it.
  EXPECT_EQ(Rows(), 0);
  db::Tx tx = pool_.BeginWrite().value();
  ASSERT_TRUE(Record(tx, {.action = "files.delete", .result = "success"}));
  ASSERT_TRUE(tx.Commit());
  EXPECT_EQ(Rows(), 1);

  auto late = Record(tx, {.action = "files.delete", .result = "success"});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "audit: insert: db: transaction is already finished");
}

}  // namespace
}  // namespace tallowmere::audit
