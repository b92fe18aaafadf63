// The modification times of a zip's entries, read from its central
// directory: libarchive turns the legacy DOS fields into an instant through
// the process's local zone, where they are meant as UTC here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/time.h"
#include "kernel/error.h"
#include "kernel/io.h"

namespace tallowmere::importer {

struct ZipTime {
  uint64_t local_offset = 0;  // of the entry's local header
  std::string name{};         // the stored bytes
  db::Instant mod{};          // the extended timestamp when present, else the DOS fields as UTC
};

struct ZipDirectory {
  uint64_t declared_entries = 0;  // as the end record says
  // In the order libarchive's seekable reader visits the entries: by local
  // header offset, one per offset.
  std::vector<ZipTime> times{};
};

Result<ZipDirectory> ReadZipTimes(ReaderAt& zip, int64_t size);

// The DOS date and time fields as UTC; zero when they name no valid time.
db::Instant DosTimeUTC(uint16_t date, uint16_t time);

}  // namespace tallowmere::importer
