// Helpers shared by the tests: temporary folders and real outside components.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::testutil {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes a whole file, creating its folder.
void WriteFile(const std::filesystem::path& path, const std::string& contents);
std::string ReadFile(const std::filesystem::path& path);

// Polls `done` until it holds (true) or `limit` passes (false). The limit
// is generous: a loaded machine may take seconds, and a passing test waits
// only as long as the condition takes.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The heap bytes this process holds now, as AddressSanitizer's allocator
// counts them; nullopt in a build without it.
std::optional<size_t> HeapInUse();

// `piece` `times` over, for texts of a given length.
std::string Repeat(std::string_view piece, size_t times);

// The permission bits of a file (setuid, setgid and sticky included),
// following links.
mode_t ModeOf(const std::filesystem::path& path);

// Pages of the file that are written in memory but not yet on disk, from
// the kernel's page cache; nullopt where the kernel cannot tell.
std::optional<uint64_t> UnsyncedPages(const std::filesystem::path& file);

// While it lives, this process may write no file past `bytes`: a write
// beyond fails with "File too large" instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit saved_ {};
  void (*saved_handler_)(int) = nullptr;
};

// True when CI demands every outside component (TALLOWMERE_REQUIRE_ALL=1).
bool RequireAll();

// The path of a program on PATH, or empty.
std::string FindProgram(const std::string& name);

// This process's environment for a child: the inherited entries, less
// those whose names begin with `drop_prefix` (when not empty) and those
// that `extra` sets again, then `extra` ("NAME=value" each).
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra, std::string_view drop_prefix = {});

// Pointers to the texts followed by a null one, for posix_spawn.
std::vector<char*> CStrings(std::vector<std::string>& texts);

// The built server executable, from TALLOWMERE_BINARY.
std::string ServerBinary();

// Skips the current test when `program` is missing, or fails it when CI
// requires every component. Use as: SKIP_WITHOUT("ffmpeg");
#define SKIP_WITHOUT(program)                                                       \
  do {                                                                              \
    if (::tallowmere::testutil::FindProgram(program).empty()) {                     \
      if (::tallowmere::testutil::RequireAll()) FAIL() << program << " is required"; \
      GTEST_SKIP() << program << " not installed";                                  \
    }                                                                               \
  } while (0)

}  // namespace tallowmere::testutil
