// Where things lie on a volume. Internal to the blobs component.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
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
  // folder made is on disk in its parent before the folder counts as known.
  Status Ensure(std::string_view sha256);
  // For a folder found gone after all.
  void Forget(std::string_view sha256);

 private:
  bool Knows(unsigned leaf) const;
  Status Make(const std::filesystem::path& dir, int parents_to_make, std::vector<std::filesystem::path>& made);

  std::filesystem::path root_;
  std::mutex making_;  // a folder counts as known only once made and synced
  std::array<std::atomic<uint64_t>, 65536 / 64> known_{};
};

// The names of a simple upload's files in a volume's tmp folder begin so.
inline constexpr std::string_view kUploadTempPrefix = "upload-";

// A random name with the given prefix, as "upload-3kZ...".
std::string RandomName(std::string_view prefix);

// Asks the kernel to start writing [offset, offset + length) of the file to
// disk without waiting, so that a final fsync finds little left to do and
// dirty pages never pile up. Failures only lose the head start.
void StartWriteback(int fd, int64_t offset, int64_t length);

// Forces a file's content to disk by its path.
Status SyncFile(const std::filesystem::path& path);

// Creates ".probe-..." in `dir`, closes and removes it; the error of the
// first step that failed, with its errno kept in `errno_out`.
Status ProbeWritable(const std::filesystem::path& dir, int& errno_out);

}  // namespace tallowmere::blobs
