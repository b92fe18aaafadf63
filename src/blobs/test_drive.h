// For tests: drive figures the test owns, so that no answer follows the free
// space of the machine that runs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "blobs/blobs.h"
#include "blobs/disk.h"
#include "kernel/fs.h"

namespace tallowmere::blobs::testing {

inline constexpr int64_t kGiB = int64_t{1} << 30;

// A 100 GiB drive with half of it free, until a test says otherwise.
struct FakeDrive {
  DiskUsage usage{.total = 100 * kGiB, .free = 50 * kGiB, .filesystem = "ext4"};
  std::optional<Error> failure;
  // Told of each group's sync before it runs; a failure it gives takes
  // the sync's place.
  std::function<Status(std::span<const std::filesystem::path> files, std::span<const std::filesystem::path> folders)>
      on_sync_group{};
  // Told of each plain receive's sync before it runs; a failure it gives
  // takes the sync's place.
  std::function<Status(const std::filesystem::path& file, std::span<const std::filesystem::path> folders)>
      on_sync_received{};

  // The drive's figures as the store reads them; `this` must outlive it.
  Result<DiskUsage> Stat(const std::filesystem::path&) const {
    if (failure) return Fail(*failure);
    return usage;
  }
  Environment Env() const {
    return Environment{.disk_stat = [this](const std::filesystem::path& path) { return Stat(path); },
                       .sync_received = [this](int fd, const std::filesystem::path& file,
                                               std::span<const std::filesystem::path> folders) -> Status {
                         if (on_sync_received) TRY(on_sync_received(file, folders));
                         return SyncTogether(fd, file, folders);
                       },
                       .sync_group = [this](std::span<const std::filesystem::path> files,
                                            std::span<const std::filesystem::path> folders) -> Status {
                         if (on_sync_group) TRY(on_sync_group(files, folders));
                         return SyncTogether(files, folders);
                       }};
  }
};

}  // namespace tallowmere::blobs::testing
