/*
 * Tests whether a change to a file looks like the work of ransomware, judging by its name, its
 * media type or a sample of its content. Names and types are lower-cased before they are compared,
 * so letter case plays no part. Incompressible reads a bounded sample and lets DeflatedSize
 * measure how far it shrinks. The functions keep no state, and content that cannot be read or
 * measured counts as harmless.
 */
#include "guard/classify.h"

#include <zlib.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "users/fold.h"

namespace tallowmere::guard {

namespace {

// Matched anywhere in the lower-cased name, so entries must be lower case themselves. "decrypt"
// also catches "decryption-guide.pdf".
constexpr std::array<std::string_view, 9> kRansomMarkers{
    "decrypt", "ransom", "how_to_recover", "how to recover", "restore_files",
    "readme_to", "your_files", "unlock_files", "recover_your"};

// Compared with the start of the lower-cased type: "video/" covers the whole family, and
// "application/x-rar" also "application/x-rar-compressed".
constexpr std::array<std::string_view, 13> kCompressedPrefixes{
    "image/jpeg",       "image/png",        "image/gif",         "image/webp",       "image/heic",
    "video/",           "audio/",           "application/zip",   "application/gzip", "application/x-7z",
    "application/x-rar", "application/pdf", "application/octet-stream"};

constexpr size_t kSampleBytes = 65'536;
constexpr size_t kMinimumSample = 4'096;
// For a full sample the bar is 0.98 * 65,536 = 64,225.28, so it must still take 64,226 bytes or
// more after compression.
constexpr double kIncompressibleRatio = 0.98;

// From the last "." of the last path element to the end, lower-cased; empty
// without one.
std::string Extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  const size_t slash = name.rfind('/');
  // In "dir.v2/a" the last dot is at 3 and the slash at 6: the dot belongs to the folder, and the
  // file has no extension.
  if (slash != std::string_view::npos && slash > dot) return "";
  return users::Lower(name.substr(dot));
}

// The size of `data` after raw DEFLATE at the fastest level.
size_t DeflatedSize(const std::string& data) {
  z_stream stream{};
  // Raw DEFLATE: negative window bits leave out the zlib header and checksum.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  // deflateBound gives the worst case, so a single call with Z_FINISH has room to complete.
  std::vector<unsigned char> out(deflateBound(&stream, data.size()));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  const size_t size = stream.total_out;
  deflateEnd(&stream);
  // A failure gives 0, which the caller sees as perfect compression, so an error does not flag a
  // file.
  return status == Z_STREAM_END ? size : 0;
}

}  // namespace

bool LooksLikeRansomNote(std::string_view name) {
  const std::string lower = users::Lower(name);
  for (std::string_view marker : kRansomMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool ExtensionChanged(std::string_view old_name, std::string_view new_name) {
  const std::string changed_to = Extension(new_name);
  return !changed_to.empty() && changed_to != Extension(old_name);
}

bool CompressedMime(std::string_view media_type) {
  if (media_type.empty()) return true;
  const std::string lower = users::Lower(media_type);
  for (std::string_view prefix : kCompressedPrefixes) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

bool Incompressible(const std::filesystem::path& content) {
  std::ifstream in(content, std::ios::binary);
  if (!in) return false;
  std::string sample(kSampleBytes, '\0');
  in.read(sample.data(), static_cast<std::streamsize>(sample.size()));
  // A file shorter than the sample ends the read early; without the cut, the zeros left at the end
  // would count as compressible content.
  sample.resize(static_cast<size_t>(in.gcount()));
  if (sample.size() < kMinimumSample) return false;
  return static_cast<double>(DeflatedSize(sample)) > kIncompressibleRatio * static_cast<double>(sample.size());
}

}  // namespace tallowmere::guard
