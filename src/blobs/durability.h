// How received content reaches the disk: one syncfs for all the uploads
// waiting on a file system where that is known to write and flush
// everything, each file's and folder's own fsync elsewhere. Internal to the
// blobs component.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "kernel/error.h"
#include "kernel/fs.h"
#include "kernel/group_sync.h"

namespace tallowmere::blobs {

// ext4, xfs and btrfs; not FUSE, vfat, exfat, network file systems or an
// unknown type.
bool TakesGroupSync(std::string_view filesystem);

// syncfs on `fd`, then its own fsync: without a journal, ext4 flushes the
// drive's cache before it writes the inode and folder blocks out.
Status SyncFilesystem(int fd);

// One GroupSync per file system, each on a descriptor held open, so that a
// syncfs reports every write error since the previous one.
class FilesystemSyncs {
 public:
  explicit FilesystemSyncs(std::function<Status(int)> sync) : sync_(std::move(sync)) {}

  // The group of the file system that holds `fd`, whose descriptor opens
  // `folder` (on that file system) the first time; nullptr when either
  // cannot be looked at.
  GroupSync* Of(int fd, const std::filesystem::path& folder);

 private:
  struct Held {
    Held(UniqueFd opened, const std::function<Status(int)>& sync)
        : fd(std::move(opened)), group([this, &sync] { return sync(fd.get()); }) {}
    UniqueFd fd;
    GroupSync group;
  };

  std::function<Status(int)> sync_;
  std::mutex mu_;
  std::map<dev_t, std::unique_ptr<Held>> by_device_;
};

}  // namespace tallowmere::blobs
