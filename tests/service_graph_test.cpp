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
#include "testutil/testutil.h"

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
    ASSERT_EQ(RunCommand(data_, {"storage", "add", "-path", volume_.string(), "-label", "main"}, &out), 0) << out;
    ASSERT_TRUE(out.starts_with("volume added: ")) << out;
  }

  testutil::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  fs::path volume_ = dir_.path() / "volume";
};

TEST_F(ServiceGraphServe, StartWarnsWhileNoVolumeIsThereAndAboutOneThatNeedsAttention) {
  {
    ServerProcess server(data_, {});
    ASSERT_TRUE(server.Start()) << server.Log();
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
  ServerProcess server(data_, {});
  server.AddEnvironment(fmt::format("TALLOWMERE_TEST_JOB_SPEEDUP={}", kSpeedup));
  ASSERT_TRUE(server.Start()) << server.Log();
  auto sped_up = Logged(server.Log(), "job timetable sped up for a test");
  ASSERT_EQ(sped_up.size(), 1u) << server.Log();
  EXPECT_TRUE(Logged(server.Log(), "storage volume needs attention").empty()) << server.Log();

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
  ServerProcess server(data_, {});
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
      {"backup", 600s},           {"health-alerts", 180s},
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
  std::ranges::stable_sort(timetable, {}, &FirstRun::started);
  std::string order;
  for (const FirstRun& run : timetable) order += fmt::format(" {} ({}s)", run.job, run.delay.count());
  EXPECT_TRUE(std::ranges::is_sorted(timetable, {}, &FirstRun::delay)) << "first runs in the order" << order;
}

}  // namespace
}  // namespace tallowmere::testing
