// Small stream interfaces shared across components, so that services never
// depend on the transport or on iostreams.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "kernel/error.h"

namespace tallowmere {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buffer.size() bytes; 0 means the end of the stream.
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
};

// Random-access content, such as a file or a decrypting blob reader.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual int64_t Size() const = 0;
  // Reads up to buffer.size() bytes at offset; fewer only at the end.
  virtual Result<size_t> ReadAt(int64_t offset, std::span<char> buffer) = 0;
  // The open file holding the content byte for byte, for zero-copy sending;
  // -1 when there is none (encrypted or generated content).
  virtual int FileDescriptor() const { return -1; }
  // Keeps FileDescriptor() open after the content's owner let it go, so that
  // a sender may finish with it later without a copy of its own; null when
  // the descriptor lives only as long as the content.
  virtual std::shared_ptr<const void> KeepsDescriptorOpen() const { return nullptr; }
};

// Writes to a file descriptor that it does not own; safe across threads.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override;

 private:
  int fd_;
  std::mutex mu_;
};

// Reads from a file descriptor that it does not own.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> buffer) override;

 private:
  int fd_;
};

// Collects everything written, for tests and for building output in memory.
class StringWriter final : public Writer {
 public:
  Status Write(std::string_view data) override;
  std::string str() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buffer) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads the whole stream, refusing more than `limit` bytes.
Result<std::string> ReadAll(Reader& reader, size_t limit);

}  // namespace tallowmere
