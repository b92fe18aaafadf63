// ffprobe's JSON as a hostile file could make it: the mapping never fails
// on its own, and what it keeps stays inside its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tallowmere::media::Metadata meta{.kind = "video"};
  if (!tallowmere::media::ParseProbeOutput(std::string_view(reinterpret_cast<const char*>(data), size), meta)) return 0;
  if (meta.kind != "video" && meta.kind != "audio") std::abort();
  if (!meta.video_codec.empty() && meta.kind != "video") std::abort();
  if (meta.container.find(',') != std::string::npos) std::abort();
  for (const auto& [key, value] : meta.tags) {
    for (char c : key) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  return 0;
}
