// How the file tree tells which kind of change it reports to the guard.
#pragma once

#include <filesystem>
#include <string_view>

namespace tallowmere::guard {

// A name that announces a ransom ("README_TO_DECRYPT.txt"), in any letter case.
bool LooksLikeRansomNote(std::string_view name);

// Whether the extension (from the last "." of the last path element, dot
// included, any letter case) changed to a non-empty one: "a.txt" to
// "a.locked" and "a" to "a.locked" are changes, "a.txt" to "a.TXT" or to
// "a" are not.
bool ExtensionChanged(std::string_view old_name, std::string_view new_name);

// Media types whose content is compressed already, so that replacing it by
// incompressible content says nothing; the empty type counts as one.
bool CompressedMime(std::string_view media_type);

// Whether the first 64 KiB of the file barely shrink under the fastest
// DEFLATE, as encrypted content does. False for a file that cannot be read
// or holds less than 4,096 bytes.
bool Incompressible(const std::filesystem::path& content);

}  // namespace tallowmere::guard
