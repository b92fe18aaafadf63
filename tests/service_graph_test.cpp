// The real server's start-up as the service graph shapes it: the storage
// warnings and the periodic jobs' first runs.
#include <signal.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "db/db.h"
#include "server_process.h"
#include "testutil/loopback_server.h"
#include "testutil/testutil.h"
#include "update/update.h"

namespace tallowmere::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The server's log lines with this message.
std::vector<boost::json::object> Logged(const std::string& log, std::string_view msg) {
  std::vector<boost::json::object> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;  // the console hint for the first owner
    if (v.as_object().at("msg").as_string() == msg) lines.push_back(v.as_object());
  }
  return lines;
}

class ServiceGraphServe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testutil::ServerBinary().empty()) << "TALLOWMERE_BINARY is not set";
    std::string out;
    ASSERT_EQ(RunCommand(data_, {"migrate", "up"}, &out), 0) << out;
    fs::create_directories(volume_);
  }

  void AddVolume() {
    std::string out;
    // A small reserve: the volume's health must not follow the free space of the machine's disk.
    ASSERT_EQ(RunCommand(data_, {"storage", "add", "-path", volume_.string(), "-label", "main", "-reserve-mib", "1024"},
                         &out),
              0)
        << out;
    ASSERT_TRUE(out.starts_with("volume added: ")) << out;
  }

  testutil::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  fs::path volume_ = dir_.path() / "volume";
};

TEST_F(ServiceGraphServe, StartWarnsWhileNoVolumeIsThereAndAboutOneThatNeedsAttention) {
  {
    // A fresh update with no volume: "storage" fails, a rollback is asked for.
    testutil::WriteFile(data_ / "updates/just-updated", "0.13.1\n");
    ServerProcess server(data_, {});
    ASSERT_TRUE(server.Start()) << server.Log();
    auto channel = Logged(server.Log(), "update channel off");
    ASSERT_EQ(channel.size(), 1u) << server.Log();
    EXPECT_EQ(channel[0].at("reason"), "update: channel disabled (no public key)");
    auto cloud = Logged(server.Log(), "cloud key for the phone and TV apps");
    ASSERT_EQ(cloud.size(), 1u) << server.Log();
    EXPECT_EQ(cloud[0].at("cloud_key").as_string().size(), 14u);
    EXPECT_EQ(cloud[0].at("directory"), false);
    auto failed = Logged(server.Log(), "post-update check failed");
    ASSERT_EQ(failed.size(), 1u) << server.Log();
    EXPECT_EQ(failed[0].at("check"), "storage");
    EXPECT_EQ(failed[0].at("level"), "ERROR");
    EXPECT_EQ(Logged(server.Log(), "rollback requested; the update helper restores the previous binary").size(), 1u);
    EXPECT_EQ(testutil::ReadFile(data_ / "updates/rollback.request"),
              "post-update health check failed after 0.13.1\n");
    EXPECT_FALSE(fs::exists(data_ / "updates/just-updated"));
    auto warned = Logged(server.Log(), "no storage volume configured; uploads will fail until one is added");
    ASSERT_EQ(warned.size(), 1u) << server.Log();
    EXPECT_EQ(warned[0].at("level"), "WARN");
    EXPECT_EQ(warned[0].at("hint"), "tallowmere storage add -path DIR");
    ASSERT_EQ(server.Stop(SIGTERM, 15s), 0);
  }

  AddVolume();
  fs::remove(volume_ / ".tallowmere-volume");
  ServerProcess server(data_, {});
  ASSERT_TRUE(server.Start()) << server.Log();
  EXPECT_TRUE(Logged(server.Log(), "no storage volume configured; uploads will fail until one is added").empty());
  auto attention = Logged(server.Log(), "storage volume needs attention");
  ASSERT_EQ(attention.size(), 1u) << server.Log();
  EXPECT_EQ(attention[0].at("label"), "main");
  EXPECT_EQ(attention[0].at("state"), "degraded");
  EXPECT_EQ(attention[0].at("health"), "critical");
  EXPECT_EQ(attention[0].at("detail"),
            "volume is not mounted or its marker file is missing; files on it are temporarily unavailable");
}

