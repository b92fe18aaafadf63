#include "blobs/layout.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ids/encoding.h"
#include "ids/ids.h"
#include "kernel/fs.h"

namespace tallowmere::blobs {

std::filesystem::path BlobPath(const std::filesystem::path& root, std::string_view sha256) {
  return root / "blobs" / std::string(sha256.substr(0, 2)) / std::string(sha256.substr(2, 2)) / std::string(sha256);
}

std::string RandomName(std::string_view prefix) { return std::string(prefix) + ids::HexLower(ids::RandomBytes(12)); }

void StartWriteback(int fd, int64_t offset, int64_t length) {
  (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

Status SyncFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Msg(fmt::format("open {}: {}", path.string(), std::strerror(errno))));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(WithErrno(Error::Msg(fmt::format("fsync {}: {}", path.string(), std::strerror(err))), err));
  return {};
}

Status ProbeWritable(const std::filesystem::path& dir, int& errno_out) {
  auto probe = dir / RandomName(".probe-");
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    errno_out = errno;
    return Fail(Error::Msg(fmt::format("open {}: {}", probe.string(), std::strerror(errno_out))));
  }
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) {
    errno_out = errno;
    return Fail(Error::Msg(fmt::format("remove {}: {}", probe.string(), std::strerror(errno_out))));
  }
  return {};
}

}  // namespace tallowmere::blobs
