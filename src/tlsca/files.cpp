/*
 * Wraps the kernel's file helpers with "tlsca" as error context and adds a removal for which a
 * file already gone is success.
 */
#include "tlsca/files.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/fs.h"

namespace tallowmere::tlsca {

Result<std::optional<std::string>> ReadIfExists(const std::filesystem::path& path) {
  return TRY_CTX(ReadFileIfExists(path), "tlsca");
}

Status ReplaceFile(const std::filesystem::path& dir, std::string_view name, std::string_view data, mode_t mode) {
  TRY_CTX(tallowmere::ReplaceFile(dir, name, data, mode), "tlsca");
  return {};
}

Status RemoveIfExists(const std::filesystem::path& dir, std::string_view name) {
  const std::filesystem::path path = dir / name;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::Msg(fmt::format("tlsca: remove {}: {}", path.string(), std::strerror(errno))));
  }
  // The unlink changes only the folder's entry, so until the folder is flushed a crash could bring
  // the file back.
  TRY_CTX(SyncFolder(dir), "tlsca");
  return {};
}

}  // namespace tallowmere::tlsca
