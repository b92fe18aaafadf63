// Archive entry names: the mapped parts, once made safe, are valid node
// names, and there are never more than 64 of them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "importer/sources.h"
#include "kernel/text.h"

using namespace tallowmere;

namespace {

// The limit of 255 counts bytes, not characters: 128 two-byte characters make 256 bytes and are
// too long.
bool ValidNodeName(std::string_view name) {
  if (name.empty() || name.size() > 255 || !ValidUTF8(name) || name == "." || name == "..") return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  if (name.find_first_of("/\\:*?\"<>|") != std::string_view::npos) return false;
  // Control characters and the direction overrides U+202D and U+202E are looked for rune by rune.
  // ValidUTF8 has passed above, so DecodeRune meets no broken sequence here.
  for (std::string_view rest = name; !rest.empty();) {
    DecodedRune r = DecodeRune(rest);
    if (r.rune < 0x20 || r.rune == 0x202D || r.rune == 0x202E) return false;
    rest.remove_prefix(r.width);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the source.
  constexpr std::string_view kSources[] = {importer::kSourceGoogleTakeout, importer::kSourceICloud,
                                           importer::kSourceFolderArchive};
  const std::string_view name(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A first byte of 4 gives 4 % 3 = 1, the iCloud source.
  auto parts = importer::mapPath(name, kSources[data[0] % 3]);
  if (!parts) return 0;
  if (parts->empty() || parts->size() > importer::kMaxPathParts) __builtin_trap();
  for (const std::string& part : *parts) {
    // A mapped part may still hold a colon or end in a dot; only what safeName makes of it has to
    // pass ValidNodeName.
    if (part.empty() || part == "." || part == ".." || part.find_first_of("/\\") != std::string::npos) __builtin_trap();
    if (!ValidNodeName(importer::safeName(part))) __builtin_trap();
  }
  return 0;
}
