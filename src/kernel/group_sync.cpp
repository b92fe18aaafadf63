#include "kernel/group_sync.h"

namespace tallowmere {

uint64_t GroupSync::Mark() {
  std::lock_guard lock(mu_);
  return failures_;
}

Status GroupSync::Await(uint64_t mark) {
  std::unique_lock lock(mu_);
  const uint64_t mine = ++waiting_;
  for (;;) {
    // Checked first: a run that succeeded for us may have found nothing
    // left to report of a write that an earlier run failed.
    if (failures_ != mark) return Fail(*failure_);
    if (synced_ >= mine) return {};
    if (syncing_) {
      done_.wait(lock);
      continue;
    }
    syncing_ = true;
    const uint64_t covered = waiting_;
    lock.unlock();
    Status status = sync_();
    lock.lock();
    syncing_ = false;
    if (status) {
      synced_ = covered;
    } else {
      ++failures_;
      failure_ = status.error();
    }
    done_.notify_all();
  }
}

}  // namespace tallowmere
