// A wake-up from one thread to one waiting thread, straight on the kernel's
// futex. The standard semaphore spins and yields the processor before it
// sleeps, a system call of its own on every park of a handler thread.
// Private to the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tallowmere::http {

class Wakeup {
 public:
  // Until a Post, which it takes; false when `limit` passed first.
  bool WaitFor(std::chrono::nanoseconds limit);
  void Wait();
  // Wakes the waiter, or the next wait; posts do not add up.
  void Post();

 private:
  enum State : uint32_t { kIdle, kPosted, kSleeping };
  bool Take();
  std::atomic<uint32_t> state_{kIdle};
};

}  // namespace tallowmere::http
