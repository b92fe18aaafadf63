// Archives: any bytes are refused at opening, or walk to the end or to an
// error; every entry's content reads to its end or to an error, within a
// bounded number of bytes; every mapped path stays below the target.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "importer/archive.h"
#include "importer/sources.h"

using namespace tallowmere;

namespace {

constexpr size_t kMaxEntryBytes = size_t{1} << 20;

// The bytes as a stored blob's content.
class BytesContent final : public blobs::Content {
 public:
  explicit BytesContent(std::string bytes) : bytes_(std::move(bytes)) {}
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
  Result<size_t> ReadAt(int64_t offset, std::span<char> buffer) override {
    if (offset < 0 || offset >= Size()) return 0;
    const size_t n = std::min(buffer.size(), bytes_.size() - static_cast<size_t>(offset));
    std::memcpy(buffer.data(), bytes_.data() + offset, n);
    return n;
  }
  Result<size_t> Read(std::span<char> buffer) override {
    const size_t n = TRY(ReadAt(pos_, buffer));
    pos_ += static_cast<int64_t>(n);
    return n;
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    const int64_t base = whence == 0 ? 0 : whence == 1 ? pos_ : Size();
    if (base + offset < 0) return Fail(Error::Msg("negative position"));
    pos_ = base + offset;
    return pos_;
  }
  Status Close() override { return {}; }

 private:
  std::string bytes_;
  int64_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesContent content(std::string(reinterpret_cast<const char*>(data), size));
  auto archive = importer::openArchive(content, content.Size());
  if (!archive) return 0;
  int64_t last = -1;
  (void)(*archive)->walk(0, [&](int64_t index, const importer::entry& e) -> Status {
    if (index <= last) __builtin_trap();
    last = index;
    for (const char* source : {"folder_archive", "google_takeout", "icloud"}) {
      auto parts = importer::mapPath(e.name, source);
      if (!parts) continue;
      for (const std::string& part : *parts) {
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) __builtin_trap();
        if (importer::safeName(part).find('/') != std::string::npos) __builtin_trap();
      }
    }
    if (!e.open) return {};
    auto reader = e.open();
    if (!reader) return {};
    char buffer[4096];
    size_t total = 0;
    while (total <= kMaxEntryBytes) {
      auto n = (*reader)->Read(buffer);
      if (!n || *n == 0) break;
      total += *n;
    }
    return {};
  });
  return 0;
}
