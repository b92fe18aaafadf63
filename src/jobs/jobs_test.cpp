/*
 * Checks the job runner against a real migrated database and a captured log. Tests that never call
 * Start use RunNow alone, so their one-hour timetables play no part. Those that do start threads
 * wait for a visible effect with a ten-second limit, then stop the runner and look at counters and
 * rows. Latches and promises, not sleeps, fix the order where two runs must overlap.
 */
#include "jobs/jobs.h"

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "db/migrations.h"
#include "testutil/testutil.h"

namespace tallowmere::jobs {
namespace {

using namespace std::chrono_literals;

// dir_ is declared before pool_, so the pool is destroyed while the directory object still exists.
class RunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    pool_ = db::Open(dir_.path() / "metadata.db").value();
    ASSERT_TRUE(db::MigrateUp(*pool_));
    logger_ = log::New(log_, "debug", "json");
  }

  // Columns are read by position: 0 is the job, 1 the result, 2 the detail. Ordering by id gives
  // the rows as they were inserted.
  std::vector<db::Row> Runs() { return pool_->QueryAll("SELECT job, result, detail FROM job_runs ORDER BY id").value(); }

  testutil::TempDir dir_;
  std::unique_ptr<db::Pool> pool_;
  StringWriter log_;
  log::Logger logger_;
};

TEST_F(RunnerTest, RecordsSuccessAndFailureAndLogsThem) {
  Runner runner(*pool_, logger_);
  runner.Add({"ok-job", 1h, 1h, [](std::stop_token) { return Outcome{"3 removed", std::nullopt}; }});
  runner.Add({"bad-job", 1h, 1h, [](std::stop_token) { return Outcome{"1 of 2", Error::Msg("disk gone")}; }});

  // An empty stop token can never fire.
  EXPECT_EQ(runner.RunNow({}, "ok-job").summary, "3 removed");
  Outcome bad = runner.RunNow({}, "bad-job");
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->Message(), "disk gone");

  auto rows = Runs();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Text(1), "success");
  EXPECT_EQ(rows[0].Text(2), "3 removed");
  EXPECT_EQ(rows[1].Text(1), "failure");
  EXPECT_EQ(rows[1].Text(2), "1 of 2: disk gone");
  // The search text ends at "took": because the time itself varies.
  EXPECT_NE(log_.str().find(R"("msg":"job finished","job":"ok-job","summary":"3 removed","took":)"), std::string::npos);
  EXPECT_NE(log_.str().find(R"("level":"WARN","msg":"job failed","job":"bad-job","err":"disk gone","summary":"1 of 2")"),
            std::string::npos);

  // A failed run leaves the job free to run again at once.
  EXPECT_TRUE(runner.RunNow({}, "bad-job").err);
  EXPECT_EQ(Runs().size(), 3u);
}

TEST_F(RunnerTest, UnknownNameIsAnError) {
  Runner runner(*pool_, logger_);
  Outcome o = runner.RunNow({}, "nope");
  ASSERT_TRUE(o.err);
  EXPECT_TRUE(o.err->Is(ErrNoJob));
  EXPECT_EQ(o.err->Message(), "jobs: no job named \"nope\"");
}

