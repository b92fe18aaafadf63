/*
 * Runs registered jobs on timetables, on request in the caller's thread, or launched on threads of
 * their own. All three ways reserve the job's name in busy_ under mu_ and then go through
 * RunReserved, which runs, records, logs and frees it. Timetable threads listen to the token given
 * to Start and to their own; launched runs listen to root_, which that token also fires, and to
 * their own. The threads keep references into jobs_, so the list must not change once they exist.
 */
#include "jobs/jobs.h"

#include <condition_variable>
#include <exception>
#include <fmt/format.h>

#include "kernel/text.h"

namespace tallowmere::jobs {
namespace {

using Clock = std::chrono::steady_clock;

// Sleeps until `when`; false when `stop` fired first.
bool SleepUntil(std::stop_token stop, Clock::time_point when) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv and the predicate stays false, so only the deadline or the token ends the
  // wait. The second test tells the two apart, and also catches a stop when the deadline has
  // already passed.
  return !cv.wait_until(lock, stop, when, [] { return false; }) && !stop.stop_requested();
}

// `t` plus `by`, held at the end of the clock's range: an interval of
// centuries would otherwise wrap round and fall due at once.
Clock::time_point Later(Clock::time_point t, std::chrono::nanoseconds by) {
  const auto room = Clock::time_point::max() - t;
  // Compares with the room left before adding, so the sum is never formed when it would overflow.
  // With 10 ns of room, adding 20 ns gives the maximum.
  if (by >= std::chrono::duration_cast<std::chrono::nanoseconds>(room)) return Clock::time_point::max();
  return t + std::chrono::duration_cast<Clock::duration>(by);
}

// The run's outcome; a job that throws has failed with the exception's text.
Outcome RunGuarded(const Job& job, std::stop_token stop) {
  constexpr std::string_view kThrew = "threw an exception";
  try {
    return job.run(stop);
  } catch (const std::exception& e) {
    // Caught here because an exception leaving a thread's function would terminate the process.
    return {std::string(kThrew), Error::Msg(e.what())};
  } catch (...) {
    return {std::string(kThrew), Error::Msg("unknown exception")};
  }
}

}  // namespace

std::vector<std::string> Runner::Names() const {
  std::vector<std::string> names;
  for (const auto& job : jobs_) names.push_back(job.name);
  return names;
}

void Runner::Start(std::stop_token stop) {
  // Launched runs end with the root token too.
  on_root_.emplace(stop, [this] { root_.request_stop(); });
  for (const auto& job : jobs_) {
    threads_.emplace_back([this, &job, stop](std::stop_token own) {
      // Either the root token or Stop ends the loop.
      std::stop_source either;
      std::stop_callback on_root(stop, [&] { either.request_stop(); });
      std::stop_callback on_own(own, [&] { either.request_stop(); });
      Loop(either.get_token(), job);
    });
  }
}

void Runner::Stop() {
  root_.request_stop();
  std::vector<Launched> launched;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined outside it: a run that is ending needs mu_ to free its
    // name, and joining with the lock held would deadlock.
    launched.swap(launched_);
  }
  launched.clear();  // jthread joins
  // All are told to stop before the first join, so they wind down together. A second call, as from
  // the destructor, finds both lists empty.
  for (auto& t : threads_) t.request_stop();
  threads_.clear();
}

// The interval must be above zero, since catching up moves the tick on by one interval at a time
// until it passes the present.
void Runner::Loop(std::stop_token stop, const Job& job) {
  if (!SleepUntil(stop, Later(Clock::now(), job.initial_delay))) return;
  RunNow(stop, job.name);
  // Like a ticker started after the first run: its period is fixed, and of
  // the ticks that fall due during a long run one is kept and the rest dropped.
  Clock::time_point tick = Later(Clock::now(), job.interval);
  bool tick_pending = false;
  for (;;) {
    if (!tick_pending) {
      if (!SleepUntil(stop, tick)) return;
      tick = Later(tick, job.interval);
    }
    RunNow(stop, job.name);
    Clock::time_point now = Clock::now();
    // With an interval of 10, a run from 10 to 35 misses the ticks at 20 and 30: one run follows
    // at once, and the next tick is 40.
    tick_pending = tick <= now;
    while (tick <= now) tick = Later(tick, job.interval);
    // A pending tick bypasses SleepUntil, so a stop has to be noticed here.
    if (stop.stop_requested()) return;
  }
}

