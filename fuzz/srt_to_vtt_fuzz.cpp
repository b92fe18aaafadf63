// Subtitle files are whatever a user uploaded: the conversion never fails,
// always starts with its header, and makes no timing line out of thin air.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "media/media.h"

namespace {

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = tallowmere::media::SRTToVTT(in);
  if (!out.starts_with("WEBVTT\n\n")) std::abort();
  if (Count(out, "-->") != Count(in, "-->")) std::abort();
  // Only the header and the block breaks are added to the text.
  if (out.size() > in.size() * 2 + 16) std::abort();
  return 0;
}
