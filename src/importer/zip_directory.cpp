/*
 * Reads the modification times straight from a zip's central directory. FindDirectory locates the
 * directory through the end record, or the zip64 one behind it, and ReadZipTimes checks that
 * range, loads it whole and steps through its records. ReadExtra then corrects what the fixed
 * fields gave. The list is finally sorted and thinned by local header offset, because its users
 * match it to entries by position.
 */
#include "importer/zip_directory.h"

#include <algorithm>
#include <chrono>
#include <string_view>

namespace tallowmere::importer {
namespace {

const ErrorKind ErrBadDirectory{"zip central directory unreadable"};

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr int64_t kEndMinSize = 22;
constexpr int64_t kMaxCommentSize = 0xFFFF;
constexpr uint16_t kExtendedTimestamp = 0x5455;
constexpr uint16_t kZip64Extra = 0x0001;
// Past this the times are not read; libarchive holds such a directory itself.
constexpr uint64_t kMaxDirectoryBytes = uint64_t{256} << 20;

// Reads a little-endian number; bytes beyond the end count as zero, so a caller that cares about
// length checks it first. The bytes 50 4b 05 06 give 0x06054b50.
uint64_t Little(std::string_view bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width && at + i < bytes.size(); ++i) {
    v |= uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  }
  return v;
}

Result<std::string> ReadExact(ReaderAt& zip, int64_t offset, size_t n) {
  std::string out(n, '\0');
  if (offset < 0) return Fail(ErrBadDirectory);
  const size_t got = TRY(zip.ReadAt(offset, out));
  // A short read is a failure, so callers can rely on having all n bytes.
  if (got != n) return Fail(ErrBadDirectory);
  return out;
}

struct Directory {
  uint64_t entries = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
};

Result<Directory> FindDirectory(ReaderAt& zip, int64_t size) {
  const int64_t tail_size = std::min(size, kEndMinSize + kMaxCommentSize);
  const std::string tail = TRY(ReadExact(zip, size - tail_size, static_cast<size_t>(tail_size)));
  // Goes backwards from the last place an end record fits. For a zip of 100,000 bytes the tail
  // holds 65,557, so the search covers offsets 99,978 down to 34,443. Below 22 bytes the loop does
  // not run at all.
  for (int64_t at = tail_size - kEndMinSize; at >= 0; --at) {
    if (Little(tail, at, 4) != kEndSignature) continue;
    Directory d{Little(tail, at + 10, 2), Little(tail, at + 12, 4), Little(tail, at + 16, 4)};
    // One field at its maximum is enough to take all three values from the zip64 record.
    if (d.entries != 0xFFFF && d.size != 0xFFFFFFFF && d.offset != 0xFFFFFFFF) return d;
    // The zip64 locator is 20 bytes long and directly precedes the end record. When there is no
    // room for it the offset is negative, which ReadExact refuses.
    const int64_t locator = size - tail_size + at - 20;
    const std::string loc = TRY(ReadExact(zip, locator, 20));
    if (Little(loc, 0, 4) != kEnd64LocatorSignature) return Fail(ErrBadDirectory);
    const std::string end64 = TRY(ReadExact(zip, static_cast<int64_t>(Little(loc, 8, 8)), 56));
    if (Little(end64, 0, 4) != kEnd64Signature) return Fail(ErrBadDirectory);
    return Directory{Little(end64, 32, 8), Little(end64, 40, 8), Little(end64, 48, 8)};
  }
  return Fail(ErrBadDirectory);
}

// The extra fields that change what the fixed part says.
void ReadExtra(std::string_view extra, uint64_t compressed, uint64_t uncompressed, ZipTime& out) {
  for (size_t at = 0; at + 4 <= extra.size();) {
    const auto id = static_cast<uint16_t>(Little(extra, at, 2));
    const size_t len = Little(extra, at + 2, 2);
    const std::string_view data = extra.substr(at + 4, std::min(len, extra.size() - at - 4));
    // Bit 0 of the flags says that a modification time follows; the field needs five bytes, one of
    // flags and four of time.
    if (id == kExtendedTimestamp && data.size() >= 5 && (data[0] & 1)) {
      // The seconds are signed: 0xFFFFFFFF is one second before 1970.
      out.mod = db::Instant::FromUnix(static_cast<int32_t>(Little(data, 1, 4)));
    } else if (id == kZip64Extra && out.local_offset == 0xFFFFFFFF) {
      // The 64-bit values appear only for the fields that overflowed, in order.
      size_t skip = (uncompressed == 0xFFFFFFFF ? 8 : 0) + (compressed == 0xFFFFFFFF ? 8 : 0);
      // With both sizes overflowed the offset starts at byte 16, so 24 bytes are needed; with one
      // of them it starts at byte 8.
      if (data.size() >= skip + 8) out.local_offset = Little(data, skip, 8);
    }
    at += 4 + len;
  }
}

}  // namespace