const Job* Runner::Find(std::string_view name) const {
  // The result points into jobs_ and holds only while no job is added.
  const Job* found = nullptr;
  for (const auto& job : jobs_) {
    if (job.name == name) found = &job;  // the last registered wins
  }
  return found;
}

Outcome Runner::RunNow(std::stop_token stop, std::string_view name) {
  const Job* job = Find(name);
  if (!job) return {"", Error(ErrNoJob, fmt::format("jobs: no job named {}", Quote(name)))};
  if (!Reserve(*job)) return {std::string(kSkippedBusy), std::nullopt};
  return RunReserved(std::move(stop), *job);
}

Result<bool> Runner::Launch(std::string_view name) {
  const Job* job = Find(name);
  if (!job) return Fail(Error(ErrNoJob, fmt::format("jobs: no job named {}", Quote(name))));
  // Reserved before mu_ is taken below, as Reserve locks it too.
  if (!Reserve(*job)) return false;
  std::lock_guard lock(mu_);
  // Joining under the lock works here because done is set only after the run's last use of mu_.
  std::erase_if(launched_, [](const Launched& run) { return run.done->load(); });  // joins them
  auto done = std::make_shared<std::atomic<bool>>(false);
  launched_.push_back({done, std::jthread([this, job, done, root = root_.get_token()](std::stop_token own) {
                         std::stop_source either;
                         std::stop_callback on_root(root, [&] { either.request_stop(); });
                         std::stop_callback on_own(own, [&] { either.request_stop(); });
                         RunReserved(either.get_token(), *job);
                         // Must come last, since Launch may join this thread with mu_ held as soon
                         // as it reads true.
                         done->store(true);
                       })});
  return true;
}

bool Runner::Running(std::string_view name) {
  std::lock_guard lock(mu_);
  return busy_.contains(name);
}

bool Runner::Reserve(const Job& job) {
  std::lock_guard lock(mu_);
  return busy_.insert(job.name).second;
}

Outcome Runner::RunReserved(std::stop_token stop, const Job& job_ref) {
  const Job* job = &job_ref;
  // Frees the name on every way out, and only after the run has been recorded and logged.
  struct ClearBusy {
    Runner* runner;
    const std::string& name;
    ~ClearBusy() {
      std::lock_guard lock(runner->mu_);
      runner->busy_.erase(name);
    }
  } clear{this, job->name};

  db::Instant started = std::chrono::system_clock::now();
  // The steady clock measures the duration, so a change of the system time does not distort it.
  Clock::time_point began = Clock::now();
  Outcome outcome = RunGuarded(*job, stop);
  RecordJobRun(db_, job->name, started, outcome);
  if (outcome.err) {
    logger_.Warn("job failed", {{"job", job->name}, {"err", *outcome.err}, {"summary", outcome.summary}});
  } else {
    auto took = std::chrono::round<std::chrono::milliseconds>(Clock::now() - began);
    logger_.Info("job finished", {{"job", job->name}, {"summary", outcome.summary}, {"took", took}});
  }
  return outcome;
}

// The finish time is taken as the row is written, just after the run.
void RecordJobRun(db::Querier& db, std::string_view job, db::Instant started, const Outcome& outcome) {
  std::string result = outcome.err ? "failure" : "success";
  std::string detail = outcome.err ? outcome.summary + ": " + outcome.err->Message() : outcome.summary;
  (void)db.Exec("INSERT INTO job_runs (job, started_at, finished_at, result, detail) VALUES (?, ?, ?, ?, ?)", job,
                started, db::Now(), result, detail);
}

}  // namespace tallowmere::jobs
