#include "blobs/layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "ids/encoding.h"
#include "ids/ids.h"
#include "kernel/fs.h"

namespace tallowmere::blobs {

// Built as one string: each `/` of a path splits it into its parts anew,
// and an upload asks for its blob's path several times.
std::filesystem::path BlobPath(const std::filesystem::path& root, std::string_view sha256) {
  std::string path = root.native();
  if (!path.empty() && path.back() != '/') path += '/';
  path += "blobs/";
  path += sha256.substr(0, 2);
  path += '/';
  path += sha256.substr(2, 2);
  path += '/';
  path += sha256;
  return path;
}

namespace {

// The leaf folder's number, from the first four hex digits.
std::optional<unsigned> LeafOf(std::string_view sha256) {
  unsigned leaf = 0;
  if (sha256.size() < 4) return std::nullopt;
  auto [end, ec] = std::from_chars(sha256.data(), sha256.data() + 4, leaf, 16);
  if (ec != std::errc() || end != sha256.data() + 4) return std::nullopt;
  return leaf;
}

}  // namespace

bool BlobFolders::Knows(unsigned leaf) const {
  return (known_[leaf / 64].load(std::memory_order_acquire) >> (leaf % 64)) & 1;
}

Status BlobFolders::Ensure(std::string_view sha256) {
  TRY(EnsureWith(sha256, false));
  return {};
}

Result<std::vector<std::filesystem::path>> BlobFolders::EnsureUnsynced(std::string_view sha256) {
  return EnsureWith(sha256, true);
}

// The parents MakeLeaf gives are synced here, or with `leave_unsynced` left
// to the caller; the leaf is known once none is left.
Result<std::vector<std::filesystem::path>> BlobFolders::EnsureWith(std::string_view sha256, bool leave_unsynced) {
  std::vector<std::filesystem::path> parents;
  const auto leaf = LeafOf(sha256);
  if (leaf && Knows(*leaf)) return parents;
  TRY(EnsureTop());
  std::lock_guard lock(making_[leaf ? *leaf >> 8 : 0]);
  if (leaf && Knows(*leaf)) return parents;
  parents = TRY(MakeLeaf(sha256, leaf, leave_unsynced));
  if (!leave_unsynced) {
    for (const auto& folder : parents) TRY(SyncFolder(folder));
    parents.clear();
  }
  if (leaf && parents.empty()) MarkKnown(*leaf);
  return parents;
}

// Under the folder's first-level lock: makes what is missing and gives the
// parents whose entries may not be on disk yet, the blobs folder before the
// first level. With `leave_unsynced` what it made stays marked so until
// Synced, and anyone else relying on it syncs the same entries meanwhile.
Result<std::vector<std::filesystem::path>> BlobFolders::MakeLeaf(std::string_view sha256,
                                                                  std::optional<unsigned> leaf, bool leave_unsynced) {
  const auto dir = BlobPath(root_, sha256).parent_path();
  std::vector<std::filesystem::path> made;
  TRY(Make(dir, 1, made));
  std::vector<std::filesystem::path> parents;
  if (!leaf) {
    for (const auto& folder : made) parents.push_back(folder.parent_path());
    return parents;
  }
  const unsigned first = *leaf >> 8;
  const bool made_first = !made.empty() && made.front() != dir;
  if (leave_unsynced) {
    unsynced_first_[first] = unsynced_first_[first] || made_first;
    unsynced_leaf_[*leaf] = unsynced_leaf_[*leaf] || !made.empty();
  }
  if (unsynced_first_[first] || made_first) parents.push_back(dir.parent_path().parent_path());
  if (unsynced_leaf_[*leaf] || !made.empty()) parents.push_back(dir.parent_path());
  return parents;
}

void BlobFolders::Synced(std::string_view sha256) {
  const auto leaf = LeafOf(sha256);
  if (!leaf || Knows(*leaf)) return;
  std::lock_guard lock(making_[*leaf >> 8]);
  MarkKnown(*leaf);
}

// Under the leaf's first-level lock.
void BlobFolders::MarkKnown(unsigned leaf) {
  unsynced_leaf_[leaf] = false;
  unsynced_first_[leaf >> 8] = false;
  known_[leaf / 64].fetch_or(uint64_t{1} << (leaf % 64), std::memory_order_release);
}

// Every first-level folder lies in it, so it is on disk before any of them
// can be made under one of the separate locks.
Status BlobFolders::EnsureTop() {
  if (top_known_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(making_top_);
  if (top_known_.load(std::memory_order_relaxed)) return {};
  std::vector<std::filesystem::path> made;
  const auto top = root_ / "blobs";
  TRY(Make(top, 0, made));
  if (!made.empty()) TRY(SyncFolder(root_));
  top_known_.store(true, std::memory_order_release);
  return {};
}

void BlobFolders::Forget(std::string_view sha256) {
  if (const auto leaf = LeafOf(sha256)) {
    known_[*leaf / 64].fetch_and(~(uint64_t{1} << (*leaf % 64)), std::memory_order_release);
  }
  top_known_.store(false, std::memory_order_release);
}

// The deepest folder first: mostly only it is missing.
Status BlobFolders::Make(const std::filesystem::path& dir, int parents_to_make,
                         std::vector<std::filesystem::path>& made) {
  for (bool parents_made = false;; parents_made = true) {
    if (::mkdir(dir.c_str(), 0700) == 0) {
      made.push_back(dir);
      return {};
    }
    if (errno == EEXIST) return {};
    if (errno != ENOENT || parents_to_make == 0 || parents_made) {
      return Fail(Error::Msg(fmt::format("mkdir {}: {}", dir.string(), std::strerror(errno))));
    }
    TRY(Make(dir.parent_path(), parents_to_make - 1, made));
  }
}

Error Errno(std::string_view step, const std::filesystem::path& path, int err) {
  return WithErrno(Error::Msg(fmt::format("{} {}: {}", step, path.string(), std::strerror(err))), err);
}

std::string RandomName(std::string_view prefix) { return std::string(prefix) + ids::HexLower(ids::RandomBytes(12)); }

FlushBehind::~FlushBehind() {
  if (flushing_.valid()) flushing_.wait();
}

void FlushBehind::Collect() {
  const int err = flushing_.get();
  if (failed_ == 0) failed_ = err;
}

void FlushBehind::Wrote(int64_t total) {
  if (total - started_at_ < kStep) return;
  if (flushing_.valid()) {
    if (flushing_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    Collect();
  }
  try {
    flushing_ = std::async(std::launch::async, [fd = fd_] { return ::fdatasync(fd) == 0 ? 0 : errno; });
    started_at_ = total;
  } catch (const std::system_error&) {
    // No thread to spare: the final fsync does it all.
  }
}

Status FlushBehind::Finish(const std::filesystem::path& path) {
  if (flushing_.valid()) Collect();
  if (failed_ == 0) return {};
  return Fail(Errno("fdatasync", path, failed_));
}

Status SyncFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Msg(fmt::format("open {}: {}", path.string(), std::strerror(errno))));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(Errno("fsync", path, err));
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
