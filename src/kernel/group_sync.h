// One sync that makes many threads' writes durable at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "kernel/error.h"

namespace tallowmere {

// The first writer to wait runs the sync for everyone waiting by the time it
// begins; the others wait for its outcome, and whoever comes during it for
// the next. The kernel reports a writeback error to one sync only, so a
// failure fails every writer that had begun by then, also one still writing,
// whose pages that sync may have carried.
class GroupSync {
 public:
  explicit GroupSync(std::function<Status()> sync) : sync_(std::move(sync)) {}

  // Taken before a writer's first write.
  uint64_t Begin();
  // After its last write: its writes are on disk, or the error of a sync
  // since it began.
  Status AwaitDurable(uint64_t begun);
  // Writers inside AwaitDurable now, waiting or syncing.
  uint64_t Waiting();

 private:
  std::function<Status()> sync_;
  std::mutex mu_;
  std::condition_variable done_;
  uint64_t waiting_ = 0;  // numbers the waiters
  uint64_t synced_ = 0;   // every waiter up to it has its outcome
  uint64_t inside_ = 0;
  bool syncing_ = false;
  uint64_t failures_ = 0;
  std::optional<Error> last_failure_;
};

}  // namespace tallowmere
