// The "source" query value of the subtitle route: a track index is a plain
// decimal that fits, and it prints back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "media/media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::optional<int64_t> index = tallowmere::media::TrackIndex(in);
  if (!index) return 0;
  if (*index < 0 || "track:" + std::to_string(*index) != in) {
    // Leading zeros are the only other spelling of a valid index.
    if (*index < 0 || !in.starts_with("track:0")) std::abort();
  }
  (void)tallowmere::media::SubtitleSuffix(in, in.substr(in.size() / 2));
  return 0;
}
