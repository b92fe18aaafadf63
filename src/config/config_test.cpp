/*
 * Pins down the messages and limits of Config::Validate, the values derived from a record and the
 * text form of Duration. The two tables run alike: each row changes a fresh record from Valid and
 * the outcome is compared under the row's name, so rows do not affect one another and can be added
 * or moved freely. One further validation test starts from an empty record instead and fixes the
 * order of the messages. No configuration file is read; records are changed in memory, which also
 * allows states that Load would refuse.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace tallowmere::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The defaults with a data folder that does not depend on the environment.
Config Valid() {
  Config c = Default();
  // The path has to be absolute. Validate refuses a relative data_dir, and that message would then
  // turn up in rows meant for other rules.
  c.data_dir = "/srv/tallowmere";
  return c;
}

// Turns the outcome into one text, with the empty string for a record that passes, so the table
// can hold failures and passes in the same column. A joined error has one line per violated rule,
// so a row that expects a single message also shows that no second rule fired.
std::string ValidationError(const Config& c) {
  const Status status = c.Validate();
  return status ? "" : status.error().Message();
}

TEST(ValidateTest, EachRuleFailsAloneWithItsMessage) {
  const struct {
    const char* name;
    // Each lambda has a type of its own; std::function gives them a common one, so they fit in one
    // array.
    std::function<void(Config&)> change;
    const char* message;  // empty: passes
  } cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"no data_dir", [](Config& c) { c.data_dir = ""; }, "data_dir must be set"},
      {"relative data_dir", [](Config& c) { c.data_dir = "data"; }, "data_dir must be an absolute path"},
      {"listen without port", [](Config& c) { c.listen = "8080"; },
       "listen must be host:port: address 8080: missing port in address"},
      {"listen bare IPv6", [](Config& c) { c.listen = "::1:8080"; },
       "listen must be host:port: address ::1:8080: too many colons in address"},
      {"listen without host", [](Config& c) { c.listen = ":8080"; }, ""},
      {"plain public_url", [](Config& c) { c.public_url = "http://files.example.com"; },
       "public_url must start with https://"},
      {"https public_url", [](Config& c) { c.public_url = "https://files.example.com"; }, ""},
      {"session 4m59s", [](Config& c) { c.security.session_ttl.span = 4min + 59s; },
       "security.session_ttl must be between 5m and 720h"},
      {"session 721h", [](Config& c) { c.security.session_ttl.span = 721h; },
       "security.session_ttl must be between 5m and 720h"},
      {"session 5m", [](Config& c) { c.security.session_ttl.span = 5min; }, ""},
      {"session 720h", [](Config& c) { c.security.session_ttl.span = 720h; }, ""},
      {"2 failures", [](Config& c) { c.security.login_max_failures = 2; },
       "security.login_max_failures must be between 3 and 100"},
      {"101 failures", [](Config& c) { c.security.login_max_failures = 101; },
       "security.login_max_failures must be between 3 and 100"},
      {"3 failures", [](Config& c) { c.security.login_max_failures = 3; }, ""},
      {"100 failures", [](Config& c) { c.security.login_max_failures = 100; }, ""},
      {"lockout 59s", [](Config& c) { c.security.lockout_duration.span = 59s; },
       "security.lockout_duration must be at least 1m"},
      {"lockout 1m", [](Config& c) { c.security.lockout_duration.span = 1min; }, ""},
      {"rate 0", [](Config& c) { c.security.login_rate_per_minute = 0; },
       "security.login_rate_per_minute must be at least 1"},
      {"insecure cookies on all interfaces",
       [](Config& c) {
         c.security.secure_cookies = false;
         c.listen = "0.0.0.0:8080";
       },
       "security.secure_cookies may only be false when listen is a loopback address"},
      {"insecure cookies on a host name",
       [](Config& c) {
         // A host name is refused like a public address, even though a name could resolve to
         // loopback.
         c.security.secure_cookies = false;
         c.listen = "files.example.com:8080";
       },
       "security.secure_cookies may only be false when listen is a loopback address"},
      {"insecure cookies on loopback", [](Config& c) { c.security.secure_cookies = false; }, ""},
      {"insecure cookies with a broken listen: only the listen rule",
       [](Config& c) {
         // "nowhere" has no port, so there is no host to judge. The cookie rule is expected to
         // stay silent then, and the one mistake gives one message instead of two.
         c.security.secure_cookies = false;
         c.listen = "nowhere";
       },
       "listen must be host:port: address nowhere: missing port in address"},
      {"secure cookies on all interfaces",
       [](Config& c) {
         // The same address as in the failing row above, now with true: the rule restricts the
         // value false and leaves true alone.
         c.security.secure_cookies = true;
         c.listen = "0.0.0.0:8080";
       },
       ""},
      {"bare proxy address",
       [](Config& c) {
         c.security.trusted_proxies = {"10.0.0.0/8", "10.0.0.1"};
       },
       "security.trusted_proxies: \"10.0.0.1\" is not a CIDR"},
      {"proxy prefixes",
       [](Config& c) {
         // Both address families are accepted; /128 makes a prefix of the single address ::1.
         c.security.trusted_proxies = {"10.0.0.0/8", "::1/128"};
       },
       ""},
      {"rp_id alone", [](Config& c) { c.security.passkeys.rp_id = "example.com"; },
       "security.passkeys: rp_id and origins must be set together"},
      {"origins alone", [](Config& c) { c.security.passkeys.origins = {"https://example.com"}; },
       "security.passkeys: rp_id and origins must be set together"},
      {"plain http origin",
       [](Config& c) {
         // rp_id is set as well, so the rule that pairs it with the origins stays quiet. The first
         // origin is valid, and the message must quote the second.
         c.security.passkeys.rp_id = "example.com";
         c.security.passkeys.origins = {"https://example.com", "http://example.com"};
       },
       "security.passkeys.origins: \"http://example.com\" must be https (or a loopback http origin)"},
      {"loopback origins",
       [](Config& c) {
         // Plain http passes for loopback, by name and by address, port included.
         // PasskeyRelyingParty derives the same two origins from a loopback listen address, so
         // what it derives would also pass as an explicit setting.
         c.security.passkeys.rp_id = "localhost";
         c.security.passkeys.origins = {"http://localhost:8080", "http://127.0.0.1:8080"};
       },
       ""},
      {"simple upload below 1 MiB", [](Config& c) { c.storage.max_simple_upload_bytes = 1'048'575; },
       "storage.max_simple_upload_bytes must be at least 1 MiB"},
      {"simple upload 1 MiB", [](Config& c) { c.storage.max_simple_upload_bytes = 1'048'576; }, ""},
      {"simple upload 1 TiB", [](Config& c) { c.storage.max_simple_upload_bytes = int64_t{1} << 40; }, ""},
      {"simple upload without a bound",
       [](Config& c) { c.storage.max_simple_upload_bytes = std::numeric_limits<int64_t>::max(); },
       "storage.max_simple_upload_bytes must be at most 1 TiB"},
      {"negative quota", [](Config& c) { c.storage.default_quota_bytes = -1; },
       "storage.default_quota_bytes must not be negative"},
      {"negative upload limit", [](Config& c) { c.storage.max_upload_bytes = -1; },
       "storage.max_upload_bytes must not be negative"},
      {"trash 0 days", [](Config& c) { c.storage.trash_retention_days = 0; },
       "storage.trash_retention_days must be between 1 and 3650"},
      {"trash 3651 days", [](Config& c) { c.storage.trash_retention_days = 3651; },
       "storage.trash_retention_days must be between 1 and 3650"},
      {"trash 3650 days", [](Config& c) { c.storage.trash_retention_days = 3650; }, ""},
      {"link history 0 days", [](Config& c) { c.security.link_access_retention_days = 0; },
       "security.link_access_retention_days must be between 1 and 3650"},
      {"relative backup target", [](Config& c) { c.storage.backup_target = "backups"; },
       "storage.backup_target must be an absolute path"},
      {"absolute backup target", [](Config& c) { c.storage.backup_target = "/mnt/backup"; }, ""},
      {"versions_keep -1", [](Config& c) { c.storage.versions_keep = -1; },
       "storage.versions_keep must be 0 to 1000 and versions_days not negative"},
      {"versions_keep 1001", [](Config& c) { c.storage.versions_keep = 1001; },
       "storage.versions_keep must be 0 to 1000 and versions_days not negative"},
      {"versions_days -1", [](Config& c) { c.storage.versions_days = -1; },
       "storage.versions_keep must be 0 to 1000 and versions_days not negative"},
      {"versions kept 0 and 1000", [](Config& c) { c.storage.versions_keep = 1000; }, ""},
      {"versions_days beyond a span", [](Config& c) { c.storage.versions_days = 106'752; },
       "storage.versions_days must be at most 106751"},
      {"versions_days at the longest span", [](Config& c) { c.storage.versions_days = 106'751; }, ""},
      {"backup every 0 hours", [](Config& c) { c.storage.backup_interval_hours = 0; },
       "storage.backup_interval_hours must be at least 1"},
      {"backup interval beyond a span", [](Config& c) { c.storage.backup_interval_hours = 2'562'048; },
       "storage.backup_interval_hours must be at most 2562047"},
      {"backup interval at the longest span", [](Config& c) { c.storage.backup_interval_hours = 2'562'047; }, ""},
      {"update check every 0 hours", [](Config& c) { c.updates.check_interval_hours = 0; },
       "updates.check_interval_hours must be at least 1"},
      {"update check beyond a span", [](Config& c) { c.updates.check_interval_hours = INT64_MAX; },
       "updates.check_interval_hours must be at most 2562047"},
      {"plain manifest", [](Config& c) { c.updates.manifest_url = "http://releases.example.com/m.json"; },
       "updates.manifest_url must be https"},
      {"loopback manifest", [](Config& c) { c.updates.manifest_url = "http://127.0.0.1:9000/m.json"; }, ""},
      {"no manifest", [](Config& c) { c.updates.manifest_url = ""; }, ""},
      {"ftp echo", [](Config& c) { c.network.ip_echo_url = "ftp://echo.example.com"; },
       "network.ip_echo_url must be https"},
      {"localhost echo", [](Config& c) { c.network.ip_echo_url = "http://localhost:9/"; }, ""},
      {"a name that begins with localhost", [](Config& c) { c.network.ip_echo_url = "http://localhost.example.org/"; },
       "network.ip_echo_url must be https"},
      {"a user name of 127.0.0.1", [](Config& c) { c.updates.manifest_url = "http://127.0.0.1@example.org/m.json"; },
       "updates.manifest_url must be https"},
      {"IPv6 loopback manifest", [](Config& c) { c.updates.manifest_url = "http://[::1]:9000/m.json"; }, ""},
      {"no transfer rate", [](Config& c) { c.network.min_transfer_rate = 0; },
       "network.min_transfer_rate must be between 1 and 1073741824"},
      {"no connection per address", [](Config& c) { c.network.max_connections_per_address = 0; },
       "network.max_connections_per_address must be between 1 and 8192"},
      {"more connections per proxy than in all", [](Config& c) { c.network.max_connections_per_proxy = 8193; },
       "network.max_connections_per_proxy must be between 1 and 8192"},
      {"0 workers", [](Config& c) { c.media.workers = 0; }, "media.workers must be between 1 and 32"},
      {"33 workers", [](Config& c) { c.media.workers = 33; }, "media.workers must be between 1 and 32"},
      {"32 workers", [](Config& c) { c.media.workers = 32; }, ""},
      {"0 streams", [](Config& c) { c.media.streams = 0; }, "media.streams must be between 1 and 64"},
      {"64 streams", [](Config& c) { c.media.streams = 64; }, ""},
      {"upper-case level", [](Config& c) { c.log.level = "INFO"; },
       "log.level \"INFO\" is not one of debug, info, warn, error"},
      {"level with offset", [](Config& c) { c.log.level = "info+2"; },
       "log.level \"info+2\" is not one of debug, info, warn, error"},
      {"xml format", [](Config& c) { c.log.format = "xml"; }, "log.format \"xml\" is not json or text"},
      {"text format", [](Config& c) { c.log.format = "text"; }, ""},
  };
  for (const auto& c : cases) {
    Config config = Valid();
    // The change edits the record through a reference, so it acts on this row's copy.
    c.change(config);
    // One side is a std::string, so the characters are compared and not the pointers. The row's
    // name is printed on a mismatch, as the loop gives no other hint of which row failed.
    EXPECT_EQ(ValidationError(config), c.message) << c.name;
  }
}

// Shows that Validate goes on after the first violation and reports in a fixed order. The whole
// text is compared, so moving a rule, adding one that this record breaks or rewording a message
// means changing the list below and, for a new message, the count at the end.
TEST(ValidateTest, ReportsEveryViolationInRuleOrder) {
  Config c;  // the empty record breaks most rules at once
  // An empty listen would break the listen rule and thereby silence the cookie rule. A well-formed
  // address that is not loopback lets the cookie rule speak, which is why no listen message is
  // expected.
  c.listen = "0.0.0.0:1";
  // An empty public_url is accepted, as the defaults show, so this rule needs a value with a wrong
  // scheme.
  c.public_url = "ftp://x";
  c.security.secure_cookies = false;
  // Two bad entries give two messages, in the order of the list.
  c.security.trusted_proxies = {"10.0.0.1", "bad"};
  // This one field breaks two rules: the origins have no rp_id beside them, and the origin itself
  // is plain http to a host that is not loopback.
  c.security.passkeys.origins = {"http://x"};
  // Zero is a valid value for the quota and for the upload limit below, so an empty record would
  // not break these rules; both need a negative number.
  c.storage.default_quota_bytes = -1;
  c.storage.max_upload_bytes = -1;
  // An empty target passes, as it does in the defaults; a relative one does not.
  c.storage.backup_target = "rel";
  // This breaks the combined rule on versions_keep and versions_days through its first half. The
  // next value is not negative, so it is reported by the separate upper bound and the combined
  // message appears once.
  c.storage.versions_keep = 1001;
  c.storage.versions_days = 106'752;
  // Here the upper bound is broken, while updates.check_interval_hours is left at 0 and breaks the
  // lower one, so the expected text holds both kinds of hour message.
  c.storage.backup_interval_hours = 2'562'048;
  // An empty manifest URL passes, so a plain http address to a host that is not loopback is used.
  c.updates.manifest_url = "http://x";
  c.network.ip_echo_url = "http://x";
  // The adjacent literals join into one string. There is no line break after the last message.
  EXPECT_EQ(ValidationError(c),
            "data_dir must be set\n"
            "public_url must start with https://\n"
            "security.session_ttl must be between 5m and 720h\n"
            "security.login_max_failures must be between 3 and 100\n"
            "security.lockout_duration must be at least 1m\n"
            "security.login_rate_per_minute must be at least 1\n"
            "security.link_access_retention_days must be between 1 and 3650\n"
            "security.secure_cookies may only be false when listen is a loopback address\n"
            "security.trusted_proxies: \"10.0.0.1\" is not a CIDR\n"
            "security.trusted_proxies: \"bad\" is not a CIDR\n"
            "security.passkeys: rp_id and origins must be set together\n"
            "security.passkeys.origins: \"http://x\" must be https (or a loopback http origin)\n"
            "storage.max_simple_upload_bytes must be at least 1 MiB\n"
            "storage.default_quota_bytes must not be negative\n"
            "storage.max_upload_bytes must not be negative\n"
            "storage.trash_retention_days must be between 1 and 3650\n"
            "storage.backup_target must be an absolute path\n"
            "storage.versions_keep must be 0 to 1000 and versions_days not negative\n"
            "storage.versions_days must be at most 106751\n"
            "storage.backup_interval_hours must be at most 2562047\n"
            "updates.check_interval_hours must be at least 1\n"
            "updates.manifest_url must be https\n"
            "network.ip_echo_url must be https\n"
            "network.min_transfer_rate must be between 1 and 1073741824\n"
            "network.max_connections_per_address must be between 1 and 8192\n"
            "network.max_connections_per_proxy must be between 1 and 8192\n"
            "media.workers must be between 1 and 32\n"
            "media.streams must be between 1 and 64\n"
            "log.level \"\" is not one of debug, info, warn, error\n"
            "log.format \"\" is not json or text");
  // Each line stays a separate error of the joined one.
  EXPECT_EQ(c.Validate().error().Joined().size(), 30u);
}

// The limits come from 64-bit nanoseconds, which end at 9223372036854775807. A day is
// 86400000000000 ns, so 106751 days fit and 106752 do not; an hour is 3600000000000 ns, so 2562047
// hours fit and 2562048 do not.
TEST(ConfigTest, SpansOfDayAndHourCounts) {
  Config c = Valid();
  // The defaults hold 90 days, 24 hours and 24 hours. Durations of different units are converted
  // before they are compared, so hours can stand on the right.
  EXPECT_EQ(c.VersionsRetention(), 90 * 24h);
  EXPECT_EQ(c.BackupInterval(), 24h);
  EXPECT_EQ(c.UpdateCheckInterval(), 24h);
  // Zero days stay a zero span. For this field zero means no removal by age, so code that uses the
  // span has to test for it before treating it as an age limit.
  c.storage.versions_days = 0;
  EXPECT_EQ(c.VersionsRetention(), 0h);
  // The longest accepted counts still give positive spans; beyond, a record
  // that skipped validation saturates instead of wrapping.
  c.storage.versions_days = 106'751;
  // Validation is not run in this test; the two counts are the highest it accepts.
  c.updates.check_interval_hours = 2'562'047;
  // Compared with one day less, and below with one hour less. A product that wrapped around to a
  // negative value would fail here, and the bounds themselves still fit into nanoseconds.
  EXPECT_GT(c.VersionsRetention(), 106'750 * 24h);
  EXPECT_GT(c.UpdateCheckInterval(), 2'562'046h);
  // Far beyond what Validate accepts: the multiplication to nanoseconds would overflow, so the
  // result is held at the longest span.
  c.storage.backup_interval_hours = INT64_MAX;
  EXPECT_EQ(c.BackupInterval(), std::chrono::nanoseconds::max());
}

TEST(ConfigTest, PasskeyRelyingParty) {
  const struct {
    const char* name;
    std::function<void(Config&)> change;
    // The members are id, origins and offered, in that order; a row with offered false expects the
    // other two to be empty.
    RelyingParty want;
  } cases[] = {
      {"explicit pair",
       [](Config& c) {
         c.security.passkeys.rp_id = "example.com";
         c.security.passkeys.origins = {"https://a.example.com", "https://b.example.com"};
         // A usable public_url on another host shows that the explicit pair wins and that the two
         // sources are not mixed.
         c.public_url = "https://ignored.example.org";
       },
       {"example.com", {"https://a.example.com", "https://b.example.com"}, true}},
      {"public url with port and slash",
       [](Config& c) { c.public_url = "https://files.example.com:8443/"; },
       {"files.example.com", {"https://files.example.com:8443"}, true}},
      {"only one trailing slash goes",
       [](Config& c) { c.public_url = "https://files.example.com/base//"; },
       {"files.example.com", {"https://files.example.com/base/"}, true}},
      {"public url with IPv6 host",
       [](Config& c) { c.public_url = "https://[2001:db8::1]:8443"; },
       {"2001:db8::1", {"https://[2001:db8::1]:8443"}, true}},
      {"rp_id alone falls through to public url",
       [](Config& c) {
         // Without origins the pair is incomplete, and the id from here must not leak into the
         // result. Validate would refuse this record; the method still has to give a definite
         // answer for it.
         c.security.passkeys.rp_id = "example.com";
         c.public_url = "https://files.example.com";
       },
       {"files.example.com", {"https://files.example.com"}, true}},
      {"public url without host falls through to listen",
       [](Config& c) {
         // The three slashes leave the host empty, so there is no id to take from this URL
         // although it is set.
         c.public_url = "https:///path";
         // The port differs from the default 8080, which shows that both origins take it from
         // listen.
         c.listen = "127.0.0.1:9000";
       },
       {"localhost", {"http://localhost:9000", "http://127.0.0.1:9000"}, true}},
      {"loopback listen",
       [](Config& c) { c.listen = "127.0.0.1:9000"; },
       {"localhost", {"http://localhost:9000", "http://127.0.0.1:9000"}, true}},
      {"IPv6 loopback listen",
       [](Config& c) { c.listen = "[::1]:9001"; },
       {"localhost", {"http://localhost:9001", "http://127.0.0.1:9001"}, true}},
      {"public listen", [](Config& c) { c.listen = "0.0.0.0:8080"; }, {"", {}, false}},
      {"listen without host", [](Config& c) { c.listen = ":8080"; }, {"", {}, false}},
  };
  for (const auto& c : cases) {
    Config config = Valid();
    c.change(config);
    // Called without validating first, since some rows hold records that Validate refuses.
    const RelyingParty got = config.PasskeyRelyingParty();
    // RelyingParty declares no comparison, so its members are checked one by one; a failure then
    // also tells which of them is wrong.
    EXPECT_EQ(got.id, c.want.id) << c.name;
    EXPECT_EQ(got.origins, c.want.origins) << c.name;
    EXPECT_EQ(got.offered, c.want.offered) << c.name;
  }
}

// Goes through the three states of the optional: absent, true and false. The last one catches a
// getter that mistakes an explicit false for a missing value.
TEST(ConfigTest, CookiePolicyAndDatabasePath) {
  Config c = Valid();
  EXPECT_EQ(c.CookiePolicy(), "auto");
  c.security.secure_cookies = true;
  EXPECT_EQ(c.CookiePolicy(), "always");
  c.security.secure_cookies = false;
  EXPECT_EQ(c.CookiePolicy(), "never");
  // The fixed data folder from Valid makes the whole path predictable; the join adds a single
  // slash.
  EXPECT_EQ(c.DatabasePath(), "/srv/tallowmere/metadata.db");
}

// One Duration is used throughout, so the refused text at the end meets a value that was set
// before.
TEST(DurationTest, ReadsAndWritesText) {
  Duration d;
  // The checks below rely on this value, so a failure ends the test here.
  ASSERT_TRUE(d.UnmarshalText("1h30m").has_value());
  EXPECT_EQ(d.span, 90min);
  // Writing does not give back the text that was read: the seconds are added even when they are
  // zero.
  EXPECT_EQ(d.String(), "1h30m0s");
  // Leading units that are zero are left out, so this is not "0h15m0s".
  EXPECT_EQ(Duration{15min}.String(), "15m0s");
  // A bare number is refused even as text, so 300 is not silently taken as seconds or minutes.
  const Status refused = d.UnmarshalText("300");
  // The error may be read only after a failure, so an unexpected success has to end the test here.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "time: missing unit in duration \"300\"");
  EXPECT_EQ(d.span, 90min) << "a refused text leaves the value";
}

}  // namespace
}  // namespace tallowmere::config
