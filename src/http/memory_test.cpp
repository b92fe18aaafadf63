#include "http/memory.h"

#include <alloca.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace tallowmere::http {
namespace {

const uintptr_t kPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));

size_t ResidentPages(uintptr_t low, uintptr_t high) {
  std::vector<unsigned char> resident((high - low) / kPage);
  if (mincore(reinterpret_cast<void*>(low), high - low, resident.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char page : resident) n += page & 1;
  return n;
}

// Touches `bytes` of machine stack in a frame that has ended when it returns;
// gives the whole pages of what it touched.
[[gnu::noinline]] std::pair<uintptr_t, uintptr_t> TouchStack(size_t bytes) {
  auto* touched = static_cast<volatile char*>(alloca(bytes));
  for (size_t i = 0; i < bytes; i += kPage) touched[i] = 1;
  const auto low = reinterpret_cast<uintptr_t>(touched);
  return {(low + kPage - 1) & ~(kPage - 1), (low + bytes) & ~(kPage - 1)};
}

TEST(ThreadMemory, TheStackBelowTheCallersFrameGoesBack) {
  std::thread([] {
    const auto [low, high] = TouchStack(2 << 20);
    const size_t pages = (high - low) / kPage;
    ASSERT_GT(ResidentPages(low, high), pages * 9 / 10);
    ReturnThreadMemory();
    // Only a margin just below the caller's frame may stay.
    EXPECT_LT(ResidentPages(low, high), pages / 16);
  }).join();
}

}  // namespace
}  // namespace tallowmere::http
