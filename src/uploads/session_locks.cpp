/*
 * Each hold blocks in its constructor until its name is free for the kind asked, and gives the
 * name back in its destructor, with one mutex and one condition variable serving all names.
 */
#include "uploads/session_locks.h"

namespace tallowmere::uploads {

SessionLocks::Hold::Hold(SessionLocks& locks, std::string id, bool exclusive)
    : locks_(locks), id_(std::move(id)), exclusive_(exclusive) {
  std::unique_lock lock(locks_.mu_);
  State& state = locks_.states_[id_];
  // Counted before the wait, so the entry that state refers to cannot be erased meanwhile.
  ++state.users;
  if (exclusive_) {
    ++state.waiting_exclusive;
    locks_.changed_.wait(lock, [&] { return !state.exclusive && state.shared == 0; });
    --state.waiting_exclusive;
    state.exclusive = true;
  } else {
    locks_.changed_.wait(lock, [&] { return !state.exclusive && state.waiting_exclusive == 0; });
    ++state.shared;
  }
}

SessionLocks::Hold::~Hold() {
  {
    std::lock_guard lock(locks_.mu_);
    auto it = locks_.states_.find(id_);
    State& state = it->second;
    if (exclusive_) {
      state.exclusive = false;
    } else {
      --state.shared;
    }
    if (--state.users == 0) locks_.states_.erase(it);
  }
  locks_.changed_.notify_all();
}

}  // namespace tallowmere::uploads
