#include "tlsca/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tallowmere::tlsca {
namespace {

Error FileError(std::string_view step, const std::filesystem::path& path, int err = errno) {
  return Error::Msg(fmt::format("tlsca: {} {}: {}", step, path.string(), std::strerror(err)));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Status WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(FileError("write", path));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status SyncFolder(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(FileError("open", dir));
  if (::fsync(fd.get()) != 0) return Fail(FileError("fsync", dir));
  return {};
}

Status WritePart(const std::filesystem::path& part, std::string_view data, mode_t mode) {
  // A leftover of an interrupted write is removed rather than written
  // through: it may be a link to some other file.
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) return Fail(FileError("remove", part));
  Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(FileError("create", part));
  // The umask may have taken bits away.
  if (::fchmod(fd.get(), mode) != 0) return Fail(FileError("chmod", part));
  TRY(WriteAll(fd.get(), data, part));
  if (::fsync(fd.get()) != 0) return Fail(FileError("fsync", part));
  if (::close(fd.release()) != 0) return Fail(FileError("close", part));
  return {};
}

}  // namespace

Result<std::optional<std::string>> ReadIfExists(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 && errno == ENOENT) return std::nullopt;
  if (fd.get() < 0) return Fail(FileError("read", path));
  std::string data;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(FileError("read", path));
    if (n == 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
}

Status ReplaceFile(const std::filesystem::path& dir, std::string_view name, std::string_view data, mode_t mode) {
  const std::filesystem::path target = dir / name;
  const std::filesystem::path part = dir / fmt::format("{}.part", name);
  if (Status written = WritePart(part, data, mode); !written) {
    ::unlink(part.c_str());
    return written;
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    Error error = FileError("rename", part);
    ::unlink(part.c_str());
    return Fail(error);
  }
  return SyncFolder(dir);
}

Status RemoveIfExists(const std::filesystem::path& dir, std::string_view name) {
  const std::filesystem::path path = dir / name;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return Fail(FileError("remove", path));
  }
  return SyncFolder(dir);
}

}  // namespace tallowmere::tlsca
