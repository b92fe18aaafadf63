// What the zip and tar readers share: one libarchive read handle, and the
// reader of the entry it stands at. Only the archive readers include this.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "importer/archive.h"
#include "kernel/error.h"

struct archive;
struct archive_entry;

namespace tallowmere::importer {

struct ArchiveFree {
  void operator()(struct ::archive* a) const;
};
using ArchiveHandle = std::unique_ptr<struct ::archive, ArchiveFree>;

ArchiveHandle NewReadHandle();

// libarchive's last error text, or "unknown error".
std::string ArchiveErrorText(struct ::archive* a);

// The entry's fields as libarchive reads them; `mod` from its mtime.
entry EntryFrom(struct ::archive_entry* e);

// Reads the current entry's data; closing it does nothing, since the next
// header skips what is left.
class EntryReader final : public Reader {
 public:
  EntryReader(struct ::archive* a, std::string_view kind) : a_(a), kind_(kind) {}
  Result<size_t> Read(std::span<char> buffer) override;

 private:
  struct ::archive* a_;
  std::string_view kind_;  // "zip" or "tar", for error texts
};

}  // namespace tallowmere::importer
