// Files and folders made safely: private folders, and files that reach the
// disk whole under a ".part" name before their caller moves them into place.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/error.h"

namespace tallowmere {

// The messages read "<step> <path>: <reason>", the step being "remove",
// "create", "chmod", "open", "write", "fsync" or "close".
inline const ErrorKind ErrCreateFile{"create file"};  // the file could not be made
inline const ErrorKind ErrWriteFile{"write file"};    // its data did not reach the disk
// The drive or the account's disk quota is full (ENOSPC, EDQUOT); such an
// error is also of the kind of the step that failed.
inline const ErrorKind ErrNoSpace{"no space left on the drive"};
// The drive takes no writes (EROFS): mounted read-only, or made so after
// an error.
inline const ErrorKind ErrReadOnlyDrive{"the drive is read-only"};

// `error` as it is, or also of kind ErrNoSpace or ErrReadOnlyDrive when
// `err` says the drive is full or read-only.
Error WithErrno(Error error, int err);

// Owns a file descriptor and closes it; -1 holds none.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}

  int get() const { return fd_; }
  // Gives the descriptor up, so that its close can be checked.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Creates `dir` and its missing parents with mode 0700. Fails with
// "mkdir <path>: <reason>", "Not a directory" when a file is in the way.
Status MakeFolders(const std::filesystem::path& dir);

// Writes all of `data`, through short and interrupted writes. `path` only
// names the file in the error.
Status WriteAll(int fd, std::string_view data, const std::filesystem::path& path = {});

// Forces a folder's entries (a new or renamed file) to disk.
Status SyncFolder(const std::filesystem::path& dir);

// Forces the open file `fd` and the entries of `folders` to disk at once:
// their waits for the drive overlap, where one after another each would
// wait in turn. Fails as SyncFolder, or with "fsync <file>: <reason>", the
// first failure in the order given; every sync has ended by then.
Status SyncTogether(int fd, const std::filesystem::path& file, std::span<const std::filesystem::path> folders);
// The same for files named by their paths, which fail as SyncFolder's
// folders do; at most 32 are open at a time.
Status SyncTogether(std::span<const std::filesystem::path> files, std::span<const std::filesystem::path> folders);

// Writes `data` to a new file `part` with exactly `mode` (whatever the
// umask) and forces it to disk. A leftover of an interrupted write is
// removed first, never written through: it may be a link to another file.
Status WritePartFile(const std::filesystem::path& part, std::string_view data, mode_t mode);

// "<target>.<16 random hex digits>.part": a temporary name of its own for
// each writer of the same target.
std::filesystem::path UniquePartPath(const std::filesystem::path& target);

// Writes `data` like WritePartFile under a fresh UniquePartPath of `target`
// and gives that path; a failure leaves no file.
Result<std::filesystem::path> WriteUniquePartFile(const std::filesystem::path& target, std::string_view data,
                                                  mode_t mode);

// Writes "<name>.part" in `dir` with exactly `mode`, forces it to disk,
// renames it over `name` and forces the folder, so that a crash leaves the
// old file or the new one, never a mix. Fails with "rename <path>: <reason>"
// or a WritePartFile error.
Status ReplaceFile(const std::filesystem::path& dir, std::string_view name, std::string_view data, mode_t mode);

// The whole file, or nothing when it does not exist; fails with
// "read <path>: <reason>".
Result<std::optional<std::string>> ReadFileIfExists(const std::filesystem::path& path);

}  // namespace tallowmere
