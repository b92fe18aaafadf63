// Photo Details CSV files: any bytes add at most one dated entry per row
// after the header, each dated after 1970.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "importer/meta.h"

using namespace tallowmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  StringReader input(text);
  importer::AppleDates dates;
  importer::parsePhotoDetails(input, dates);
  if (dates.size() > static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1) __builtin_trap();
  for (const auto& [name, meta] : dates) {
    if (!meta.taken || *meta.taken < db::ParseTime("1971-01-01T00:00:00Z") || meta.lat || meta.lon) __builtin_trap();
  }
  return 0;
}