// The runner is started with the jobs, and the first of them runs on its
// own timetable (sped up for the test): after its half minute, before any
// other job.
TEST_F(ServiceGraphServe, VolumeCheckRunsFirstAndIsRecorded) {
  constexpr int kSpeedup = 10;
  AddVolume();
  testutil::WriteFile(data_ / "updates/just-updated", "0.13.1\n");
  ServerProcess server(data_, {});
  server.AddEnvironment(fmt::format("TALLOWMERE_TEST_JOB_SPEEDUP={}", kSpeedup));
  ASSERT_TRUE(server.Start()) << server.Log();
  auto sped_up = Logged(server.Log(), "job timetable sped up for a test");
  ASSERT_EQ(sped_up.size(), 1u) << server.Log();
  EXPECT_TRUE(Logged(server.Log(), "storage volume needs attention").empty()) << server.Log();
  auto healthy = Logged(server.Log(), "update applied and healthy");
  ASSERT_EQ(healthy.size(), 1u) << server.Log();
  EXPECT_EQ(healthy[0].at("version"), "0.13.1");
  EXPECT_FALSE(fs::exists(data_ / "updates/rollback.request"));

  auto db = db::Open(data_ / "metadata.db").value();
  std::optional<db::Row> first;
  for (auto give_up = std::chrono::steady_clock::now() + 120s; !first && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(500ms);
    auto row = db->QueryRow("SELECT job, started_at, result, detail FROM job_runs ORDER BY id LIMIT 1");
    if (row) first = *row;
  }
  ASSERT_TRUE(first) << "no job ran within two minutes\n" << server.Log();
  EXPECT_EQ(first->Text(0), "volume-health");
  EXPECT_EQ(first->Text(2), "success");
  EXPECT_EQ(first->Text(3), "1 volume(s), 0 need attention");
  const db::Instant started = db::ParseTime(first->Text(1));
  const db::Instant runner_start = db::ParseTime(std::string(sped_up[0].at("time").as_string()));
  EXPECT_GE(started, runner_start + std::chrono::nanoseconds(30s) / kSpeedup) << "runs after its first-run delay";

  auto finished = Logged(server.Log(), "job finished");
  ASSERT_FALSE(finished.empty()) << server.Log();
  EXPECT_EQ(finished[0].at("job"), "volume-health");
  EXPECT_EQ(finished[0].at("summary"), "1 volume(s), 0 need attention");
}

// Every maintenance job is registered under its name and first runs on its
// own timetable, sped up for the test: none before its delay, and in the
// order of their delays (the table's exact figures are a unit test's).
TEST_F(ServiceGraphServe, EveryMaintenanceJobFirstRunsAfterItsDelay) {
  constexpr int kSpeedup = 20;  // the backup's ten minutes in 30 s
  AddVolume();
  // A release channel on loopback, so that the update check runs too.
  SKIP_WITHOUT("python3");
  testutil::TempDir site;
  testutil::LoopbackServer releases;
  const update::KeyPair key = update::Keygen().value();
  const std::string manifest = R"({"version":"0.13.1","channel":"stable","published":"2026-12-01","assets":{}})";
  testutil::WriteFile(site / "manifest.json", manifest);
  testutil::WriteFile(site / "manifest.json.sig", update::Sign(key.private_key, manifest).value());
  ASSERT_TRUE(releases.ServeFolder(site.path())) << releases.Log();
  const fs::path config = dir_.path() / "config.toml";
  testutil::WriteFile(config, fmt::format("[updates]\nmanifest_url = \"{}/manifest.json\"\npublic_key = \"{}\"\n",
                                          releases.URL(), key.public_key));
  ServerProcess server(data_, {"-config", config.string()});
  server.AddEnvironment(fmt::format("TALLOWMERE_TEST_JOB_SPEEDUP={}", kSpeedup));
  ASSERT_TRUE(server.Start()) << server.Log();
  // Logged just before the runner starts, so no delay counts from earlier.
  auto sped_up = Logged(server.Log(), "job timetable sped up for a test");
  ASSERT_EQ(sped_up.size(), 1u) << server.Log();
  EXPECT_EQ(sped_up[0].at("speedup"), kSpeedup);
  const db::Instant runner_start = db::ParseTime(std::string(sped_up[0].at("time").as_string()));

  struct FirstRun {
    std::string job;
    std::chrono::seconds delay;
    db::Instant started{};
  };
  std::vector<FirstRun> timetable = {
      {"volume-health", 30s},    {"temp-cleanup", 60s},     {"trash-retention", 120s}, {"integrity-scrub", 300s},
      {"encrypt-existing", 120s}, {"malware-scan", 90s},     {"version-prune", 420s},
      {"backup", 600s},           {"health-alerts", 180s},   {"update-check", 240s},    {"app-directory", 45s},
  };
  auto db = db::Open(data_ / "metadata.db").value();
  auto first_run = [&](const std::string& job) -> std::optional<db::Row> {
    auto row = db->QueryRow("SELECT started_at, result FROM job_runs WHERE job = ? ORDER BY id LIMIT 1", job);
    if (!row) return std::nullopt;
    return *row;
  };
  // Gives up only on a hang: the backup is due after 30 s.
  for (auto give_up = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < give_up;) {
    if (first_run("backup")) break;
    std::this_thread::sleep_for(500ms);
  }
  for (FirstRun& expected : timetable) {
    std::optional<db::Row> run = first_run(expected.job);
    ASSERT_TRUE(run) << expected.job << " never ran\n" << server.Log();
    expected.started = db::ParseTime(run->Text(0));
    EXPECT_GE(expected.started, runner_start + std::chrono::nanoseconds(expected.delay) / kSpeedup) << expected.job;
    EXPECT_EQ(run->Text(1), "success") << expected.job;
  }
  auto checked = db->QueryRow("SELECT detail FROM job_runs WHERE job = 'update-check' ORDER BY id LIMIT 1");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->Text(0), "already up to date");
  std::ranges::stable_sort(timetable, {}, &FirstRun::started);
  std::string order;
  for (const FirstRun& run : timetable) order += fmt::format(" {} ({}s)", run.job, run.delay.count());
  EXPECT_TRUE(std::ranges::is_sorted(timetable, {}, &FirstRun::delay)) << "first runs in the order" << order;
}

}  // namespace
}  // namespace tallowmere::testing
