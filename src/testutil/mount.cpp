/*
 * Mounts a tmpfs in the constructor and detaches it at most once, through Unmount or the
 * destructor; a refused mount is recorded as text, not thrown.
 */
#include "testutil/mount.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace tallowmere::testutil {

TmpfsMount::TmpfsMount(std::filesystem::path at, std::string size) : at_(std::move(at)) {
  std::filesystem::create_directories(at_);
  const std::string options = "size=" + size;
  if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    why_ = std::strerror(errno);
  }
}

TmpfsMount::~TmpfsMount() { Unmount(); }

void TmpfsMount::Unmount() {
  // MNT_DETACH works even while files on the mount are still open.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  mounted_ = false;
}

}  // namespace tallowmere::testutil
