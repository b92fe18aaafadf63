// What the backup's run, check and restore agree on.
#pragma once

#include <filesystem>
#include <string_view>

#include "kernel/error.h"

namespace tallowmere::backup {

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

}  // namespace tallowmere::backup
