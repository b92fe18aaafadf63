/*
 * Moves bytes between descriptors, strings and callers through the Reader and Writer interfaces.
 * Both writers hold their mutex for the whole call, so writes from several threads to one writer
 * do not interleave; the readers take no lock.
 */
#include "kernel/io.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <algorithm>

#include "kernel/fs.h"

namespace tallowmere {

Status FdWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  return WriteAll(fd_, data);
}

Result<size_t> FdReader::Read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::Msg(std::string("read: ") + std::strerror(errno)));
  }
}

Status StringWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  data_.append(data);
  return {};
}

std::string StringWriter::str() const {
  std::lock_guard lock(mu_);
  return data_;
}

Result<size_t> StringReader::Read(std::span<char> buffer) {
  // pos_ never passes data_.size(), so the subtraction cannot wrap. At the end n is 0, which
  // ReadAll takes as end of stream.
  size_t n = std::min(buffer.size(), data_.size() - pos_);
  std::memcpy(buffer.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::string> ReadAll(Reader& reader, size_t limit) {
  std::string out;
  char buffer[16384];
  for (;;) {
    size_t n = TRY(reader.Read(buffer));
    if (n == 0) return out;
    // Exactly `limit` bytes still pass.
    if (out.size() + n > limit) return Fail(Error::Msg("input too large"));
    out.append(buffer, n);
  }
}

}  // namespace tallowmere
