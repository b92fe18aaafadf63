#include "tlsca/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/fs.h"

namespace tallowmere::tlsca {
namespace {

Error FileError(std::string_view step, const std::filesystem::path& path, int err = errno) {
  return Error::Msg(fmt::format("tlsca: {} {}: {}", step, path.string(), std::strerror(err)));
}

}  // namespace

Result<std::optional<std::string>> ReadIfExists(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
  if (Status written = WritePartFile(part, data, mode); !written) {
    ::unlink(part.c_str());
    return Fail(written.error().Wrap("tlsca"));
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    Error error = FileError("rename", part);
    ::unlink(part.c_str());
    return Fail(error);
  }
  TRY_CTX(SyncFolder(dir), "tlsca");
  return {};
}

Status RemoveIfExists(const std::filesystem::path& dir, std::string_view name) {
  const std::filesystem::path path = dir / name;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return Fail(FileError("remove", path));
  }
  TRY_CTX(SyncFolder(dir), "tlsca");
  return {};
}

}  // namespace tallowmere::tlsca
