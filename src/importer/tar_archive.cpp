/*
 * Reads a plain or gzip-compressed tar out of stored content with libarchive and hands its entries
 * to a visitor in archive order. A walk rewinds the content and builds a new handle, so walks can
 * be repeated but must not overlap: they share one read position. libarchive pulls its input
 * through callbacks on a Source, which also keeps a read error for the walk to report.
 */
#include "importer/tar_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <vector>

#include "importer/archive_reader.h"

namespace tallowmere::importer {
namespace {

constexpr size_t kTarBuffer = size_t{1} << 20;

class TarArchive final : public archive {
 public:
  TarArchive(blobs::Content& r, bool gz) : r_(r), gz_(gz) {}

  Status walk(int64_t from, const EntryVisitor& visit) override {
    const Utf8Names names;
    TRY(r_.Seek(0, 0));
    ArchiveHandle a = NewReadHandle();
    archive_read_support_format_tar(a.get());
    if (gz_ && archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK) {
      return Fail(Error::Msg("importer: gzip: " + ArchiveErrorText(a.get())));
    }
    std::vector<char> buffer(kTarBuffer);
    Source source{r_, buffer, {}};
    archive_read_set_callback_data(a.get(), &source);
    archive_read_set_read_callback(a.get(), &Source::Read);
    // A plain tar's entry data is seeked over where a walk passes it by, so
    // the prepass reads only headers; compressed data must be read anyway.
    if (!gz_) archive_read_set_skip_callback(a.get(), &Source::Skip);
    if (archive_read_open1(a.get()) != ARCHIVE_OK) return Fail(failure(a.get(), source));
    for (int64_t index = 0;; ++index) {
      struct ::archive_entry* header = nullptr;
      const int rc = archive_read_next_header(a.get(), &header);
      if (rc == ARCHIVE_EOF) return {};
      // ARCHIVE_WARN still comes with a usable header; ARCHIVE_FAILED and ARCHIVE_FATAL lie below
      // it and end the walk.
      if (rc < ARCHIVE_WARN) return Fail(failure(a.get(), source));
      // Passed entries are still counted, so an index means the same entry in every walk: with
      // `from` 3, the first visit gets index 3.
      if (index < from) continue;
      entry e = EntryFrom(header);
      if (archive_entry_filetype(header) == AE_IFREG) {
        // Reads from the walk's own handle, so the content must be read inside the visit, before
        // the next header is taken.
        e.open = [raw = a.get()]() -> Result<std::unique_ptr<Reader>> {
          return std::make_unique<EntryReader>(raw, "tar");
        };
      }
      TRY(visit(index, e));
    }
  }

 private:
  // The blob read through one buffer; a read error is kept to report.
  struct Source {
    blobs::Content& r;
    std::vector<char>& buffer;
    std::optional<Error> error;

    // The block handed out is the shared buffer, which the next call overwrites. To libarchive a
    // count of 0 is the end of the input and -1 an error.
    static la_ssize_t Read(struct ::archive* a, void* self, const void** out) {
      auto* s = static_cast<Source*>(self);
      auto n = s->r.Read(s->buffer);
      if (!n) {
        s->error = n.error();
        archive_set_error(a, EIO, "%s", n.error().Message().c_str());
        return -1;
      }
      *out = s->buffer.data();
      return static_cast<la_ssize_t>(*n);
    }

    // 0 makes libarchive read over the bytes instead.
    static la_int64_t Skip(struct ::archive*, void* self, la_int64_t request) {
      auto* s = static_cast<Source*>(self);
      return s->r.Seek(request, 1) ? request : 0;
    }
  };

  static Error failure(struct ::archive* a, const Source& source) {
    if (source.error) return source.error->Wrap("importer: tar");
    return Error::Msg("importer: tar: " + ArchiveErrorText(a));
  }

  blobs::Content& r_;
  bool gz_;
};

}  // namespace

std::unique_ptr<archive> openTar(blobs::Content& content, bool gz) {
  return std::make_unique<TarArchive>(content, gz);
}

}  // namespace tallowmere::importer
