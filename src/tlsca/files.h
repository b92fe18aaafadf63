// The authority's two files in the data folder, written so that a crash
// never leaves one of them half-written. Internal to tlsca.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/error.h"

namespace tallowmere::tlsca {

// The whole file, or nothing when it does not exist.
Result<std::optional<std::string>> ReadIfExists(const std::filesystem::path& path);

// Writes "<name>.part" with exactly `mode`, flushes it to disk, renames it
// over `name` and flushes the folder.
Status ReplaceFile(const std::filesystem::path& dir, std::string_view name, std::string_view data, mode_t mode);

// Removes `name` when it exists and flushes the folder.
Status RemoveIfExists(const std::filesystem::path& dir, std::string_view name);

}  // namespace tallowmere::tlsca
