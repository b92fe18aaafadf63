/*
 * Runs the store functions against a migrated test database, and checks the passkey origins and
 * the JSON form without one. The fixture writes raw text under the settings key, so a test can
 * plant records that Save would refuse, and reads the text back to compare the exact stored form.
 * Renaming the settings table makes reads and writes fail on demand.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <climits>

#include "db/test_fixture.h"
#include "netcfg/netcfg.h"
#include "settings/settings.h"

namespace tallowmere::netcfg {
namespace {

// GoogleTest builds a new fixture object for each test, so a test may change cfg_ without
// affecting the next one.
class StoreTest : public ::testing::Test {
 protected:
  // Sets both values that Defaults reads, so the tests start in plain http mode whatever
  // config::Default gives.
  StoreTest() {
    cfg_.listen = ":8080";
    cfg_.public_url = "";
  }

  // A failed ASSERT leaves only this helper, not the calling test, which carries on with the
  // failure recorded.
  void Store(std::string_view json) { ASSERT_TRUE(settings::Set(*db_.pool, kSettingsKey, json)); }
  std::string Stored() { return settings::Get(*db_.pool, kSettingsKey).value_or("<none>"); }
  void HideSettingsTable() { ASSERT_TRUE(db_.pool->Exec("ALTER TABLE settings RENAME TO settings_away")); }

  Effective MustLoad() {
    Result<Effective> eff = Load(*db_.pool, cfg_);
    // ADD_FAILURE is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns one. The test goes on with a blank Effective.
    if (!eff) ADD_FAILURE() << eff.error().Message();
    return eff.value_or(Effective{});
  }

  db::testing::MigratedDb db_;
  config::Config cfg_ = config::Default();
};

TEST_F(StoreTest, LoadGivesTheDefaultsWithoutAValidStoredRecord) {
  // The first round stores nothing. The other two records decode but break a rule, one by the
  // letter case of its mode and one by port 0, so Load must ignore them without an error.
  for (const char* stored :
       {"", R"({"mode":"HTTPS-local","http_listen":":80"})", R"({"mode":"http","http_listen":":0"})"}) {
    if (*stored) Store(stored);
    Effective eff = MustLoad();
    EXPECT_EQ(static_cast<const Settings&>(eff), Defaults(cfg_)) << stored;
    EXPECT_FALSE(eff.saved);
    EXPECT_FALSE(eff.https_enabled);
    EXPECT_EQ(eff.public_url, "");
  }
}

TEST_F(StoreTest, LoadTakesAValidStoredRecordWhole) {
  // Holds a key that the reader does not know, which must be passed over, and empty texts, which
  // must read the same as absent ones.
  Store(R"({"mode":"https-local","http_listen":":80","https_listen":":443","domain":"","acme_email":"",)"
        R"("local_names":["nas.home"],"updated_at":"2024-05-01T09:30:00Z","from_a_later_version":1})");
  Effective eff = MustLoad();
  EXPECT_TRUE(eff.saved);
  EXPECT_EQ(static_cast<const Settings&>(eff), (Settings{.mode = "https-local",
                                                         .http_listen = ":80",
                                                         .https_listen = ":443",
                                                         .local_names = {"nas.home"},
                                                         .updated_at = "2024-05-01T09:30:00Z"}));
  EXPECT_TRUE(eff.https_enabled);
}

TEST_F(StoreTest, LoadReturnsReadAndDecodeErrors) {
  // Broken JSON, a number as the mode, a text in place of a list, and an array in place of an
  // object: unlike a record that only breaks a rule, each must surface as an error.
  for (const char* stored : {"{not json", R"({"mode":7})", R"({"local_names":"nas.home"})", "[]"}) {
    Store(stored);
    EXPECT_FALSE(Load(*db_.pool, cfg_)) << stored;
  }
  // Comes after the loop, because Store needs the table as well.
  HideSettingsTable();
  EXPECT_FALSE(Load(*db_.pool, cfg_));
}

TEST_F(StoreTest, HostnameIsTheMachinesShortName) {
  // Asks the system in the same way as the code under test, since the expected name differs from
  // machine to machine.
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(MustLoad().hostname, ShortHostname(name));
}

TEST_F(StoreTest, PublicURLFollowsTheMode) {
  // Read once before the cases, as the expected https-local addresses contain this machine's name.
  const std::string host = MustLoad().hostname;
  struct Case {
    const char* public_url;  // of the configuration
    const char* stored;      // "" for the defaults
    std::string expected;
  };
  const Case cases[] = {
      {"https://files.example.org/", "", "https://files.example.org"},
      {"http://files.example.org/", "", ""},
      {"https://files.example.org/", R"({"mode":"proxy","http_listen":":80","domain":"Cloud.Example.COM."})",
       "https://cloud.example.com"},
      {"", R"({"mode":"https-local","http_listen":":80","https_listen":":443"})", "https://" + host + ".local"},
      {"", R"({"mode":"https-local","http_listen":":80","https_listen":"0.0.0.0:8443"})",
       "https://" + host + ".local:8443"},
      {"", R"({"mode":"https-domain","http_listen":":80","https_listen":":443","domain":"Files.Example.org"})",
       "https://files.example.org"},
  };
  for (const Case& c : cases) {
    cfg_.public_url = c.public_url;
    if (*c.stored)
      Store(c.stored);
    else
      ASSERT_TRUE(Clear(*db_.pool));
    Effective eff = MustLoad();
    EXPECT_EQ(eff.public_url, c.expected) << c.stored;
    // These cases have a public URL exactly when the mode is not http, so one expectation covers
    // both. Proxy mode counts as HTTPS although its own listener is plain.
    EXPECT_EQ(eff.https_enabled, !c.expected.empty()) << c.stored;
  }
}

TEST_F(StoreTest, SaveNormalisesValidatesAndStoresTheJSONForm) {
  ASSERT_TRUE(Save(*db_.pool, Settings{.mode = "proxy",
                                       .http_listen = "127.0.0.1:8080",
                                       .https_listen = "127.0.0.1:8443",
                                       .domain = " Cloud.Example.com. ",
                                       .acme_email = " ops@example.org "}));
  // Compared as text to fix the key order as well. The blanks, capitals and final dot are gone,
  // and the empty optional keys are left out.
  EXPECT_EQ(Stored(), R"({"mode":"proxy","http_listen":"127.0.0.1:8080","https_listen":"127.0.0.1:8443",)"
                      R"("domain":"cloud.example.com","acme_email":"ops@example.org"})");

  Status refused = Save(*db_.pool, Settings{.mode = "proxy", .http_listen = "127.0.0.1:8080", .domain = "nas"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrInvalid));
  // The refused save must leave the earlier record untouched.
  EXPECT_EQ(Load(*db_.pool, cfg_)->domain, "cloud.example.com");

  ASSERT_TRUE(Clear(*db_.pool));
  EXPECT_EQ(Stored(), "<none>");
  // Clearing when nothing is stored counts as success.
  EXPECT_TRUE(Clear(*db_.pool));
}

TEST_F(StoreTest, ChangeStampIsEmptyUntilTouched) {
  EXPECT_EQ(ChangedAt(*db_.pool).value(), "");
  ASSERT_TRUE(Touch(*db_.pool));
  const std::string first = ChangedAt(*db_.pool).value();
  EXPECT_FALSE(db::ParseTime(first).IsZero());
  EXPECT_TRUE(first.ends_with('Z'));
  ASSERT_TRUE(Touch(*db_.pool));
  // Relies on db::Now giving different text for two calls in close succession.
  EXPECT_NE(ChangedAt(*db_.pool).value(), first);
  EXPECT_FALSE(Save(*db_.pool, Settings{.mode = "http"}));  // Save never touches
}

TEST_F(StoreTest, UnreadableStampIsAnErrorNotAnEmptyStamp) {
  // Writes a stamp first, so the failure below cannot be put down to a stamp that was never
  // written.
  ASSERT_TRUE(Touch(*db_.pool));
  HideSettingsTable();
  EXPECT_FALSE(ChangedAt(*db_.pool));
  EXPECT_FALSE(Touch(*db_.pool));
}

TEST(Origins, ComeFromThePublicURL) {
  struct Case {
    const char* public_url;
    config::RelyingParty expected;
  };
  // The id drops the port and the IPv6 brackets, while the origin keeps the URL as given. The last
  // three rows offer nothing: one is empty, one does not parse because of its blanks, and one
  // parses but has no host.
  const Case cases[] = {
      {"https://files.example.org", {"files.example.org", {"https://files.example.org"}, true}},
      {"https://studio-box.local:8443", {"studio-box.local", {"https://studio-box.local:8443"}, true}},
      {"https://[fd00::1]:8443", {"fd00::1", {"https://[fd00::1]:8443"}, true}},
      {"", {}},
      {"not a url", {}},
      {"/path/only", {}},
  };
  for (const Case& c : cases) {
    Effective eff;
    eff.public_url = c.public_url;
    config::RelyingParty rp = eff.Origins();
    EXPECT_EQ(rp.id, c.expected.id) << c.public_url;
    EXPECT_EQ(rp.origins, c.expected.origins) << c.public_url;
    EXPECT_EQ(rp.offered, c.expected.offered) << c.public_url;
  }
}

TEST(EffectiveJSON, KeepsTheKeyOrderAndLeavesOutEmptyOptionalFields) {
  Effective eff;
  // Assigns only the Settings part, leaving the members that Effective adds at their defaults.
  static_cast<Settings&>(eff) = Settings{.mode = "http", .http_listen = ":8080", .https_listen = ":8443"};
  eff.hostname = "studio-box";
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(eff)),
            R"({"mode":"http","http_listen":":8080","https_listen":":8443","domain":"","acme_email":"",)"
            R"("saved":false,"https_enabled":false,"hostname":"studio-box"})");

  eff.acme_directory = "https://acme.test/dir";
  eff.local_names = {"nas.home"};
  eff.updated_at = "2024-05-01T09:30:00Z";
  eff.saved = true;
  eff.public_url = "https://studio-box.local:8443";
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(eff)),
            R"({"mode":"http","http_listen":":8080","https_listen":":8443","domain":"","acme_email":"",)"
            R"("acme_directory":"https://acme.test/dir","local_names":["nas.home"],)"
            R"("updated_at":"2024-05-01T09:30:00Z","saved":true,"public_url":"https://studio-box.local:8443",)"
            R"("https_enabled":false,"hostname":"studio-box"})");
}

}  // namespace
}  // namespace tallowmere::netcfg
