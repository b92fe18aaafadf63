#include "http/memory.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

#ifdef TALLOWMERE_MIMALLOC
#include <mimalloc.h>
#endif

namespace tallowmere::http {
namespace {

// Room left below this frame for the calls still to come (madvise's own
// frame, a signal), however deep.
constexpr uintptr_t kStackMargin = 64 * 1024;

[[gnu::noinline]] void ReleaseStackBelow() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &base, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!known) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t low = (reinterpret_cast<uintptr_t>(base) + page - 1) & ~(page - 1);
  const uintptr_t high_end = reinterpret_cast<uintptr_t>(base) + size;
  // The machine stack's frame, not a sanitizer's stand-in frame on the heap.
  const uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (frame <= low + kStackMargin || frame > high_end) return;
  const uintptr_t high = (frame - kStackMargin) & ~(page - 1);
  (void)madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

#ifdef TALLOWMERE_MIMALLOC
// Freed pages are kept this long for reuse: given back at once, each cost
// a system call and a TLB shoot-down, and the 32-connection folder page
// collapsed to a third of one client's rate.
constexpr long kFreedPagesKeptMs = 1000;

// A collection decommits only what was freed a delay ago, and a parked
// thread never comes back to finish the rest; so while any thread collects
// freed pages go back at once.
std::mutex collecting_mu;
int collecting = 0;

void CollectAtOnce() {
  {
    std::lock_guard lock(collecting_mu);
    if (collecting++ == 0) mi_option_set(mi_option_decommit_delay, 0);
  }
  mi_collect(true);
  std::lock_guard lock(collecting_mu);
  if (--collecting == 0) mi_option_set(mi_option_decommit_delay, kFreedPagesKeptMs);
}
#endif

}  // namespace

void TuneAllocator() {
#ifdef TALLOWMERE_MIMALLOC
  static std::once_flag once;
  std::call_once(once, [] {
    mi_option_set(mi_option_decommit_delay, kFreedPagesKeptMs);
    mi_option_set(mi_option_segment_decommit_delay, 2 * kFreedPagesKeptMs);
    // What an ended handler thread leaves goes back too.
    mi_option_enable(mi_option_abandoned_page_decommit);
  });
#endif
}

void ReturnThreadMemory() {
#ifdef TALLOWMERE_MIMALLOC
  // The sanitizers' allocator keeps its own counsel.
  CollectAtOnce();
#endif
  ReleaseStackBelow();
}

}  // namespace tallowmere::http
