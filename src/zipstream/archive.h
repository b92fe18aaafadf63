// A zip archive written front to back onto any Writer (a socket, a pipe):
// nothing is sought back, so every file entry carries its CRC-32 and sizes
// in a data descriptor after its data, and the central directory follows the
// last entry. Names are UTF-8 (flag bit 11 where not plain ASCII); zip64
// records appear where sizes or offsets pass 4 GiB or entries pass 65,535.
//
//   zipstream::Archive zip(out);
//   TRY(zip.AddFolder("photos/", modified));
//   TRY(zip.AddFile({.name = "photos/a.jpg", .modified = t, .method = Method::kStore, .size = n}, content));
//   TRY(zip.Finish());  // central directory; only after every entry went well
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "kernel/io.h"

namespace tallowmere::zipstream {

class Deflater;

inline const ErrorKind ErrBadName{"zipstream: bad entry name"};
inline const ErrorKind ErrFinished{"zipstream: archive already finished"};
// An earlier failure left an entry half written; the archive takes nothing
// more, not even its central directory, so it stays visibly truncated.
inline const ErrorKind ErrBroken{"zipstream: archive broken by an earlier failure"};
inline const ErrorKind ErrSizeMismatch{"zipstream: content larger than its announced size"};

enum class Method : uint16_t { kStore = 0, kDeflate = 8 };

using Time = std::chrono::system_clock::time_point;

inline constexpr int64_t kUnknownSize = -1;

struct FileEntry {
  std::string name{};  // "a/b.txt", without a leading or trailing "/"
  Time modified{};
  Method method = Method::kDeflate;
  // The content's length when known. A size near 4 GiB or beyond, or an
  // unknown one, puts zip64 fields into the entry's local header, so that
  // readers that stream the archive find where its data ends.
  int64_t size = kUnknownSize;
};

class Archive {
 public:
  explicit Archive(Writer& out);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // An empty folder: "a" or "a/" both give the entry "a/".
  Status AddFolder(std::string_view name, Time modified);
  // Copies the content to its end, compressing it as the entry says.
  Status AddFile(const FileEntry& entry, Reader& content);
  // Writes the central directory and the end records.
  Status Finish();

  // Bytes written so far.
  uint64_t Offset() const { return offset_; }

 private:
  struct Record;

  Status Guard() const;
  // Remembers the failure that left the archive half written.
  Status Fails(Error error);
  Status Emit(std::string_view bytes);
  Status Flush();
  Status WriteEntry(Reader& content, Record& record);
  Result<std::string_view> ReadChunk(Reader& content, Record& record);
  Status CopyStored(Reader& content, Record& record);
  Status CopyDeflated(Reader& content, Record& record);

  Writer& out_;
  uint64_t offset_ = 0;
  std::string buffer_;  // small records gathered into fewer writes
  std::unique_ptr<char[]> chunk_;
  std::unique_ptr<Deflater> deflater_;
  std::vector<Record> records_;
  bool finished_ = false;
  std::optional<Error> broken_;
};

}  // namespace tallowmere::zipstream
