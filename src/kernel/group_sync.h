// Durability in groups: one run of a sync call (syncfs, fdatasync) serves
// every caller waiting when it begins. The first caller to wait runs it;
// those arriving meanwhile wait for the next run, which one of them starts.
//
//   const uint64_t mark = group.Mark();  // before the writes
//   TRY(Write(...));
//   TRY(group.Await(mark));             // durable, or a run failed since the mark
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "kernel/error.h"

namespace tallowmere {

class GroupSync {
 public:
  explicit GroupSync(std::function<Status()> sync) : sync_(std::move(sync)) {}
  GroupSync(const GroupSync&) = delete;
  GroupSync& operator=(const GroupSync&) = delete;

  // Taken before the writes that a later Await is to cover.
  uint64_t Mark();
  // Returns once a run that began after this call succeeded. Fails with the
  // error of any run that failed since `mark`: a sync reports a lost write
  // once, maybe to a run that began before the caller waited.
  Status Await(uint64_t mark);

 private:
  std::function<Status()> sync_;
  std::mutex mu_;
  std::condition_variable done_;
  uint64_t waiting_ = 0;  // callers of Await so far
  uint64_t synced_ = 0;   // callers covered by a run that succeeded
  bool syncing_ = false;
  uint64_t failures_ = 0;
  std::optional<Error> failure_;  // the last run's that failed
};

}  // namespace tallowmere