// Holds one run inside the job body while a second is tried, which proves that the name stays
// reserved for the whole run.
TEST_F(RunnerTest, BusyJobIsSkippedWithoutRecordOrLog) {
  Runner runner(*pool_, logger_);
  std::latch started(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  runner.Add({"slow", 1h, 1h, [&](std::stop_token) {
                started.count_down();
                released.wait();
                return Outcome{"done", std::nullopt};
              }});
  std::thread first([&] { runner.RunNow({}, "slow"); });
  // Once the latch opens, the first thread has passed Reserve and is blocked in the job.
  started.wait();
  // Measured while the first run is blocked, so its own closing log line cannot fall between the
  // two readings.
  size_t log_size = log_.str().size();
  EXPECT_EQ(runner.RunNow({}, "slow").summary, kSkippedBusy);
  EXPECT_EQ(log_.str().size(), log_size);
  // Has to come before the join, as the first run waits for it.
  release.set_value();
  first.join();
  EXPECT_EQ(Runs().size(), 1u);
}

TEST_F(RunnerTest, TimetableRunsAfterTheDelayAndEndsOnStop) {
  Runner runner(*pool_, logger_);
  std::atomic<int> runs{0};
  // The delay is 10 ms and the interval 20 ms, so runs are due at about 10, 30 and 50 ms.
  runner.Add({"tick", 20ms, 10ms, [&](std::stop_token) {
                ++runs;
                return Outcome{"ok", std::nullopt};
              }});
  std::stop_source root;
  runner.Start(root.get_token());
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (runs < 3 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_GE(runs.load(), 3);
  root.request_stop();
  // Stop is called here and not left to the destructor: runs is declared after runner and so
  // destroyed first, while the job still refers to it.
  runner.Stop();
  int after_stop = runs;
  // Three intervals long, enough for a surviving timetable to show itself.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(runs.load(), after_stop);
}

// With a delay of an hour, the test ends promptly only if the token wakes the sleeping thread,
// since Stop joins it.
TEST_F(RunnerTest, StopDuringTheFirstDelayMeansNoRun) {
  Runner runner(*pool_, logger_);
  std::atomic<int> runs{0};
  runner.Add({"late", 1h, 1h, [&](std::stop_token) {
                ++runs;
                return Outcome{"ok", std::nullopt};
              }});
  std::stop_source root;
  runner.Start(root.get_token());
  root.request_stop();
  runner.Stop();
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(Runs().empty());
}

TEST_F(RunnerTest, AJobThatThrowsIsRecordedAndLoggedAsAFailureOnBothPaths) {
  Runner runner(*pool_, logger_);
  std::atomic<int> runs{0};
  // No delay, so the timetable runs this one at once; the next job waits an hour and runs only
  // when asked.
  runner.Add({"throws", 1h, 0s, [&](std::stop_token) -> Outcome {
                ++runs;
                throw std::runtime_error("disk gone");
              }});
  // An int is not a std::exception, so this reaches the catch-all and its fixed text.
  runner.Add({"throws-oddly", 1h, 1h, [](std::stop_token) -> Outcome { throw 42; }});
  std::stop_source root;
  runner.Start(root.get_token());
  // The wait looks for the row and not the counter, which goes up before the row is written.
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (Runs().empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  root.request_stop();
  runner.Stop();

  // RunNow still works after Stop, because it obeys only the token passed to it.
  Outcome now = runner.RunNow({}, "throws");
  ASSERT_TRUE(now.err);
  EXPECT_EQ(now.err->Message(), "disk gone");
  EXPECT_TRUE(runner.RunNow({}, "throws-oddly").err);
  auto rows = Runs();
  ASSERT_EQ(rows.size(), 3u);
  // Row 0 comes from the timetable and rows 1 and 2 from the calls above, so both paths give the
  // same text.
  for (const auto& [row, detail] : {std::pair{0, "threw an exception: disk gone"},
                                    std::pair{1, "threw an exception: disk gone"},
                                    std::pair{2, "threw an exception: unknown exception"}}) {
    EXPECT_EQ(rows[row].Text(1), "failure");
    EXPECT_EQ(rows[row].Text(2), detail);
  }
  EXPECT_NE(log_.str().find(R"("msg":"job failed","job":"throws","err":"disk gone","summary":"threw an exception")"),
            std::string::npos)
      << log_.str();
  EXPECT_EQ(runs.load(), 2) << "the timetable's run, then the one started at once";
}

TEST_F(RunnerTest, TheLongestIntervalWaitsInsteadOfWrappingTheClock) {
  Runner runner(*pool_, logger_);
  std::atomic<int> runs{0};
  // 2,562,047 hours: beyond the steady clock's range once the machine has
  // been up for 47 minutes.
  runner.Add({"rare", std::chrono::hours(2'562'047), 0s, [&](std::stop_token) {
                ++runs;
                return Outcome{"ok", std::nullopt};
              }});
  std::stop_source root;
  runner.Start(root.get_token());
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (runs == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  // Gives a wrapped deadline, which would already be past, time to cause a second run.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runs.load(), 1);
  root.request_stop();
  runner.Stop();
}

}  // namespace
}  // namespace tallowmere::jobs
