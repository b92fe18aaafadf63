/*
 * Turns reads at explicit offsets into a sequential stream with one current position, and serves
 * plain files that way through pread, which leaves the descriptor's own offset alone.
 */
#include "blobs/content.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tallowmere::blobs {

Result<size_t> PositionedContent::Read(std::span<char> buffer) {
  // A position past the end is legal after Seek and simply reads as end of content.
  if (position_ >= Size()) return 0;
  size_t n = TRY(ReadAt(position_, buffer));
  position_ += static_cast<int64_t>(n);
  return n;
}

Result<int64_t> PositionedContent::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case 0: break;
    case 1: base = position_; break;
    case 2: base = Size(); break;
    default: return Fail(Error::Msg("storage: bad whence"));
  }
  // With 100 bytes, offset -10 from the end gives 90.
  int64_t target = base + offset;
  if (target < 0) return Fail(Error::Msg("storage: negative position"));
  position_ = target;
  return position_;
}

Result<size_t> PreadFull(int fd, int64_t offset, std::span<char> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Msg(fmt::format("storage: read: {}", std::strerror(errno))));
    // A file shorter than expected yields a short count, not an error.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<size_t> FileContent::ReadAt(int64_t offset, std::span<char> buffer) {
  if (offset < 0) return Fail(Error::Msg("storage: negative offset"));
  if (offset >= size_) return 0;
  // Clamps to the size given at construction: 64 bytes wanted at 90 of 100 become 10.
  auto wanted = std::min<int64_t>(static_cast<int64_t>(buffer.size()), size_ - offset);
  return PreadFull(fd_.get(), offset, buffer.first(static_cast<size_t>(wanted)));
}

Status FileContent::Close() {
  // Ownership is given up first, so a repeated Close finds no descriptor and succeeds.
  int fd = fd_.Release();
  if (fd >= 0 && ::close(fd) != 0) return Fail(Error::Msg(fmt::format("storage: close: {}", std::strerror(errno))));
  return {};
}

}  // namespace tallowmere::blobs
