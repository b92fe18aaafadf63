// Readers over blob content: the shared Read and Seek, and the plain file.
// Internal to the blobs component.
#pragma once

#include <cstdint>
#include <span>

#include "blobs/blobs.h"
#include "kernel/fs.h"

namespace tallowmere::blobs {

// Read and Seek on top of ReadAt and Size, with one current position.
class PositionedContent : public Content {
 public:
  Result<size_t> Read(std::span<char> buffer) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;

 private:
  int64_t position_ = 0;
};

// A plain blob: the file itself, which may also be sent by descriptor.
class FileContent final : public PositionedContent {
 public:
  FileContent(UniqueFd fd, int64_t size) : fd_(std::move(fd)), size_(size) {}
  int64_t Size() const override { return size_; }
  Result<size_t> ReadAt(int64_t offset, std::span<char> buffer) override;
  int FileDescriptor() const override { return fd_.get(); }
  Status Close() override;

 private:
  UniqueFd fd_;
  int64_t size_;
};

// Reads exactly buffer.size() bytes at offset, or fewer at the end of the
// file; EINTR and short reads are retried.
Result<size_t> PreadFull(int fd, int64_t offset, std::span<char> buffer);

}  // namespace tallowmere::blobs
