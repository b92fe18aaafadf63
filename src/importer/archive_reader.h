// What the zip and tar readers share: one libarchive read handle, and the
// reader of the entry it stands at. Only the archive readers include this.
#pragma once

#include <locale.h>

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

// While it lives, this thread reads names as UTF-8: libarchive converts
// names through the locale, and one without UTF-8 loses every name that
// is not ASCII. Readers hold it for their whole walk.
class Utf8Names {
 public:
  Utf8Names();
  ~Utf8Names();
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t previous_;
};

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