db::Instant DosTimeUTC(uint16_t date, uint16_t time) {
  using namespace std::chrono;
  const year_month_day day{year(1980 + (date >> 9)), month((date >> 5) & 0x0F), std::chrono::day(date & 0x1F)};
  const int hours = time >> 11, minutes = (time >> 5) & 0x3F, seconds = (time & 0x1F) * 2;
  // The bit fields can hold more than a clock shows, such as 62 seconds or month 0. A valid pair
  // is date 0x5A21 with time 0x63C5: 2025-01-01 12:30:10.
  if (!day.ok() || hours > 23 || minutes > 59 || seconds > 59) return {};
  const sys_seconds at = sys_days(day) + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
                         std::chrono::seconds(seconds);
  return db::Instant::FromUnix(at.time_since_epoch().count());
}

Result<ZipDirectory> ReadZipTimes(ReaderAt& zip, int64_t size) {
  const Directory d = TRY(FindDirectory(zip, size));
  // The size is checked before it is subtracted, so the last comparison cannot wrap, and before
  // ReadExact allocates that much.
  if (d.size > kMaxDirectoryBytes || d.size > static_cast<uint64_t>(size) || d.offset > static_cast<uint64_t>(size) - d.size) {
    return Fail(ErrBadDirectory);
  }
  const std::string dir = TRY(ReadExact(zip, static_cast<int64_t>(d.offset), d.size));
  std::vector<ZipTime> times;
  for (size_t at = 0; at + 46 <= dir.size() && Little(dir, at, 4) == kCentralSignature;) {
    const size_t name_len = Little(dir, at + 28, 2), extra_len = Little(dir, at + 30, 2),
                 comment_len = Little(dir, at + 32, 2);
    // A record cut off in its name or extra fields ends the reading; the times gathered so far are
    // kept.
    if (at + 46 + name_len + extra_len > dir.size()) break;
    ZipTime t;
    t.name = dir.substr(at + 46, name_len);
    t.local_offset = Little(dir, at + 42, 4);
    t.mod = DosTimeUTC(static_cast<uint16_t>(Little(dir, at + 14, 2)), static_cast<uint16_t>(Little(dir, at + 12, 2)));
    // Has to follow the fixed fields, since it replaces the DOS time and looks for the overflow
    // mark in local_offset.
    ReadExtra(std::string_view(dir).substr(at + 46 + name_len, extra_len), Little(dir, at + 20, 4),
              Little(dir, at + 24, 4), t);
    times.push_back(std::move(t));
    at += 46 + name_len + extra_len + comment_len;
  }
  // Stable, so that of records sharing an offset the first in the directory is kept: offsets 500,
  // 0, 500 become 0 and the first 500.
  std::stable_sort(times.begin(), times.end(),
                   [](const ZipTime& a, const ZipTime& b) { return a.local_offset < b.local_offset; });
  auto repeated = std::unique(times.begin(), times.end(),
                              [](const ZipTime& a, const ZipTime& b) { return a.local_offset == b.local_offset; });
  times.erase(repeated, times.end());
  return ZipDirectory{d.entries, std::move(times)};
}

}  // namespace tallowmere::importer
