/*
 * Pins the statuses and the exact wording of the health checks, first one check at a time with
 * made-up inputs, then through whole runs. The single-check tests pass in the time, the drive
 * figures, the backup rows or a fake root folder, so their thresholds do not depend on the
 * machine. The fixture at the end drives Checker::Run twice over: once with no services at all,
 * and once with a real database, key file and volume that are then damaged to see the statuses
 * change. Because details are compared as text, rewording a check means changing its expectation
 * here.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "blobs/blobs.h"
#include "blobs/test_drive.h"
#include "db/test_fixture.h"
#include "health/checks.h"
#include "health/health.h"
#include "keys/keys.h"
#include "update/update.h"
#include "testutil/testutil.h"

namespace tallowmere::health {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

// The sizes and durations sit on both sides of the points where the unit changes.
TEST(HealthFormat, SizesDurationsAndRanks) {
  // One byte below 1 MB is still counted in bytes, while one byte below 1 GB is rounded up within
  // its unit and so reads 1024 MB.
  const std::vector<std::pair<int64_t, std::string>> sizes = {
      {0, "0 bytes"},           {1048575, "1048575 bytes"},      {1048576, "1 MB"},
      {1073741823, "1024 MB"}, {1073741824, "1.0 GB"},         {int64_t{1} << 40, "1.0 TB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(gib(bytes), text) << bytes;
  // Durations are cut off, so 90 minutes is 1 hour. Hours run up to 47 h 59 min, and 48 h is the
  // first value given in days.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> durations = {
      {59s, "under a minute"}, {60s, "1 minute(s)"}, {90min, "1 hour(s)"},
      {47h + 59min, "47 hour(s)"}, {48h, "2 day(s)"}, {72h, "3 day(s)"},
  };
  for (const auto& [d, text] : durations) EXPECT_EQ(humanDuration(d), text) << text;
  EXPECT_LT(rank("ok"), rank("skip"));
  EXPECT_LT(rank("skip"), rank("warn"));
  EXPECT_LT(rank("warn"), rank("fail"));
  // An unknown status ranks with "ok", so it can never worsen a report's overall status.
  EXPECT_EQ(rank("bogus"), 0);
}

// Feeds hand-built System values to the three checks that judge the machine's description, with
// rows placed at the limits where a status changes.
TEST(HealthChecks, SystemThresholds) {
  struct Case {
    System system;
    std::string status, detail;
  };
  // One byte under 1800 MiB fails and 1800 MiB exactly warns, though both print as 1.8 GB (1800 /
  // 1024 = 1.76). At 3800 MiB the size is enough, and the 0 available there stands for unknown and
  // must not count as low. The last row shows that little available memory warns even on an 8 GB
  // machine.
  const std::vector<Case> memory = {
      {{.memory_total = 0}, "skip", "Memory size could not be read on this platform."},
      {{.memory_total = 1800 * kMiB - 1, .memory_available = kGiB}, "fail", "1.8 GB installed, 1.0 GB available"},
      {{.memory_total = 1800 * kMiB, .memory_available = kGiB}, "warn", "1.8 GB installed, 1.0 GB available"},
      {{.memory_total = 3800 * kMiB, .memory_available = 0}, "ok", "3.7 GB installed, 0 bytes available"},
      {{.memory_total = 8 * kGiB, .memory_available = 255 * kMiB}, "warn", "8.0 GB installed, 255 MB available"},
  };
  for (const Case& c : memory) {
    Check check = checkMemory(c.system);
    EXPECT_EQ(check.status, c.status) << c.detail;
    EXPECT_EQ(check.detail, c.detail);
  }
  // The limits are inclusive: 70 already warns and 80 already fails. A reading of 0 means no
  // sensor, hence the skip.
  const std::vector<Case> temperature = {
      {{.temperature_c = 0}, "skip", "No temperature sensor is readable on this platform."},
      {{.temperature_c = 69.4}, "ok", "69 °C"},
      {{.temperature_c = 70}, "warn", "70 °C"},
      {{.temperature_c = 80}, "fail", "80 °C"},
  };
  for (const Case& c : temperature) {
    Check check = checkTemperature(c.system);
    EXPECT_EQ(check.status, c.status) << c.detail;
    EXPECT_EQ(check.detail, c.detail);
  }
  // A 32-bit system fails outright, whereas an unfamiliar processor family only warns. Without a
  // model the detail starts at the system name, with no empty prefix or colon.
  const std::vector<Case> platform = {
      {{.os = "linux", .arch = "arm64", .model = "Raspberry Pi 5 Model B Rev 1.0", .cpus = 4}, "ok",
       "Raspberry Pi 5 Model B Rev 1.0: Linux on arm64, 4 processor(s)"},
      {{.os = "linux", .arch = "arm", .cpus = 4}, "fail", "Linux on arm, 4 processor(s). This is a 32-bit system."},
      {{.os = "linux", .arch = "riscv64", .cpus = 1}, "warn",
       "Linux on riscv64, 1 processor(s) (untested processor family)"},
  };
  for (const Case& c : platform) {
    Check check = checkPlatform(c.system);
    EXPECT_EQ(check.status, c.status) << c.detail;
    EXPECT_EQ(check.detail, c.detail);
  }
  // Known machine words are mapped to the report's names; the last pair shows that an unknown one
  // is passed through unchanged.
  const std::vector<std::pair<std::string, std::string>> machines = {
      {"x86_64", "amd64"}, {"aarch64", "arm64"}, {"i686", "386"}, {"armv7l", "arm"}, {"riscv64", "riscv64"}};
  for (const auto& [machine, arch] : machines) EXPECT_EQ(archOf(machine), arch);
}

// The time is passed in, so the three outcomes can be tested without touching the real clock.
TEST(HealthChecks, ClockBeforeTheBuildFailsElseReadsOkOnlyWhenFast) {
  Check early = checkClock(db::ParseTime("2025-12-31T23:59:59Z"), false);
  EXPECT_EQ(early.status, "fail");
  EXPECT_EQ(early.detail, "The clock reads 2025-12-31, which is before this software was built.");
  // The fraction is cut off, not rounded: 07.8 seconds prints as 07.
  Check fast = checkClock(db::ParseTime("2026-03-04T05:06:07.8Z"), true);
  EXPECT_EQ(fast.status, "ok");
  EXPECT_EQ(fast.detail, "The clock reads 2026-03-04T05:06:07Z.");
  // Nearly the same time as above but not fast: the check now admits that it cannot tell whether
  // the clock is synchronised, and skips.
  Check slow = checkClock(db::ParseTime("2026-03-04T05:06:07Z"), false);
  EXPECT_EQ(slow.status, "skip");
  EXPECT_EQ(slow.detail,
            "Synchronisation state is not readable on this platform. The clock reads 2026-03-04T05:06:07Z.");
}

// Uses a real temporary folder for creation and writing, but a made-up drive reading for the free
// space limits.
TEST(HealthChecks, DataDirIsCreatedProbedAndItsDriveMeasured) {
  testutil::TempDir dir;
  // Neither "new" nor "data" exists yet, so the first call below has to create both levels.
  const std::string data = (dir.path() / "new" / "data").string();
  struct Case {
    int64_t free;
    std::string status;
  };
  // Free space of 512 MiB less one byte fails, 512 MiB exactly warns and 2 GiB is enough. The
  // expected text is built with gib, since the first two both round to "512 MB".
  for (const Case& c : std::vector<Case>{{512 * kMiB - 1, "fail"}, {512 * kMiB, "warn"}, {2 * kGiB, "ok"}}) {
    Check check = checkDataDir(data, [&](const fs::path&) -> Result<blobs::DiskUsage> {
      return blobs::DiskUsage{.total = 10 * kGiB, .free = c.free};
    });
    EXPECT_EQ(check.status, c.status) << c.free;
    EXPECT_EQ(check.detail, data + " is writable; " + gib(c.free) + " free on its drive.");
  }
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(fs::is_empty(data)) << "the probe file is gone";

  // A drive that cannot be measured does not spoil the result: the folder is writable, so the
  // status stays "ok" and the detail just leaves out the free space.
  Check unmeasured = checkDataDir(data, [](const fs::path&) -> Result<blobs::DiskUsage> {
    return Fail(Error::Msg("statfs: no"));
  });
  EXPECT_EQ(unmeasured.status, "ok");
  EXPECT_EQ(unmeasured.detail, data + " is writable.");

  EXPECT_EQ(checkDataDir("", blobs::DiskStat).detail, "No data directory is configured.");
  // A regular file stands where a parent folder is needed, so creating the folder fails whoever
  // runs the test, root included.
  testutil::WriteFile(dir.path() / "file", "x");
  Check blocked = checkDataDir((dir.path() / "file" / "data").string(), blobs::DiskStat);
  EXPECT_EQ(blocked.status, "fail");
  EXPECT_TRUE(blocked.detail.starts_with("Cannot create " + (dir.path() / "file" / "data").string() + ": "))
      << blocked.detail;
  // Without the write permission the folder still exists and can be listed, so it is the write
  // probe that has to notice.
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {  // root writes anywhere
    Check readonly = checkDataDir(data, blobs::DiskStat);
    EXPECT_EQ(readonly.status, "fail");
    EXPECT_EQ(readonly.hint, "Check the folder's owner and permissions.");
  }
  fs::permissions(data, fs::perms::owner_all);
}

// Covers the configuration's addresses first, with a null pointer for the settings in force, and
// then the settings in force overriding them.
TEST(HealthChecks, TlsFollowsTheAddressInForce) {
  struct Case {
    std::string public_url, listen, status;
  };
  const std::vector<Case> cases = {
      {"https://files.example.org/", "0.0.0.0:8080", "ok"}, {"", "localhost:8080", "ok"},
      {"", "127.0.0.1:8080", "ok"}, {"", "[::1]:8080", "ok"}, {"http://nas.lan", "0.0.0.0:8080", "warn"},
      {"", "localhost", "warn"},  // no port: no host
  };
  for (const Case& c : cases) EXPECT_EQ(checkTLS(c.public_url, c.listen, nullptr).status, c.status) << c.listen;
  Check open = checkTLS("", "0.0.0.0:8080", nullptr);
  EXPECT_EQ(open.detail,
            "Listening on the network (0.0.0.0:8080) without HTTPS: traffic on your home network is readable by other "
            "devices on it.");
  // The hint must not speak of HTTPS as something still to come.
  EXPECT_EQ(open.hint.find("arrives with"), std::string::npos) << "HTTPS exists already: " << open.hint;

  // The configuration says plain HTTP on the network; the network settings
  // saved at run time serve HTTPS, and the other way round.
  netcfg::Effective https;
  https.http_listen = "0.0.0.0:8080";
  https.public_url = "https://nas.local:8443";
  EXPECT_EQ(checkTLS("", "0.0.0.0:8080", &https).status, "ok");
  EXPECT_EQ(checkTLS("", "0.0.0.0:8080", &https).detail, "Public address is HTTPS (https://nas.local:8443).");
  // Here the configuration alone would pass on both counts, an HTTPS address and a loopback
  // listener, yet the result is a warning. The configuration must not fill in for a public address
  // that the settings in force do not have.
  netcfg::Effective plain;
  plain.http_listen = "0.0.0.0:9000";
  EXPECT_EQ(checkTLS("https://old.example.org", "127.0.0.1:8080", &plain).status, "warn");
}

// Passes BackupRuns values straight to checkBackupRuns, so no database is needed, and measures
// their ages from a fixed time.
TEST(HealthChecks, BackupAgeAndLatestResult) {
  const db::Instant now = db::ParseTime("2026-05-10T12:00:00Z");
  struct Case {
    std::string name;
    BackupRuns runs;
    int64_t interval;
    std::string status, detail;
  };
  // The rows also fix which finding wins. A failed run warns while there has never been a good
  // backup, but fails once there has been one. A missing drive or damaged copies fail even though
  // the last good backup is three hours old and the latest result is a success. An interval of 0
  // is treated as 24 hours, as the expected text of the "48 h and 1 s" row shows. Damaged copies
  // are listed by the first 12 characters of their 64-character names.
  const std::vector<Case> cases = {
      {"none yet", {}, 24, "warn", "Destination /b is set but no backup has completed yet."},
      {"only failed", {.last_good_finished_at = std::nullopt, .latest_result = "failure", .latest_detail = "x"}, 24,
       "warn", "Destination /b is set but no backup has completed yet."},
      {"failed after good", {.last_good_finished_at = "2026-05-10T10:00:00Z", .latest_result = "failure",
                             .latest_detail = "0 of 1 blobs copied, 0 bytes: disk full"},
       24, "fail", "The latest backup failed: 0 of 1 blobs copied, 0 bytes: disk full"},
      {"48 h and 1 s", {.last_good_finished_at = "2026-05-08T11:59:59Z", .latest_result = "success"}, 0, "warn",
       "The last good backup is 2 day(s) old (expected every 24 hour(s))."},
      {"fresh", {.last_good_finished_at = "2026-05-10T09:00:00Z", .latest_result = "success"}, 24, "ok",
       "Last good backup 3 hour(s) ago to /b. Its copies are being re-hashed a slice per run; no full round has "
       "finished yet."},
      {"fresh and covered",
       {.last_good_finished_at = "2026-05-10T09:00:00Z", .latest_result = "success",
        .covered_at = "2026-05-09T12:00:00Z"},
       24, "ok",
       "Last good backup 3 hour(s) ago to /b. Every copy in it was re-hashed, the last full round finishing 24 "
       "hour(s) ago."},
      {"drive gone after a good run",
       {.last_good_finished_at = "2026-05-10T09:00:00Z", .latest_result = "success",
        .drive_error = "backup drive not connected: /b is missing"},
       24, "fail", "Backup drive not connected: /b is missing."},
      {"copies the store cannot mend",
       {.last_good_finished_at = "2026-05-10T09:00:00Z", .latest_result = "success",
        .unrepaired = {std::string(64, 'a'), std::string(64, 'b')}},
       24, "fail",
       "2 backup copy(ies) are damaged and the live files cannot replace them: aaaaaaaaaaaa, bbbbbbbbbbbb."},
  };
  for (const Case& c : cases) {
    Check check = checkBackupRuns("/b", c.runs, c.interval, now);
    EXPECT_EQ(check.status, c.status) << c.name;
    EXPECT_EQ(check.detail, c.detail) << c.name;
  }
  // The destination is looked at before the database: with both absent the missing destination is
  // reported, and a null pool is reported once a destination is set.
  EXPECT_EQ(checkBackup("", nullptr, 24, now).detail, "No backup destination is configured.");
  EXPECT_EQ(checkBackup("/b", nullptr, 24, now).detail, "No database connection.");
}

// The status is "skip" in each case, whether signed checks are on or off; the difference is in the
// detail alone.
TEST(HealthChecks, UpdatesSayWhetherSignedChecksRun) {
  // A freshly generated key, so that the rows meant to be accepted hold one that really parses.
  const std::string key = update::Keygen().value().public_key;
  struct Case {
    const char* name;
    std::string version;
    config::UpdatesConfig updates;
    // Empty fields fall back: no version reads "dev" and no channel reads "stable". The second row
    // wraps the key in a space and a line break, which must not make it malformed.
    std::string detail;
  } cases[] = {
      {"configured key", "0.13.1", {.manifest_url = "", .public_key = key, .channel = "", .check_interval_hours = 24},
       "Running version 0.13.1. The server checks the signed \"stable\" release channel every 24 hour(s); "
       "`tallowmere update check` checks now."},
      {"own channel", "", {.manifest_url = "", .public_key = " " + key + "\n", .channel = "beta", .check_interval_hours = 6},
       "Running version dev. The server checks the signed \"beta\" release channel every 6 hour(s); "
       "`tallowmere update check` checks now."},
      {"malformed key", "0.13.1", {.manifest_url = "", .public_key = "c2hvcnQ=", .channel = "", .check_interval_hours = 24},
       "Running version 0.13.1. Signed update checks are off: updates.public_key is not a base64 Ed25519 key."},
  };
  for (const Case& c : cases) {
    const Check check = checkUpdates(c.version, c.updates);
    EXPECT_EQ(check.status, "skip") << c.name;
    EXPECT_EQ(check.detail, c.detail) << c.name;
  }
  // This wording can only appear when the build carries no key of its own, so a build that has one
  // passes over the expectation.
  if (std::string_view(TALLOWMERE_UPDATE_PUBLIC_KEY).empty()) {
    EXPECT_EQ(checkUpdates("0.13.1", {}).detail,
              "Running version 0.13.1. Signed update checks are off: this build has no release key and "
              "updates.public_key is not set.");
  }
}

// Builds small copies of the proc and sys trees in temporary folders and reads them through the
// root parameter, then looks once at the live machine.
TEST(HealthPlatform, ReadsMemoryUptimeModelAndTheHottestZone) {
  testutil::TempDir root;
  testutil::WriteFile(root.path() / "proc/meminfo",
                      "MemTotal:        8000000 kB\nMemFree:          100 kB\nMemAvailable:    4000000 kB\n");
  // The first number is the uptime in seconds: 183599.62 is just under 51 hours, which
  // humanDuration gives as 2 days.
  testutil::WriteFile(root.path() / "proc/uptime", "183599.62 700000.00\n");
  // The length of 31 keeps the zero byte after the 30 visible characters, as the device tree
  // stores it; the model read back must not contain it.
  testutil::WriteFile(root.path() / "proc/device-tree/model", std::string("Raspberry Pi 5 Model B Rev 1.0\0", 31));
  // Zones are in thousandths of a degree, so 61500 is 61.5. The hottest zone wins, and the
  // unreadable third one is passed over without losing the other two.
  testutil::WriteFile(root.path() / "sys/class/thermal/thermal_zone0/temp", "48123\n");
  testutil::WriteFile(root.path() / "sys/class/thermal/thermal_zone1/temp", "61500\n");
  testutil::WriteFile(root.path() / "sys/class/thermal/thermal_zone2/temp", "junk\n");
  System system;
  fillPlatform(system, root.path());
  EXPECT_EQ(system.memory_total, int64_t{8000000} * 1024);
  EXPECT_EQ(system.memory_available, int64_t{4000000} * 1024);
  EXPECT_EQ(system.uptime, "2 day(s)");
  EXPECT_EQ(system.model, "Raspberry Pi 5 Model B Rev 1.0");
  EXPECT_DOUBLE_EQ(system.temperature_c, 61.5);

  // A machine without a device tree: the model is put together from the vendor and product name,
  // without their line breaks. The files that are absent leave their fields at zero or empty.
  testutil::TempDir pc;
  testutil::WriteFile(pc.path() / "sys/class/dmi/id/sys_vendor", "LENOVO\n");
  testutil::WriteFile(pc.path() / "sys/class/dmi/id/product_name", "ThinkCentre M75q\n");
  System other;
  fillPlatform(other, pc.path());
  EXPECT_EQ(other.model, "LENOVO ThinkCentre M75q");
  EXPECT_EQ(other.memory_total, 0);
  EXPECT_EQ(other.uptime, "");
  EXPECT_EQ(other.temperature_c, 0);

  // The live machine's figures are not known in advance, so these expectations ask for little more
  // than that something was read.
  System live = describeSystem();
  EXPECT_EQ(live.os, "linux");
  EXPECT_GT(live.cpus, 0);
  EXPECT_GT(live.memory_total, 0) << "this machine has a /proc/meminfo";
}

// A full run on a real data folder: every check in order, with the
// database, the key file and a volume on a drive of the test's own.
class HealthRunTest : public testing::Test {
 protected:
  // Leaves the database, the store and the hooks unset, which is the state the first test needs;
  // the second test fills them in. The loopback listen address is what lets the tls check pass
  // without HTTPS.
  HealthRunTest() {
    checker_.cfg.data_dir = (dir_.path() / "data").string();
    checker_.cfg.listen = "127.0.0.1:8080";
    checker_.version = "0.13.1";
  }
  // Declared before the checker, so the folder is there when the constructor builds the data path
  // from it.
  testutil::TempDir dir_;
  blobs::testing::FakeDrive drive_;
  Checker checker_;
};

// The order in which Run adds its checks. The first five are the system checks, and the tests rely
// on that split, so a new check has to be entered here at its place.
const std::vector<std::string> kOrder = {"platform", "memory",       "temperature", "clock",   "data_dir",
                                         "database", "master_key",   "owner",       "recovery_kit",
                                         "owner_mfa", "storage",     "smart",       "tls",     "backup",
                                         "mail",     "media_tools", "updates"};

std::vector<std::string> Ids(const Report& report) {
  std::vector<std::string> ids;
  for (const Check& c : report.checks) ids.push_back(c.id);
  return ids;
}

// The result refers into the report, which must outlive it. For an unknown id the failure is
// recorded and a static empty check is returned, so the caller's expectation can go on without a
// dangling reference.
const Check& Find(const Report& report, std::string_view id) {
  for (const Check& c : report.checks) {
    if (c.id == id) return c;
  }
  static const Check none{.id = "none"};
  ADD_FAILURE() << "no check " << id;
  return none;
}

// A checker with no pool, store or hooks must still give a complete report, as Run turns what is
// absent into statuses.
TEST_F(HealthRunTest, WithoutServicesChecksSkipOrFallBack) {
  // Limited to the system, the run stops after data_dir, the fifth entry of kOrder.
  Report system = checker_.Run({}, true, false);
  EXPECT_EQ(Ids(system), std::vector<std::string>(kOrder.begin(), kOrder.begin() + 5));

  Report report = checker_.Run({}, false, false);
  EXPECT_EQ(Ids(report), kOrder);
  for (std::string_view id : {"database", "owner", "recovery_kit", "owner_mfa"}) {
    EXPECT_EQ(Find(report, id).detail, "No database connection.") << id;
  }
  EXPECT_EQ(Find(report, "master_key").status, "fail") << "read from the folder, not the database";
  EXPECT_EQ(Find(report, "storage").detail, "No storage service.");
  // The run is not a fast one; the drives are left out because there is no store.
  EXPECT_EQ(Find(report, "smart").detail, "Not checked in this run.");
  EXPECT_EQ(Find(report, "backup").status, "warn");
  EXPECT_EQ(Find(report, "mail").detail, "Not checked.");
  EXPECT_EQ(Find(report, "updates").status, "skip");
  EXPECT_TRUE(Find(report, "updates").detail.starts_with("Running version 0.13.1. ")) << Find(report, "updates").detail;
  // The failed master_key check alone is enough to give the whole report the worst status.
  EXPECT_EQ(report.status, "fail");
  EXPECT_EQ(report.version, "0.13.1");

  boost::json::object json = boost::json::value_from(report).as_object();
  EXPECT_EQ(json.at("checks").as_array().size(), 17u);
  // Entry 5 is the database check, which has no hint when there is no connection, so the key must
  // be absent from the JSON.
  EXPECT_FALSE(json.at("checks").as_array()[5].as_object().contains("hint"));
  EXPECT_TRUE(json.at("system").as_object().contains("memory_total_bytes"));
}

// Prepares the server's state piece by piece, runs the checks once in good order, then damages two
// of the pieces and runs them again.
TEST_F(HealthRunTest, ServerStateIsReadFromTheDatabaseKeyAndVolumes) {
  auto pool = db::testing::OpenMigrated(fs::path(checker_.cfg.data_dir) / "metadata.db");
  ASSERT_TRUE(keys::Generate(checker_.cfg.data_dir));
  blobs::Store store(*pool, checker_.cfg.data_dir, drive_.Env());
  fs::create_directories(dir_.path() / "volume");
  ASSERT_TRUE(store.AddVolume({.root = (dir_.path() / "volume").string(), .label = "main"}));
  // The owner exists but has neither a recovery kit nor a second factor, which gives the
  // "Created.", "fail" and "warn" expected below.
  ASSERT_TRUE(pool->Exec(
      "INSERT INTO users (id, username, display_name, email, password_hash, is_owner, password_changed_at, "
      "created_at, updated_at) VALUES ('u1', 'owner', 'Owner', 'o@example.org', 'x', 1, ?, ?, ?)",
      db::Now(), db::Now(), db::Now()));
  // The finish time is the present, not the fixed time given to the checker further down, because
  // Run measures a backup's age on the system clock.
  ASSERT_TRUE(pool->Exec("INSERT INTO backup_runs (target, started_at, finished_at, result, detail) "
                         "VALUES ('/b', ?, ?, 'success', '1 of 1 blobs copied, 4 bytes')",
                         db::Now(), db::Now()));
  // The checker keeps plain pointers to locals of this test, so it must not run again once the
  // pool and the store are gone.
  checker_.db = pool.get();
  checker_.store = &store;
  checker_.ffmpeg_path = "/usr/bin/ffmpeg";
  checker_.backup_target = [](std::stop_token) { return std::string("/b"); };
  checker_.mail_configured = [](std::stop_token) { return false; };
  // Fixes checked_at and the time the clock check sees; the backup check is not affected by it.
  checker_.now = [] { return db::ParseTime("2026-06-01T08:00:00Z"); };

  Report report = checker_.Run({}, false, true);
  ASSERT_EQ(Ids(report), kOrder);
  EXPECT_EQ(report.checked_at, "2026-06-01T08:00:00Z");
  EXPECT_EQ(Find(report, "clock").status, "ok");
  EXPECT_EQ(Find(report, "database").status, "ok");
  EXPECT_TRUE(Find(report, "database").detail.starts_with("Open, ")) << Find(report, "database").detail;
  EXPECT_EQ(Find(report, "master_key").detail, "Present (id " + keys::Load(checker_.cfg.data_dir)->ID() + ").");
  EXPECT_EQ(Find(report, "owner").detail, "Created.");
  EXPECT_EQ(Find(report, "recovery_kit").status, "fail");
  EXPECT_EQ(Find(report, "owner_mfa").status, "warn");
  EXPECT_EQ(Find(report, "storage").status, "ok");
  EXPECT_TRUE(Find(report, "storage").detail.starts_with("main: good, 0 bytes used of ")) << Find(report, "storage").detail;
  EXPECT_EQ(Find(report, "tls").status, "ok");
  EXPECT_EQ(Find(report, "backup").status, "ok");
  EXPECT_TRUE(Find(report, "backup").detail.find(" ago to /b.") != std::string::npos) << Find(report, "backup").detail;
  EXPECT_EQ(Find(report, "mail").status, "warn");
  EXPECT_EQ(Find(report, "media_tools").detail, "Found at /usr/bin/ffmpeg.");

  // A missing marker turns the volume critical; pending migrations fail the database.
  fs::remove(dir_.path() / "volume" / std::string(blobs::kMarkerName));
  // With its newest row gone, the migration table looks one step behind the program, hence the
  // count of 1 in the detail expected below.
  ASSERT_TRUE(pool->Exec("DELETE FROM schema_migrations WHERE version = (SELECT MAX(version) FROM schema_migrations)"));
  // Not fast this time, and a store is set, so the smart check gets past "Not checked in this
  // run." and gives its other answer.
  Report broken = checker_.Run({}, false, false);
  EXPECT_EQ(Find(broken, "storage").status, "fail");
  EXPECT_EQ(Find(broken, "storage").hint,
            "Open Administration → Storage for the plain-language explanation and the next step.");
  EXPECT_EQ(Find(broken, "database").detail, "1 schema update(s) have not been applied.");
  EXPECT_EQ(Find(broken, "smart").detail,
            "Drive self-test data is not read by this server; check the drives with smartctl (package "
            "smartmontools).");
}

}  // namespace
}  // namespace tallowmere::health
