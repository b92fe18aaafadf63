/*
 * Chooses the zip or tar reader for a stored blob by its leading bytes, and holds the libarchive
 * helpers those readers share. The parsing itself is left to openZip and openTar.
 */
#include "importer/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <array>

#include "importer/archive_reader.h"
#include "importer/zip_archive.h"
#include "importer/tar_archive.h"

namespace tallowmere::importer {

void ArchiveFree::operator()(struct ::archive* a) const { archive_read_free(a); }

ArchiveHandle NewReadHandle() {
  ArchiveHandle handle(archive_read_new());
  if (!handle) Fatal("libarchive: out of memory");
  return handle;
}

Utf8Names::Utf8Names() {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!utf8) Fatal("the C.UTF-8 locale is missing");
  // uselocale switches the calling thread only, so the guard must be destroyed on the thread that
  // made it.
  previous_ = uselocale(utf8);
}

Utf8Names::~Utf8Names() { uselocale(previous_); }

std::string ArchiveErrorText(struct ::archive* a) {
  const char* text = archive_error_string(a);
  return text ? std::string(text) : std::string("unknown error");
}

entry EntryFrom(struct ::archive_entry* e) {
  entry out;
  const char* name = archive_entry_pathname_utf8(e);
  // A name that has no UTF-8 form is taken as its raw bytes, so it may not be valid UTF-8.
  if (!name) name = archive_entry_pathname(e);
  if (name) out.name = name;
  out.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
  if (archive_entry_mtime_is_set(e)) {
    out.mod = db::Instant::FromUnix(archive_entry_mtime(e), static_cast<int32_t>(archive_entry_mtime_nsec(e)));
  }
  out.isDir = archive_entry_filetype(e) == AE_IFDIR;
  return out;
}

Result<size_t> EntryReader::Read(std::span<char> buffer) {
  const la_ssize_t n = archive_read_data(a_, buffer.data(), buffer.size());
  if (n < 0) return Fail(Error::Msg("importer: " + std::string(kind_) + ": " + ArchiveErrorText(a_)));
  return static_cast<size_t>(n);
}

Result<std::unique_ptr<archive>> openArchive(blobs::Content& content, int64_t size) {
  std::array<char, 512> head{};
  // A failed read counts as no bytes and so ends in ErrNotArchive.
  const size_t got = content.ReadAt(0, head).value_or(0);
  // Where char is signed, 0x8B would be negative and never match without this cast.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(head[i]); };
  // An empty zip has no local header (3, 4) and begins with its end record (5, 6).
  if (got >= 4 && head[0] == 'P' && head[1] == 'K' && (byte(2) == 3 || byte(2) == 5) &&
      (byte(3) == 4 || byte(3) == 6)) {
    return openZip(content, size);
  }
  if (got >= 2 && byte(0) == 0x1F && byte(1) == 0x8B) return openTar(content, true);
  // The five letters start at offset 257, hence at least 262 bytes.
  if (got >= 262 && std::string_view(head.data() + 257, 5) == "ustar") return openTar(content, false);
  return Fail(ErrNotArchive);
}

}  // namespace tallowmere::importer
