// For tests: drive figures the test owns, so that no answer follows the free
// space of the machine that runs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "blobs/blobs.h"
#include "blobs/disk.h"

namespace tallowmere::blobs::testing {

inline constexpr int64_t kGiB = int64_t{1} << 30;

// A 100 GiB drive with half of it free, until a test says otherwise.
struct FakeDrive {
  DiskUsage usage{.total = 100 * kGiB, .free = 50 * kGiB, .filesystem = "ext4"};
  std::optional<Error> failure;

  // The drive's figures as the store reads them; `this` must outlive it.
  Result<DiskUsage> Stat(const std::filesystem::path&) const {
    if (failure) return Fail(*failure);
    return usage;
  }
  Environment Env() const {
    return Environment{.disk_stat = [this](const std::filesystem::path& path) { return Stat(path); }};
  }
};

}  // namespace tallowmere::blobs::testing
