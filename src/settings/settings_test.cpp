/*
 * Runs the settings functions against a real migrated database. The tests go from plain text
 * values through failing calls, prefix ranges and JSON conversion to transactions. Mail and its
 * two tag_invoke overloads stand in for a caller's own type, so SetJSON and GetJSON are tried with
 * a conversion that can fail.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include "db/test_fixture.h"

namespace tallowmere::settings {
namespace {

struct Mail {
  std::string host;
  int port = 0;
  std::vector<std::string> to;
};

// Boost.JSON finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Mail.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Mail& m) {
  out = {{"host", m.host}, {"port", m.port}, {"to", boost::json::value_from(m.to)}};
}

// as_object, at and value_to throw on a wrong kind or a missing member. GetJSON depends on that:
// it catches the exception and returns it as an error.
Mail tag_invoke(const boost::json::value_to_tag<Mail>&, const boost::json::value& v) {
  const auto& o = v.as_object();
  return {boost::json::value_to<std::string>(o.at("host")), boost::json::value_to<int>(o.at("port")),
          boost::json::value_to<std::vector<std::string>>(o.at("to"))};
}

class SettingsTest : public ::testing::Test {
 protected:
  // Declared before pool_, which refers into it: members are initialized in order of declaration.
  db::testing::MigratedDb db_;
  db::Pool& pool_ = *db_.pool;
};

TEST_F(SettingsTest, SetReplacesAndGetReads) {
  auto missing = Get(pool_, "registration.open");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "settings: not found");
  EXPECT_EQ(GetOr(pool_, "registration.open", "off"), "off");

  ASSERT_TRUE(Set(pool_, "registration.open", "on"));
  // Puts the stamp far in the past, so the next Set shows that it refreshes updated_at without the
  // test having to wait.
  ASSERT_TRUE(pool_.Exec("UPDATE settings SET updated_at = '2000-01-01T00:00:00Z'"));
  // An empty string is a stored value, not a missing one, so GetOr gives "" below and not "off".
  ASSERT_TRUE(Set(pool_, "registration.open", ""));
  EXPECT_EQ(Get(pool_, "registration.open").value(), "");
  EXPECT_EQ(GetOr(pool_, "registration.open", "off"), "");
  auto stamp = pool_.QueryRow("SELECT updated_at FROM settings WHERE key = 'registration.open'");
  EXPECT_GT(stamp->Time(0), db::ParseTime("2000-01-01T00:00:00Z"));
  // Still one row: the second Set updated the first one's row.
  EXPECT_EQ(pool_.QueryRow("SELECT count(*) FROM settings")->Int(0), 1);

  ASSERT_TRUE(Delete(pool_, "registration.open"));
  // The second call finds no row to remove and still succeeds.
  ASSERT_TRUE(Delete(pool_, "registration.open"));
  EXPECT_TRUE(Get(pool_, "registration.open").error().Is(ErrNotFound));
}

TEST_F(SettingsTest, FailuresAreReportedWithTheKey) {
  // A finished transaction is a Querier whose calls fail, which gives real database errors while
  // the database itself stays intact.
  db::Tx tx = pool_.Begin().value();
  ASSERT_TRUE(tx.Commit());
  auto set = Set(tx, "alerts.to", "x@example.org");
  ASSERT_FALSE(set);
  // Set puts its own context and the key in front of the database's message.
  EXPECT_EQ(set.error().Message(), "settings: set alerts.to: db: transaction is already finished");
  auto get = Get(tx, "alerts.to");
  ASSERT_FALSE(get);
  EXPECT_FALSE(get.error().Is(ErrNotFound));
  EXPECT_EQ(GetOr(tx, "alerts.to", "fallback"), "fallback");
  EXPECT_FALSE(Delete(tx, "alerts.to"));
}

TEST_F(SettingsTest, PrefixSelectsExactlyItsKeys) {
  // The neighbours test both ends of the range. "setup.done" is shorter than the prefix and sorts
  // before it; "setup.donex" sorts after the upper bound, because 'x' is greater than '.'. The key
  // equal to the prefix is included.
  for (const char* key : {"setup.done.owner", "setup.done.storage", "setup.done.", "setup.data.owner", "setup.done",
                          "setup.donex", "setup.code"}) {
    ASSERT_TRUE(Set(pool_, key, std::string("v:") + key));
  }
  auto done = Prefix(pool_, "setup.done.");
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (std::map<std::string, std::string>{{"setup.done.", "v:setup.done."},
                                                       {"setup.done.owner", "v:setup.done.owner"},
                                                       {"setup.done.storage", "v:setup.done.storage"}}));
  EXPECT_TRUE(Prefix(pool_, "nothing.").value().empty());
  EXPECT_EQ(Prefix(pool_, "").value().size(), 7u);
}

TEST_F(SettingsTest, JsonRoundTripsAndBadValuesAreReported) {
  Mail mail{"smtp.example.org", 587, {"a@example.org", "b@example.org"}};
  ASSERT_TRUE(SetJSON(pool_, "mail.smtp", mail));
  auto back = GetJSON<Mail>(pool_, "mail.smtp");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->host, mail.host);
  EXPECT_EQ(back->port, 587);
  EXPECT_EQ(back->to, mail.to);

  // Given out of order on purpose: std::map iterates by key, so the stored text is predictable.
  ASSERT_TRUE(SetJSON(pool_, "updates.last", std::map<std::string, int>{{"zeta", 1}, {"alpha", 2}}));
  EXPECT_EQ(Get(pool_, "updates.last").value(), R"({"alpha":2,"zeta":1})");

  EXPECT_TRUE(GetJSON<Mail>(pool_, "missing").error().Is(ErrNotFound));
  ASSERT_TRUE(Set(pool_, "network.settings", "on"));
  auto notJson = GetJSON<Mail>(pool_, "network.settings");
  ASSERT_FALSE(notJson);
  EXPECT_FALSE(notJson.error().Is(ErrNotFound));
  EXPECT_TRUE(notJson.error().Message().starts_with("settings: decode network.settings: ")) << notJson.error().Message();

  // Valid JSON this time, so parsing succeeds and the error comes from converting port to int.
  ASSERT_TRUE(Set(pool_, "mail.smtp", R"({"host": "h", "port": "not a number", "to": []})"));
  auto wrongShape = GetJSON<Mail>(pool_, "mail.smtp");
  ASSERT_FALSE(wrongShape);
  EXPECT_TRUE(wrongShape.error().Message().starts_with("settings: decode mail.smtp: "));
}

TEST_F(SettingsTest, WritesJoinTheCallersTransaction) {
  {
    // Leaves the scope without Commit, so the write is undone, though the transaction itself could
    // read it.
    db::Tx tx = pool_.BeginWrite().value();
    ASSERT_TRUE(Set(tx, "storage.encrypt", "on"));
    EXPECT_EQ(Get(tx, "storage.encrypt").value(), "on");
  }
  EXPECT_TRUE(Get(pool_, "storage.encrypt").error().Is(ErrNotFound));

  db::Tx tx = pool_.BeginWrite().value();
  ASSERT_TRUE(Set(tx, "storage.encrypt", "on"));
  ASSERT_TRUE(tx.Commit());
  EXPECT_EQ(Get(pool_, "storage.encrypt").value(), "on");
}

}  // namespace
}  // namespace tallowmere::settings
