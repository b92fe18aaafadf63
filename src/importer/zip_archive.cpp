/*
 * Walks the entries of a zip through libarchive, which reads the blob by random access. Source
 * answers its read, seek and skip callbacks, and OpenHandle ties one to a fresh handle. Opening
 * first reads the times from the central directory, then tries a handle once, so that a blob
 * libarchive rejects fails before any walk. Each walk opens its own handle and pairs entries with
 * times by their position.
 */
#include "importer/zip_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <vector>

#include "importer/archive_reader.h"
#include "importer/zip_directory.h"

namespace tallowmere::importer {
namespace {

// Small: every entry header after a seek costs one read.
constexpr size_t kZipReadChunk = size_t{64} << 10;

// The blob as libarchive's seekable source.
struct Source {
  ReaderAt& r;
  int64_t size;
  int64_t pos = 0;
  std::vector<char> buffer = std::vector<char>(kZipReadChunk);

  static la_ssize_t Read(struct ::archive* a, void* self, const void** out) {
    auto* s = static_cast<Source*>(self);
    auto n = s->r.ReadAt(s->pos, s->buffer);
    if (!n) {
      archive_set_error(a, EIO, "%s", n.error().Message().c_str());
      return -1;
    }
    s->pos += static_cast<int64_t>(*n);
    *out = s->buffer.data();
    return static_cast<la_ssize_t>(*n);
  }

  static la_int64_t Seek(struct ::archive*, void* self, la_int64_t offset, int whence) {
    auto* s = static_cast<Source*>(self);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : s->size;
    // base lies between 0 and size, so neither comparison can overflow. In a blob of 100 bytes
    // SEEK_END with -22 gives 78, and +1 is refused.
    if (offset < -base || offset > s->size - base) return ARCHIVE_FATAL;
    s->pos = base + offset;
    return s->pos;
  }

  static la_int64_t Skip(struct ::archive* a, void* self, la_int64_t request) {
    auto* s = static_cast<Source*>(self);
    const la_int64_t n = std::min<la_int64_t>(request, s->size - s->pos);
    // A result of 0 tells libarchive that nothing was skipped, and it reads forward instead.
    return Seek(a, self, n, SEEK_CUR) < 0 ? 0 : n;
  }
};

// One libarchive handle over the blob, its central directory read.
struct Opened {
  // Declared first so that it is destroyed after the handle, which holds a raw pointer to it. On
  // the heap it also stays put when Opened is moved.
  std::unique_ptr<Source> source;
  ArchiveHandle a;
};

Result<Opened> OpenHandle(ReaderAt& r, int64_t size) {
  Opened o{std::make_unique<Source>(Source{r, size}), NewReadHandle()};
  struct ::archive* a = o.a.get();
  archive_read_support_format_zip_seekable(a);
  archive_read_set_callback_data(a, o.source.get());
  archive_read_set_read_callback(a, &Source::Read);
  archive_read_set_seek_callback(a, &Source::Seek);
  archive_read_set_skip_callback(a, &Source::Skip);
  if (archive_read_open1(a) != ARCHIVE_OK) return Fail(Error::Msg("importer: zip: " + ArchiveErrorText(a)));
  return o;
}

class ZipArchive final : public archive {
 public:
  ZipArchive(ReaderAt& r, int64_t size, std::vector<ZipTime> times) : r_(r), size_(size), times_(std::move(times)) {}

  Status walk(int64_t from, const EntryVisitor& visit) override {
    const Utf8Names names;
    Opened o = TRY(OpenHandle(r_, size_));
    struct ::archive* a = o.a.get();
    for (int64_t index = 0;; ++index) {
      struct ::archive_entry* header = nullptr;
      const int rc = archive_read_next_header(a, &header);
      if (rc == ARCHIVE_EOF) return {};
      if (rc < ARCHIVE_WARN) return Fail(Error::Msg("importer: zip: " + ArchiveErrorText(a)));
      // Earlier headers must still be read, since index counts from the start of the zip.
      if (index < from) continue;
      entry e = EntryFrom(header);
      e.mod = ModAt(index, header);
      if (archive_entry_filetype(header) == AE_IFREG) {
        // Taken now, as libarchive reuses the header for the next entry.
        const bool encrypted = archive_entry_is_encrypted(header);
        // Reads whatever entry the handle stands on, so it has to be called and read from during
        // the visit; the handle closes when walk returns.
        e.open = [a, encrypted]() -> Result<std::unique_ptr<Reader>> {
          if (encrypted) return Fail(Error::Msg("importer: zip: the entry is encrypted"));
          return std::make_unique<EntryReader>(a, "zip");
        };
      }
      TRY(visit(index, e));
    }
  }

 private:
  // The time read from the directory, unless the entries do not line up
  // with it; then none, rather than one shifted by the local zone.
  db::Instant ModAt(int64_t index, struct ::archive_entry* header) const {
    if (index >= static_cast<int64_t>(times_.size())) return {};
    const ZipTime& t = times_[static_cast<size_t>(index)];
    const char* raw = archive_entry_pathname(header);
    // The index picks the time and the name confirms it; without a pathname the index alone
    // decides.
    if (raw && t.name != raw) return {};
    return t.mod;
  }

  ReaderAt& r_;
  int64_t size_;
  std::vector<ZipTime> times_;
};

class EmptyArchive final : public archive {
 public:
  Status walk(int64_t, const EntryVisitor&) override { return {}; }
};

}  // namespace

Result<std::unique_ptr<archive>> openZip(blobs::Content& content, int64_t size) {
  Result<ZipDirectory> directory = ReadZipTimes(content, size);
  // libarchive finds no format in a zip of no entries.
  if (directory && directory->declared_entries == 0) return std::make_unique<EmptyArchive>();
  TRY(OpenHandle(content, size));
  // An unreadable directory costs only the times: with an empty list ModAt gives none for each
  // entry.
  std::vector<ZipTime> times = directory ? std::move(directory->times) : std::vector<ZipTime>{};
  return std::make_unique<ZipArchive>(content, size, std::move(times));
}

}  // namespace tallowmere::importer
