// Takeout sidecars: any bytes are refused or give a time after 1970 that can
// be stored, and a place only with both coordinates.
#include <cstddef>
#include <cstdint>
#include <string>

#include "importer/meta.h"

using namespace tallowmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StringReader input(std::string(reinterpret_cast<const char*>(data), size));
  std::optional<importer::photoMeta> meta = importer::parseSidecar(input);
  if (!meta) return 0;
  if (meta->lat.has_value() != meta->lon.has_value()) __builtin_trap();
  if (meta->taken && (meta->taken->UnixSeconds() <= 0 || db::FormatTime(*meta->taken).size() != 20)) __builtin_trap();
  return 0;
}
