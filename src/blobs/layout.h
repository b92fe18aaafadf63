// Where things lie on a volume. Internal to the blobs component.
#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"

namespace tallowmere::blobs {

// <root>/blobs/<hash[0:2]>/<hash[2:4]>/<hash>.
std::filesystem::path BlobPath(const std::filesystem::path& root, std::string_view sha256);

// The blob folders <root>/blobs/aa/bb of one volume known to exist, so
// that a placement makes none it has seen: one bit for each of the 65,536.
class BlobFolders {
 public:
  explicit BlobFolders(std::filesystem::path root) : root_(std::move(root)) {}

  // Makes the folder of `sha256` and any missing parent unless known; each
  // folder made is on disk in its parent before the folder counts as known,
  // also one that EnsureUnsynced made and no sync has yet been seen to cover.
  Status Ensure(std::string_view sha256);
  // As Ensure, but leaves the syncs to the caller: it gives the folders
  // whose entries are not yet known on disk (the parents of folders made by
  // anyone and not yet synced), and Synced says the caller synced them.
  Result<std::vector<std::filesystem::path>> EnsureUnsynced(std::string_view sha256);
  void Synced(std::string_view sha256);
  // For a folder found gone after all.
  void Forget(std::string_view sha256);

 private:
  bool Knows(unsigned leaf) const;
  Result<std::vector<std::filesystem::path>> EnsureWith(std::string_view sha256, bool leave_unsynced);
  Result<std::vector<std::filesystem::path>> MakeLeaf(std::string_view sha256, std::optional<unsigned> leaf,
                                                      bool leave_unsynced);
  Status EnsureTop();
  Status Make(const std::filesystem::path& dir, int parents_to_make, std::vector<std::filesystem::path>& made);
  void MarkKnown(unsigned leaf);

  std::filesystem::path root_;
  // A folder counts as known only once made and synced. Making one takes a
  // folder sync, so each first-level folder has its own lock: uploads into
  // different ones do not wait for each other.
  std::array<std::mutex, 256> making_;
  std::mutex making_top_;  // the blobs folder itself
  std::atomic<bool> top_known_{false};
  std::array<std::atomic<uint64_t>, 65536 / 64> known_{};
  // Made by EnsureUnsynced and not yet covered by a sync seen to succeed;
  // each entry under its first-level folder's lock.
  std::array<bool, 256> unsynced_first_{};
  std::array<bool, 65536> unsynced_leaf_{};
};

// What the store keeps per volume while it runs.
struct PerVolume {
  explicit PerVolume(const std::filesystem::path& root) : folders(root) {}
  BlobFolders folders;
};

// The names of a simple upload's files in a volume's tmp folder begin so.
inline constexpr std::string_view kUploadTempPrefix = "upload-";

// A random name with the given prefix, as "upload-3kZ...".
std::string RandomName(std::string_view prefix);

// "<step> <path>: <reason>" for a failed system call, also of kind
// ErrNoSpace when the drive is full.
Error Errno(std::string_view step, const std::filesystem::path& path, int err = errno);

// Forces a file that is being written to disk a step at a time, on a
// thread of its own while the writer goes on, so that the fsync ending the
// write finds little left to do. Only starting the writeback is not enough
// where a disk cache holds the data until a flush (virtual disks, most
// drives): that flush is most of a large file's fsync.
class FlushBehind {
 public:
  static constexpr int64_t kStep = 32 << 20;

  explicit FlushBehind(int fd) : fd_(fd) {}
  FlushBehind(const FlushBehind&) = delete;
  FlushBehind& operator=(const FlushBehind&) = delete;
  ~FlushBehind();  // waits for a flush under way; the descriptor must outlive it

  // `total` bytes are written: a flush starts once a step has gathered
  // since the last one began, unless that one is still under way.
  void Wrote(int64_t total);
  // Waits for a flush under way. A flush that failed is an error here: the
  // final fsync of the same descriptor may not report it again.
  Status Finish(const std::filesystem::path& path);

 private:
  void Collect();

  int fd_;
  int64_t started_at_ = 0;
  std::future<int> flushing_;  // the errno of the flush, 0 when it succeeded
  int failed_ = 0;
};

// Forces a file's content to disk by its path.
Status SyncFile(const std::filesystem::path& path);

// Creates ".probe-..." in `dir`, closes and removes it; the error of the
// first step that failed, with its errno kept in `errno_out`.
Status ProbeWritable(const std::filesystem::path& dir, int& errno_out);

}  // namespace tallowmere::blobs
