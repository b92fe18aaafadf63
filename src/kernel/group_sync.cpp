/*
 * Shares one sync among many threads, using waiter numbers and a failure count kept under `mu_`.
 */
#include "kernel/group_sync.h"

namespace tallowmere {

uint64_t GroupSync::Begin() {
  std::lock_guard lock(mu_);
  return failures_;
}

Status GroupSync::AwaitDurable(uint64_t begun) {
  std::unique_lock lock(mu_);
  const uint64_t mine = ++waiting_;
  ++inside_;
  while (synced_ < mine) {
    if (syncing_) {
      done_.wait(lock);
      continue;
    }
    syncing_ = true;
    // Read before unlocking: a writer arriving during the sync gets a higher number and waits for
    // the next.
    const uint64_t covered = waiting_;
    lock.unlock();
    Status status = sync_();
    lock.lock();
    syncing_ = false;
    synced_ = covered;
    if (!status) {
      ++failures_;
      last_failure_ = status.error();
    }
    done_.notify_all();
  }
  --inside_;
  // A writer begun at count 0 fails once it is 1, even if its own sync passed.
  if (failures_ != begun) return Fail(*last_failure_);
  return {};
}

uint64_t GroupSync::Waiting() {
  std::lock_guard lock(mu_);
  return inside_;
}

}  // namespace tallowmere
