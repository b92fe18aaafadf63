/*
 * Picks the file systems that one syncfs can serve, and hands out one shared GroupSync per device
 * number, opened on first use.
 */
#include "blobs/durability.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tallowmere::blobs {

bool TakesGroupSync(std::string_view filesystem) {
  return filesystem == "ext4" || filesystem == "xfs" || filesystem == "btrfs";
}

Status SyncFilesystem(int fd) {
  if (::syncfs(fd) != 0) return Fail(WithErrno(Error::Msg(fmt::format("syncfs: {}", std::strerror(errno))), errno));
  if (::fsync(fd) != 0) return Fail(WithErrno(Error::Msg(fmt::format("fsync: {}", std::strerror(errno))), errno));
  return {};
}

GroupSync* FilesystemSyncs::Of(int fd, const std::filesystem::path& folder) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  std::lock_guard lock(mu_);
  if (auto found = by_device_.find(st.st_dev); found != by_device_.end()) return &found->second->group;
  UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat held {};
  // If the folder lay on another device, the group would sync the wrong file system.
  if (opened.get() < 0 || ::fstat(opened.get(), &held) != 0 || held.st_dev != st.st_dev) return nullptr;
  auto& entry = by_device_[st.st_dev];
  // Held stays at one heap address, so returned pointers and its lambda's captured this survive
  // later insertions.
  entry = std::make_unique<Held>(std::move(opened), sync_);
  return &entry->group;
}

}  // namespace tallowmere::blobs
