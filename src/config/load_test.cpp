/*
 * Exercises Load from end to end: the tests write TOML into a temporary directory or pass an empty
 * path, set environment variables, and compare the resulting Config or the error text. The fixture
 * removes the variables it lists before each test and puts them back when it is destroyed, so the
 * machine's own settings do not leak in. The expectations fix the precedence: defaults, then the
 * file, then non-empty environment variables, with validation of the combined result. Error texts
 * are compared word for word, so rewording a message in the loader or the validator means changing
 * it here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "config/config.h"
#include "testutil/testutil.h"

namespace tallowmere::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Sets and clears environment variables, putting every one back afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // A copy would carry its own snapshot and restore the same variables a second time, possibly
  // over newer values.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      // A variable that was set but empty comes back as empty; only one that was absent is unset.
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  // Save has to come before setenv, or the snapshot would hold the test's value instead of the
  // original.
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    // Only the first change of a name is recorded. After SetUp unsets ProgramData and a test sets
    // it twice, the map still holds the value from before the test.
    if (saved_.contains(name)) return;
    const char* value = std::getenv(name.c_str());
    // The text is copied because a later setenv or unsetenv may invalidate the pointer from
    // getenv. A null pointer becomes nullopt, which the destructor reads as "was absent".
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ProgramData is cleared along with the program's own variables because the default data
    // directory is derived from it.
    for (const char* name : {"TALLOWMERE_DATA_DIR", "TALLOWMERE_LISTEN", "TALLOWMERE_PUBLIC_URL",
                             "TALLOWMERE_LOG_LEVEL", "TALLOWMERE_SECURE_COOKIES", "ProgramData"}) {
      env_.Unset(name);
    }
  }

  // Uses one fixed file name, so tests that call it repeatedly rely on the later text replacing
  // the earlier one.
  std::string WriteConfig(const std::string& toml) {
    const std::string path = (dir_ / "tallowmere.toml").string();
    testutil::WriteFile(path, toml);
    return path;
  }

  // Returns a marker text on success, so that an unexpected load shows up as a readable mismatch
  // instead of an error being read from a result that has none.
  std::string LoadError(const std::string& path) {
    const Result<Config> loaded = Load(path);
    if (loaded) return "(loaded)";
    return loaded.error().Message();
  }

  // A new fixture is built for each test, so the snapshot starts empty and is played back at the
  // end of that same test.
  ScopedEnv env_;
  testutil::TempDir dir_;
};

// With an empty path no file is involved, and SetUp has removed the variables, so the values below
// are the defaults themselves. Success also proves that the defaults pass Validate.
TEST_F(LoadTest, DefaultsAloneLoadAndValidate) {
  const Result<Config> loaded = Load("");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  const Config& c = *loaded;
  EXPECT_EQ(c.data_dir, "/var/lib/tallowmere");
  EXPECT_EQ(c.listen, "127.0.0.1:8080");
  EXPECT_EQ(c.public_url, "");
  EXPECT_EQ(c.branding.product_name, "Fernholt");
  EXPECT_EQ(c.security.session_ttl.span, 12h);
  EXPECT_EQ(c.security.login_max_failures, 10);
  EXPECT_EQ(c.security.lockout_duration.span, 15min);
  // Unset is a third state beside true and false: the loopback rule for cookies applies only to an
  // explicit false.
  EXPECT_EQ(c.security.secure_cookies, std::nullopt);
  EXPECT_EQ(c.security.login_rate_per_minute, 20);
  EXPECT_EQ(c.security.argon2.memory_kib, 0u);
  // This is 2^31, one more than a signed 32-bit integer can hold, so the field needs a wider type.
  EXPECT_EQ(c.storage.max_simple_upload_bytes, 2'147'483'648);
  EXPECT_EQ(c.storage.max_upload_bytes, 0);
  EXPECT_EQ(c.storage.trash_retention_days, 30);
  EXPECT_EQ(c.storage.backup_interval_hours, 24);
  EXPECT_EQ(c.storage.versions_keep, 10);
  EXPECT_EQ(c.storage.versions_days, 90);
  EXPECT_EQ(c.media.workers, 2);
  EXPECT_EQ(c.media.streams, 4);
  EXPECT_EQ(c.network.ip_echo_url, "https://ip-echo.fernholt.app/");
  EXPECT_EQ(c.network.min_transfer_rate, 512);
  EXPECT_EQ(c.network.max_connections_per_address, 256);
  EXPECT_EQ(c.network.max_connections_per_proxy, 4096);
  EXPECT_EQ(c.updates.manifest_url, "https://releases.fernholt.app/releases/manifest.json");
  EXPECT_EQ(c.updates.channel, "stable");
  EXPECT_EQ(c.updates.check_interval_hours, 24);
  EXPECT_EQ(c.apps.directory_url, "https://fernholt.app/");
  EXPECT_EQ(c.log.level, "info");
  EXPECT_EQ(c.log.format, "json");
}

TEST_F(LoadTest, DataDirDefaultsUnderProgramData) {
  env_.Set("ProgramData", "/opt/programdata");
  EXPECT_EQ(DefaultDataDir(), "/opt/programdata/tallowmere");
  EXPECT_EQ(Default().data_dir, "/opt/programdata/tallowmere");
  // An empty ProgramData counts as absent, so the path falls back to the fixed directory rather
  // than becoming "/tallowmere".
  env_.Set("ProgramData", "");
  EXPECT_EQ(DefaultDataDir(), "/var/lib/tallowmere");
}

// Mixes table headers with a dotted key inside a table, and checks both the keys named and
// neighbours left out. The listener is not loopback here, which passes because secure_cookies is
// true.
TEST_F(LoadTest, FileOverridesOnlyTheKeysItNames) {
  const std::string path = WriteConfig(R"(
data_dir = "/srv/tallowmere"
listen = "0.0.0.0:9000"

[branding]
product_name = "Hearth"

[security]
session_ttl = "1h30m"
secure_cookies = true
trusted_proxies = ["10.0.0.0/8", "::1/128"]
argon2.memory_kib = 131072

[security.passkeys]
rp_id = "files.example.com"
origins = ["https://files.example.com"]

[storage]
versions_days = 0
backup_target = "/mnt/backup"
)");
  const Result<Config> loaded = Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  const Config& c = *loaded;
  EXPECT_EQ(c.data_dir, "/srv/tallowmere");
  EXPECT_EQ(c.listen, "0.0.0.0:9000");
  EXPECT_EQ(c.branding.product_name, "Hearth");
  EXPECT_EQ(c.branding.support_url, "");
  EXPECT_EQ(c.security.session_ttl.span, 90min);
  EXPECT_EQ(c.security.lockout_duration.span, 15min);
  EXPECT_EQ(c.security.secure_cookies, true);
  EXPECT_THAT(c.security.trusted_proxies, ElementsAre("10.0.0.0/8", "::1/128"));
  // Setting one hash parameter leaves the other two at zero.
  EXPECT_EQ(c.security.argon2.memory_kib, 131072u);
  EXPECT_EQ(c.security.argon2.time, 0u);
  EXPECT_EQ(c.security.argon2.threads, 0u);
  EXPECT_EQ(c.security.passkeys.rp_id, "files.example.com");
  EXPECT_THAT(c.security.passkeys.origins, ElementsAre("https://files.example.com"));
  // A zero written in the file replaces the default of 90, so the loader must not take zero to
  // mean that the key is missing.
  EXPECT_EQ(c.storage.versions_days, 0);
  EXPECT_EQ(c.storage.versions_keep, 10);
  EXPECT_EQ(c.storage.backup_target, "/mnt/backup");
  EXPECT_EQ(c.log.level, "info");
}

TEST_F(LoadTest, EnvironmentOverridesFileAndEmptyValuesAreIgnored) {
  const std::string path = WriteConfig(R"(
data_dir = "/srv/file"
listen = "127.0.0.1:9000"
public_url = "https://file.example.com"
log.level = "warn"
)");
  env_.Set("TALLOWMERE_DATA_DIR", "/srv/env");
  env_.Set("TALLOWMERE_LISTEN", "");
  env_.Set("TALLOWMERE_PUBLIC_URL", "https://env.example.com");
  env_.Set("TALLOWMERE_LOG_LEVEL", "debug");
  env_.Set("TALLOWMERE_SECURE_COOKIES", "");
  const Result<Config> loaded = Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->data_dir, "/srv/env");
  EXPECT_EQ(loaded->listen, "127.0.0.1:9000");
  EXPECT_EQ(loaded->public_url, "https://env.example.com");
  EXPECT_EQ(loaded->log.level, "debug");
  EXPECT_EQ(loaded->security.secure_cookies, std::nullopt);

  // The environment is read again on each Load, so the same file now yields another address.
  env_.Set("TALLOWMERE_LISTEN", "127.0.0.1:9100");
  EXPECT_EQ(Load(path)->listen, "127.0.0.1:9100");
}

TEST_F(LoadTest, SecureCookiesVariableTakesBooleanForms) {
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    env_.Set("TALLOWMERE_SECURE_COOKIES", yes);
    const Result<Config> loaded = Load("");
    ASSERT_TRUE(loaded.has_value()) << yes;
    EXPECT_EQ(loaded->security.secure_cookies, true) << yes;
  }
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"}) {
    env_.Set("TALLOWMERE_SECURE_COOKIES", no);
    const Result<Config> loaded = Load("");
    ASSERT_TRUE(loaded.has_value()) << no;
    EXPECT_EQ(loaded->security.secure_cookies, false) << no;
  }
  // The accepted spellings are an exact list: "tRUE" shows that case is not simply ignored, and "
  // 1" that spaces are not trimmed.
  for (const char* bad : {"yes", "tRUE", "on", " 1"}) {
    env_.Set("TALLOWMERE_SECURE_COOKIES", bad);
    EXPECT_EQ(LoadError(""), "config: TALLOWMERE_SECURE_COOKIES: parsing \"" + std::string(bad) + "\": not a boolean");
  }
}

TEST_F(LoadTest, InsecureCookiesNeedALoopbackListener) {
  env_.Set("TALLOWMERE_SECURE_COOKIES", "0");
  env_.Set("TALLOWMERE_LISTEN", "0.0.0.0:8080");
  // Messages from validation carry no "config: " prefix, unlike those from parsing and decoding.
  EXPECT_EQ(LoadError(""), "security.secure_cookies may only be false when listen is a loopback address");
  for (const char* listen : {"127.0.0.1:8080", "localhost:8080", "[::1]:8080"}) {
    env_.Set("TALLOWMERE_LISTEN", listen);
    EXPECT_TRUE(Load("").has_value()) << listen;
  }
}

TEST_F(LoadTest, UnknownKeysAreListedInFileOrder) {
  const std::string path = WriteConfig(R"(
colour = "blue"

[security]
sesion_ttl = "1h"
session_ttl = "2h"

[security.argon2]
bogus = 1

[extras]
a = 1
b = 2
)");
  // An unknown table is reported once by its own name, so "extras" appears without a and b, while
  // an unknown key in a known table gets its full dotted path.
  EXPECT_EQ(LoadError(path), "config: unknown keys: colour, security.sesion_ttl, security.argon2.bogus, extras");
}

TEST_F(LoadTest, WrongTypesAndBadValuesFailDecoding) {
  // The numeric cases sit outside their field's range: 300 is above 255, and 4294967296 is 2^32,
  // one past the largest unsigned 32-bit value.
  const struct {
    const char* toml;
    const char* message;  // after "config: PATH:LINE:COLUMN: "
  } cases[] = {
      {"security.session_ttl = 300", "security.session_ttl: expected a duration text such as \"12h\", found integer"},
      {"security.session_ttl = \"300\"", "security.session_ttl: time: missing unit in duration \"300\""},
      {"security.lockout_duration = \"15 minutes\"",
       "security.lockout_duration: time: unknown unit \" minutes\" in duration \"15 minutes\""},
      {"security.argon2.threads = 300", "security.argon2.threads: 300 is out of range for an unsigned 8-bit integer"},
      {"security.argon2.time = -1", "security.argon2.time: -1 is out of range for an unsigned 32-bit integer"},
      {"security.argon2.memory_kib = 4294967296",
       "security.argon2.memory_kib: 4294967296 is out of range for an unsigned 32-bit integer"},
      {"listen = 8080", "listen: expected a string, found integer"},
      {"security.login_max_failures = \"10\"", "security.login_max_failures: expected an integer, found string"},
      {"media.workers = 2.0", "media.workers: expected an integer, found float"},
      {"security.secure_cookies = \"true\"", "security.secure_cookies: expected a boolean, found string"},
      {"security.trusted_proxies = \"10.0.0.0/8\"",
       "security.trusted_proxies: expected an array of strings, found string"},
      {"security.trusted_proxies = [\"10.0.0.0/8\", 5]",
       "security.trusted_proxies: element 1: expected a string, found integer"},
      {"security = 5", "security: expected a table, found integer"},
      {"[[log]]\nlevel = \"info\"", "log: expected a table, found array"},
      // A wrong type is reported before unknown keys.
      {"bogus = 1\nlog.level = 1", "log.level: expected a string, found integer"},
  };
  for (const auto& c : cases) {
    const std::string path = WriteConfig(c.toml);
    const std::string error = LoadError(path);
    EXPECT_THAT(error, StartsWith("config: " + path + ":")) << c.toml;
    // The position differs from case to case, so only both ends of the text are checked; the
    // leading ": " makes sure the message starts right after a separator.
    EXPECT_TRUE(error.ends_with(std::string(": ") + c.message)) << c.toml << "\n" << error;
  }
}

TEST_F(LoadTest, ReportsThePositionOfABadValue) {
  const std::string path = WriteConfig("[security]\nsession_ttl = 300\n");
  EXPECT_EQ(LoadError(path),
            "config: " + path + ":2:15: security.session_ttl: expected a duration text such as \"12h\", found integer");
}

TEST_F(LoadTest, UnparsableAndUnreadableFilesFail) {
  const std::string broken = WriteConfig("listen = \n");
  EXPECT_THAT(LoadError(broken), StartsWith("config: " + broken + ":1:"));

  const std::string duplicate = WriteConfig("listen = \"a:1\"\nlisten = \"b:2\"\n");
  EXPECT_THAT(LoadError(duplicate), StartsWith("config: " + duplicate + ":2:"));

  const std::string missing = (dir_ / "missing.toml").string();
  EXPECT_EQ(LoadError(missing), "config: open " + missing + ": No such file or directory");

  // A directory gets past the open step and fails on reading, hence "read:" where the missing file
  // above has "open".
  EXPECT_EQ(LoadError(dir_.path().string()), "config: " + dir_.path().string() + ": read: Is a directory");
}

TEST_F(LoadTest, ValidationErrorsComeBackTogether) {
  const std::string path = WriteConfig("media.workers = 0\nlog.format = \"xml\"\n");
  // The messages are joined by a newline in the order Validate checks them, media before log,
  // whatever their order in the file.
  EXPECT_EQ(LoadError(path), "media.workers must be between 1 and 32\nlog.format \"xml\" is not json or text");
}

}  // namespace
}  // namespace tallowmere::config
