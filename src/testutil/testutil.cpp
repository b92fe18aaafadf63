/*
 * Gives tests throwaway folders, whole-file reads and writes, polling, process limits, and the
 * argument and environment arrays for child programs. TempDir and FileSizeLimit tie a change
 * outside the object to its lifetime and undo it in the destructor; the free functions keep no
 * state of their own. ChildEnvironment and CStrings work in sequence: the first builds the
 * strings, the second the null-terminated pointers into them.
 */
#include "testutil/testutil.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define TALLOWMERE_COUNTED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALLOWMERE_COUNTED_HEAP 1
#endif
#endif
#ifdef TALLOWMERE_COUNTED_HEAP
#include <sanitizer/allocator_interface.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tallowmere::testutil {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tallowmere-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal instead of throwing, which in a destructor
  // would end the process.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& path, const std::string& contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  // A failed open is caught here too, since the stream then stays in its failed state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // Without a known size the stream is copied until its end; a missing file comes out as an empty
  // string.
  if (ec) {
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Read in one piece: executables of a sanitizer build are hundreds of MiB.
  std::string out(size, '\0');
  in.read(out.data(), static_cast<std::streamsize>(size));
  // The file may have shrunk since its size was asked, so only the bytes really read are kept.
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // `done` is called before the deadline is looked at, so it runs at least once even with a limit
  // of zero.
  for (const auto deadline = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::optional<size_t> HeapInUse() {
#ifdef TALLOWMERE_COUNTED_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  return std::nullopt;
#endif
}

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::optional<uint64_t> UnsyncedPages(const std::filesystem::path& file) {
  struct Range {
    uint64_t off, len;
  } range{0, 0};  // the whole file
  struct Counts {
    uint64_t cache, dirty, writeback, evicted, recently_evicted;
  } counts{};
  constexpr long kCachestat = 451;  // not yet in this libc's headers
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const long rc = ::syscall(kCachestat, fd, &range, &counts, 0);
  ::close(fd);
  // A kernel without this call answers with an error, which becomes nullopt.
  if (rc != 0) return std::nullopt;
  // Pages under writeback count as well, because they have not reached the disk yet.
  return counts.dirty + counts.writeback;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
  struct rlimit limited = saved_;
  // Only the soft limit is lowered; the hard one stays, so the destructor can raise it again
  // without privileges.
  limited.rlim_cur = bytes;
  // The signal is ignored before the limit takes effect, so no write in between can kill the
  // process.
  saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &saved_);
  ::signal(SIGXFSZ, saved_handler_);
}

bool RequireAll() {
  const char* v = std::getenv("TALLOWMERE_REQUIRE_ALL");
  return v && std::string(v) == "1";
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::stringstream dirs(path);
  std::string dir;
  // An empty entry means the current folder: for "/a::/b" the candidates are /a/name, name and
  // /b/name.
  while (std::getline(dirs, dir, ':')) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra, std::string_view drop_prefix) {
  auto set_again = [&](std::string_view entry) {
    // The compared name includes the '=', so an extra "PATH=/x" replaces PATH but leaves PATH_INFO
    // alone.
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    return std::ranges::any_of(extra, [&](const std::string& e) { return e.starts_with(name); });
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if ((drop_prefix.empty() || !entry.starts_with(drop_prefix)) && !set_again(entry)) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  // The pointers lead into `texts` itself, so they hold only while its strings are neither changed
  // nor moved.
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::string ServerBinary() {
  const char* v = std::getenv("TALLOWMERE_BINARY");
  return v ? v : "";
}

}  // namespace tallowmere::testutil
