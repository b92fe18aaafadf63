// The staging folder's files; internal to update.
#pragma once

#include <filesystem>

#include "update/update.h"

namespace tallowmere::update {

std::filesystem::path StagingFolder(const std::filesystem::path& data_dir);
std::filesystem::path PendingPath(const std::filesystem::path& data_dir);
// Replaces "pending.json" whole (mode 0600).
Status WritePending(const std::filesystem::path& data_dir, const Staged& staged);
// Removes the record's executable when it lies in the staging folder;
// a record pointing elsewhere is not followed.
void RemoveStagedExecutable(const std::filesystem::path& data_dir, const Staged& staged);
// The given key, or the built-in one, as 32 raw bytes.
Result<std::string> BuiltInOr(std::string_view configured);

}  // namespace tallowmere::update
