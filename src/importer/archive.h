// Archive readers over a stored blob: zip by random access to its central
// directory, tar and gzip-compressed tar as one stream. Entries are visited
// in archive order with their index, so that an import can continue at a
// saved position.
//
//   auto archive = TRY(openArchive(content, size));
//   TRY(archive->walk(from, [&](int64_t index, const entry& e) -> Status { ... }));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "blobs/blobs.h"
#include "db/time.h"
#include "kernel/error.h"
#include "kernel/io.h"

namespace tallowmere::importer {

inline const ErrorKind ErrNotArchive{"importer: not a zip or tar.gz archive"};

// An entry's content, valid only until the walk's callback returns.
using EntryOpener = std::function<Result<std::unique_ptr<Reader>>()>;

struct entry {
  std::string name{};  // as stored in the archive
  int64_t size = 0;    // declared uncompressed size
  db::Instant mod{};   // zero when the archive holds none
  bool isDir = false;
  EntryOpener open{};  // empty for links, devices and tar directories
};

using EntryVisitor = std::function<Status(int64_t index, const entry& e)>;

class archive {
 public:
  virtual ~archive() = default;
  // Calls `visit` for every entry from index `from` on; the first error of
  // `visit` stops the walk and is returned unchanged.
  virtual Status walk(int64_t from, const EntryVisitor& visit) = 0;
};

// The archive kind by its first bytes. The content must outlive the result.
Result<std::unique_ptr<archive>> openArchive(blobs::Content& content, int64_t size);

}  // namespace tallowmere::importer
