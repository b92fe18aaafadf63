/*
 * Parks a thread on a futex word that is idle, posted or sleeping. The waiter marks itself
 * sleeping before it enters the kernel, and the poster makes the wake call only when its exchange
 * finds that mark. The release in Post pairs with the acquire in Take, so the waiter sees what the
 * poster wrote beforehand.
 */
#include "http/wakeup.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace tallowmere::http {
namespace {

// The kernel compares a bare 32-bit word, so the atomic may hold nothing besides its value.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

uint32_t* Word(std::atomic<uint32_t>& state) { return reinterpret_cast<uint32_t*>(&state); }

}  // namespace

bool Wakeup::Take() {
  uint32_t posted = kPosted;
  return state_.compare_exchange_strong(posted, kIdle, std::memory_order_acquire);
}

bool Wakeup::WaitFor(std::chrono::nanoseconds limit) {
  // Fixed once, so an early return from the futex does not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Take()) return true;
    uint32_t idle = kIdle;
    // Sleeping, unless a post came in between.
    if (!state_.compare_exchange_strong(idle, kSleeping, std::memory_order_acquire) && idle == kPosted) continue;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
      uint32_t sleeping = kSleeping;
      if (state_.compare_exchange_strong(sleeping, kIdle, std::memory_order_acquire)) return false;
      continue;  // posted meanwhile
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    // 1.5 s left becomes tv_sec 1 and tv_nsec 500000000.
    const timespec wait{.tv_sec = static_cast<time_t>(secs.count()),
                        .tv_nsec = static_cast<long>((left - secs).count())};
    // Returns at a post, at the limit, or at once when no longer sleeping.
    ::syscall(SYS_futex, Word(state_), FUTEX_WAIT_PRIVATE, kSleeping, &wait, nullptr, 0);
  }
}

void Wakeup::Wait() {
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

void Wakeup::Post() {
  if (state_.exchange(kPosted, std::memory_order_release) == kSleeping) {
    ::syscall(SYS_futex, Word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

}  // namespace tallowmere::http
