/*
 * Wraps the POSIX calls that create, write and sync files, turning errno into errors that name the
 * failed step. ReplaceFile runs WritePartFile, which syncs the part, then rename, then SyncFolder;
 * this order lets the change survive a crash. Both forms of SyncTogether queue their syncs with
 * the C library as QueuedSync objects, then wait for all those queued before they return, even
 * when one fails.
 */
#include "kernel/fs.h"

#include <aio.h>
#include <fcntl.h>
#include <sys/random.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace tallowmere {
namespace {

// The default `err` is read as the call is made, before the formatting in here can change errno.
// Call it straight after the failed step, or pass the code.
Error StepError(const ErrorKind& kind, std::string_view step, const std::filesystem::path& path, int err = errno) {
  return WithErrno(Error(kind, fmt::format("{} {}: {}", step, path.string(), std::strerror(err))), err);
}

}  // namespace

Error WithErrno(Error error, int err) {
  const ErrorKind* kind = err == ENOSPC || err == EDQUOT ? &ErrNoSpace : err == EROFS ? &ErrReadOnlyDrive : nullptr;
  if (!kind) return error;
  std::string message = error.Message();
  return Error::Wrapped(std::move(message), Error::Join({std::move(error), Error(*kind)}));
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Tries mkdir on every prefix in turn, for /a/b on /, /a and /a/b, and goes on where a folder
// already stands. Trying before looking lets two callers create the same path at once.
Status MakeFolders(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int err = errno;
    std::error_code ec;
    if (err == EEXIST && std::filesystem::is_directory(current, ec)) continue;
    // What exists is no folder, so "File exists" would mislead the reader.
    if (err == EEXIST) err = ENOTDIR;
    return Fail(Error::Msg(fmt::format("mkdir {}: {}", current.string(), std::strerror(err))));
  }
  return {};
}

Status WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (path.empty()) return Fail(WithErrno(Error(ErrWriteFile, fmt::format("write: {}", std::strerror(errno))), errno));
      return Fail(StepError(ErrWriteFile, "write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status SyncFolder(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(StepError(ErrWriteFile, "open", dir));
  if (::fsync(fd.get()) != 0) return Fail(StepError(ErrWriteFile, "fsync", dir));
  return {};
}

namespace {

// One file's or folder's fsync, queued to the C library's I/O threads; run
// here when none takes it.
class QueuedSync {
 public:
  // A failed open is kept in `error_` until Wait, so failures are reported in the order of the
  // paths. O_NOFOLLOW refuses a file path ending in a symbolic link.
  QueuedSync(const std::filesystem::path& path, bool folder)
      : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : O_NOFOLLOW))) {
    if (fd_.get() < 0) {
      error_ = StepError(ErrWriteFile, "open", path);
      return;
    }
    request_.aio_fildes = fd_.get();
    request_.aio_sigevent.sigev_notify = SIGEV_NONE;
    queued_ = ::aio_fsync(O_SYNC, &request_) == 0;
  }
  // The C library uses `request_` at its address until the sync ends, so the object must stay
  // where it was built.
  QueuedSync(const QueuedSync&) = delete;
  QueuedSync& operator=(const QueuedSync&) = delete;
  // A request still running must end before `request_` and `fd_` are destroyed, also when the
  // caller leaves early.
  ~QueuedSync() { (void)Wait(); }

  // Once; a second call gives the first one's outcome.
  Status Wait() {
    if (!waited_) {
      waited_ = true;
      if (queued_) {
        const aiocb* const waiting[] = {&request_};
        int err = 0;
        while ((err = ::aio_error(&request_)) == EINPROGRESS) ::aio_suspend(waiting, 1, nullptr);
        // aio_error returns the code instead of setting errno, hence the explicit `err`.
        if (::aio_return(&request_) != 0) error_ = StepError(ErrWriteFile, "fsync", path_, err);
      } else if (!error_ && ::fsync(fd_.get()) != 0) {
        error_ = StepError(ErrWriteFile, "fsync", path_);
      }
    }
    if (error_) return Fail(*error_);
    return {};
  }

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  aiocb request_{};
  bool queued_ = false;
  bool waited_ = false;
  std::optional<Error> error_;
};

using QueuedSyncs = std::vector<std::unique_ptr<QueuedSync>>;

