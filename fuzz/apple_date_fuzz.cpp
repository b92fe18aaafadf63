// iCloud date texts: whatever is read lies after 1970 and can be stored.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "importer/meta.h"

using namespace tallowmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<db::Instant> t = importer::parseAppleDate(std::string_view(reinterpret_cast<const char*>(data), size));
  if (t && (*t < db::ParseTime("1971-01-01T00:00:00Z") || *t > db::ParseTime("9999-12-31T23:59:59.999999999Z"))) {
    __builtin_trap();
  }
  return 0;
}
