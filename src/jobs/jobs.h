// Named periodic jobs: each runs in its own thread on a fixed timetable,
// never twice at once, and every run is recorded in job_runs and logged.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/db.h"
#include "kernel/error.h"
#include "log/log.h"

namespace tallowmere::jobs {

inline const ErrorKind ErrNoJob{"jobs: no job named"};

inline constexpr std::string_view kSkippedBusy = "skipped: already running";

// What one run gives: a one-line result text and, on failure, the error.
struct Outcome {
  std::string summary;
  std::optional<Error> err;
};

struct Job {
  std::string name;  // hyphenated lower-case words, "volume-health"
  std::chrono::nanoseconds interval;
  std::chrono::nanoseconds initial_delay;
  std::function<Outcome(std::stop_token)> run;
};

class Runner {
 public:
  Runner(db::Pool& db, log::Logger logger) : db_(db), logger_(std::move(logger)) {}
  ~Runner() { Stop(); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Only before Start.
  void Add(Job job) { jobs_.push_back(std::move(job)); }
  std::vector<std::string> Names() const;

  // One thread per job, in registration order; returns at once. The threads
  // end when `stop` fires or Stop is called.
  void Start(std::stop_token stop);
  // Ends the timetables and waits for their threads, so that nothing uses
  // the database after the caller closes it.
  void Stop();

  // Runs the job now on the caller's thread. A job that is running already
  // gives kSkippedBusy and is neither recorded nor logged.
  Outcome RunNow(std::stop_token stop, std::string_view name);
  // Starts the job now on a thread of its own, which Stop (or the token
  // given to Start) cancels and waits for; false when it is running
  // already, ErrNoJob when there is none of that name.
  Result<bool> Launch(std::string_view name);
  // Whether a run of the job goes on now.
  bool Running(std::string_view name);

 private:
  void Loop(std::stop_token stop, const Job& job);
  const Job* Find(std::string_view name) const;
  // Marks the job busy; false when it was already.
  bool Reserve(const Job& job);
  // Runs a reserved job, records and logs it, and frees it.
  Outcome RunReserved(std::stop_token stop, const Job& job);

  db::Pool& db_;
  log::Logger logger_;
  std::vector<Job> jobs_;
  std::mutex mu_;
  std::set<std::string, std::less<>> busy_;
  std::vector<std::jthread> threads_;
  struct Launched {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::stop_source root_{};
  std::optional<std::stop_callback<std::function<void()>>> on_root_{};
  std::vector<Launched> launched_;  // behind mu_
};

// Writes one job_runs row; a failure to write is ignored.
void RecordJobRun(db::Querier& db, std::string_view job, db::Instant started, const Outcome& outcome);

}  // namespace tallowmere::jobs
