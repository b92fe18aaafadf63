// Writes every file below a folder into a zip archive, as a folder download
// does: `tallowmere_zip_archive store|deflate OUTPUT FOLDER`.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel/io.h"
#include "zipstream/archive.h"

namespace fs = std::filesystem;
using namespace tallowmere;

namespace {

// Lists the regular files first, then adds them one at a time; the first failure ends the run and
// is returned.
Status Archive(zipstream::Method method, const fs::path& out_path, const fs::path& root) {
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0) return Fail(Error::Msg("cannot create " + out_path.string()));
  FdWriter out(out_fd);
  zipstream::Archive zip(out);
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // This test follows symbolic links, so a link to a regular file is added with its target's
    // content, while the iterator by default does not descend into linked folders.
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting gives the same entry order for the same
  // tree.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::Msg("cannot open " + path.string()));
    FdReader content(fd);
    // Names are relative to the root: with root /a, the file /a/b/c.txt becomes b/c.txt.
    auto added = zip.AddFile({.name = fs::relative(path, root).string(),
                              .modified = std::chrono::file_clock::to_sys(fs::last_write_time(path)),
                              .method = method,
                              .size = static_cast<int64_t>(fs::file_size(path))},
                             content);
    ::close(fd);
    // Checked only after the close, so a failed entry does not leave its input open.
    TRY(added);
  }
  TRY(zip.Finish());
  // Some file systems report a delayed write error only at close, so its result counts too.
  if (::close(out_fd) != 0) return Fail(Error::Msg("close failed"));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[1]) != "store" && std::string(argv[1]) != "deflate")) {
    std::fprintf(stderr, "usage: %s store|deflate OUTPUT FOLDER\n", argv[0]);
    return 2;
  }
  // The check above leaves only two words, so anything but store means deflate here.
  auto method = std::string(argv[1]) == "store" ? zipstream::Method::kStore : zipstream::Method::kDeflate;
  if (auto done = Archive(method, argv[2], argv[3]); !done) {
    std::fprintf(stderr, "error: %s\n", done.error().Message().c_str());
    return 1;
  }
  return 0;
}
