// Export kinds and the rules that turn archive entry names into folder paths
// and valid node names. Pure functions: no database, no blobs, no network.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::importer {

inline constexpr std::string_view kSourceGoogleTakeout = "google_takeout";
inline constexpr std::string_view kSourceICloud = "icloud";
inline constexpr std::string_view kSourceFolderArchive = "folder_archive";

// Lower-cased base names that a Takeout import never imports as files.
inline constexpr std::array<std::string_view, 5> takeoutSkip = {
    "metadata.json", "print-subscriptions.json", "shared_album_comments.json", "user-generated-memory-titles.json",
    "archive_browser.html",
};

// Entry names longer than this are skipped: 64 parts of 255 bytes fit, and
// no hostile archive makes the importer keep longer ones.
inline constexpr size_t kMaxEntryNameBytes = 16384;
inline constexpr size_t kMaxPathParts = 64;
inline constexpr size_t kMaxNameBytes = 255;

// The kind of export the first deciding entry name points to.
std::string_view detectSource(std::span<const std::string> names);

// The path parts under the import's target folder, the last being the
// entry's own name, not yet made safe; none when the entry is skipped.
std::optional<std::vector<std::string>> mapPath(std::string_view name, std::string_view source);

// Whether mapPath refuses the name for its length or depth rather than by
// a skip rule: an entry that is lost, not passed over.
bool tooLongToMap(std::string_view name);

// A valid node name for one path part.
std::string safeName(std::string_view part);

// The key of the folder holding an entry: its parts but the last, joined
// with "/".
std::string folderKey(std::span<const std::string> parts);

// Whether an entry name is an iCloud Photo Details CSV.
bool isPhotoDetails(std::string_view name);

}  // namespace tallowmere::importer
