// A file on disk as content for ServeContent, sent by sendfile where the
// transport can. Shared by the HTTP benchmarks.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "kernel/io.h"

namespace tallowmere::bench {

class File final : public ReaderAt {
 public:
  explicit File(int fd) : fd_(fd) {
    struct stat st {};
    ::fstat(fd_, &st);
    size_ = st.st_size;
    modified_ = std::chrono::system_clock::from_time_t(st.st_mtime);
  }
  int64_t Size() const override { return size_; }
  Result<size_t> ReadAt(int64_t offset, std::span<char> buffer) override {
    ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), offset);
    if (n < 0) return Fail(Error::Msg("pread failed"));
    return static_cast<size_t>(n);
  }
  int FileDescriptor() const override { return fd_; }
  std::chrono::system_clock::time_point Modified() const { return modified_; }

 private:
  int fd_;
  int64_t size_;
  std::chrono::system_clock::time_point modified_;
};

}  // namespace tallowmere::bench
