/*
 * A guard waits until its key is absent from the held set, inserts it, and erases it when
 * destroyed.
 */
#include "blobs/locks.h"

namespace tallowmere::blobs {

KeyedLocks::Guard::Guard(KeyedLocks& locks, std::string key) : locks_(locks), key_(std::move(key)) {
  std::unique_lock lock(locks_.mu_);
  locks_.freed_.wait(lock, [&] { return !locks_.held_.contains(key_); });
  locks_.held_.insert(key_);
}

KeyedLocks::Guard::~Guard() {
  {
    std::lock_guard lock(locks_.mu_);
    locks_.held_.erase(key_);
  }
  // Wakes all, as waiters for different keys share one condition.
  locks_.freed_.notify_all();
}

}  // namespace tallowmere::blobs