void Queue(QueuedSyncs& syncs, std::span<const std::filesystem::path> paths, bool folders) {
  for (const auto& path : paths) syncs.push_back(std::make_unique<QueuedSync>(path, folders));
}

// Waits for every sync; `outcome` unless it succeeded, else the first failure.
Status WaitAll(QueuedSyncs& syncs, Status outcome) {
  for (auto& sync : syncs) {
    Status synced = sync->Wait();
    if (outcome && !synced) outcome = std::move(synced);
  }
  return outcome;
}

}  // namespace

Status SyncTogether(int fd, const std::filesystem::path& file, std::span<const std::filesystem::path> folders) {
  QueuedSyncs syncs;
  Queue(syncs, folders, true);
  // Runs while the queued folder syncs may be under way. Its outcome enters WaitAll first, so a
  // failed file hides a failed folder.
  Status own = ::fsync(fd) == 0 ? Status{} : Status(Fail(StepError(ErrWriteFile, "fsync", file)));
  return WaitAll(syncs, std::move(own));
}

Status SyncTogether(std::span<const std::filesystem::path> files, std::span<const std::filesystem::path> folders) {
  // A window of descriptors at a time: a batch of hundreds must not take the
  // connections' share of the process's open files.
  constexpr size_t kAtOnce = 32;
  for (bool of_folders : {false, true}) {
    std::span<const std::filesystem::path> left = of_folders ? folders : files;
    while (!left.empty()) {
      const size_t n = std::min(kAtOnce, left.size());
      // Lives for one window, so its descriptors are closed before the next window opens: 70 files
      // go as 32, 32 and 6.
      QueuedSyncs syncs;
      Queue(syncs, left.first(n), of_folders);
      // A failure ends the call once its window has finished; later windows, and folders after a
      // failed file, are not synced.
      TRY(WaitAll(syncs, {}));
      left = left.subspan(n);
    }
  }
  return {};
}

Status WritePartFile(const std::filesystem::path& part, std::string_view data, mode_t mode) {
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) return Fail(StepError(ErrCreateFile, "remove", part));
  // O_EXCL fails if the name has come back since the unlink, so what is opened here is a new file.
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(StepError(ErrCreateFile, "create", part));
  // open applies the umask: 0644 under 0077 would come out as 0600.
  if (::fchmod(fd.get(), mode) != 0) return Fail(StepError(ErrCreateFile, "chmod", part));
  TRY(WriteAll(fd.get(), data, part));
  if (::fsync(fd.get()) != 0) return Fail(StepError(ErrWriteFile, "fsync", part));
  if (::close(fd.Release()) != 0) return Fail(StepError(ErrWriteFile, "close", part));
  return {};
}

std::filesystem::path UniquePartPath(const std::filesystem::path& target) {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != sizeof bits) Fatal("getrandom failed");
  // Zero-padded to 16 digits, so 0x2a becomes 000000000000002a; the part lies beside its target.
  return fmt::format("{}.{:016x}.part", target.string(), bits);
}

Result<std::filesystem::path> WriteUniquePartFile(const std::filesystem::path& target, std::string_view data,
                                                  mode_t mode) {
  std::filesystem::path part = UniquePartPath(target);
  if (Status written = WritePartFile(part, data, mode); !written) {
    ::unlink(part.c_str());
    return Fail(written.error());
  }
  return part;
}

// The part's name depends on `name` alone, so calls for the same target must not overlap.
Status ReplaceFile(const std::filesystem::path& dir, std::string_view name, std::string_view data, mode_t mode) {
  const std::filesystem::path target = dir / name;
  const std::filesystem::path part = dir / fmt::format("{}.part", name);
  if (Status written = WritePartFile(part, data, mode); !written) {
    ::unlink(part.c_str());
    return written;
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    // Built before the unlink below, which may change errno.
    Error error = StepError(ErrWriteFile, "rename", part);
    ::unlink(part.c_str());
    return Fail(error);
  }
  // The new file already stands under `name` here, so a failure means the rename may not outlast a
  // crash, not that it was undone.
  return SyncFolder(dir);
}

Result<std::optional<std::string>> ReadFileIfExists(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 && errno == ENOENT) return std::nullopt;
  if (fd.get() < 0) return Fail(Error::Msg(fmt::format("read {}: {}", path.string(), std::strerror(errno))));
  std::string data;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Msg(fmt::format("read {}: {}", path.string(), std::strerror(errno))));
    if (n == 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace tallowmere
