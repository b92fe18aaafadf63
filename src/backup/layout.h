// What the backup's run, check and restore agree on.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "kernel/error.h"

namespace tallowmere::backup {

// The string at `key`; empty when there is none.
std::string TextOf(const boost::json::object& o, std::string_view key);

// 64 lower-case hex digits: the only content hash that may name a file.
bool ValidHash(std::string_view sha256);
// <folder>/blobs/<hash[0:2]>/<hash[2:4]>/<hash>, for a ValidHash only.
std::filesystem::path BlobPath(const std::filesystem::path& folder, std::string_view sha256);

// "<step> <path>: <reason>" for an errno, of ErrNoSpace on a full drive.
Error FileError(std::string_view step, const std::filesystem::path& path, int err);
// Renames a finished part file over `dst` and syncs the folder; the part
// file goes when the rename fails.
Status InstallPart(const std::filesystem::path& part, const std::filesystem::path& dst);

// The one row per content whose stored form the backup keeps, when the
// same content sits on several volumes as different bytes: the lowest id.
inline constexpr std::string_view kKeptRows =
    "SELECT id, volume_id, sha256, size, COALESCE(stored_sha256, sha256), COALESCE(stored_size, size) FROM blobs "
    "WHERE id IN (SELECT MIN(id) FROM blobs GROUP BY sha256)";

// One content the backup keeps, as read from the database copy.
struct BlobRow {
  std::string volume_id{};
  std::string sha256{};
  int64_t size = 0;
  std::string stored_sha256{};
  int64_t stored_size = 0;
  bool several_forms = false;  // other volumes hold this content as other bytes
  bool copied_now = false;     // by this run, hashed on the way
  bool failed_now = false;     // this run could not copy it
};

// The volume roots by id.
using Roots = std::map<std::string, std::filesystem::path>;

// Copies the blob from the live store over whatever `target` holds of it.
Status CopyFromStore(const Roots& roots, const BlobRow& blob, const std::filesystem::path& target);

// How many copies one run re-hashes so that `copies` are all covered by the
// runs of `days` days, one every `interval_hours`; 0 for days <= 0.
int64_t SliceSize(int64_t copies, int64_t days, int64_t interval_hours);

struct Rehashed {
  int64_t rehashed = 0;
  int64_t repaired = 0;
  std::vector<std::string> errors{};
};
// Re-hashes the copies that earlier runs could not repair and the next
// `slice` copies in hash order, copying damaged ones again from the store.
Rehashed RehashSlice(std::stop_token stop, db::Pool& db, const std::filesystem::path& target,
                     const std::vector<BlobRow>& rows, const Roots& roots, int64_t slice);

}  // namespace tallowmere::backup
