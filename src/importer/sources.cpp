/*
 * Guesses the kind of export from an archive's entry names, then maps each name to path parts and
 * each part to a node name. Splitting treats "\" like "/" and drops "." and "..", so the parts
 * cannot climb out of the target folder. mapPath returns the parts as they were spelled; safeName
 * is the separate step that makes one part valid, and it works on a single part, turning any
 * separator left in it into "_".
 */
#include "importer/sources.h"

#include <algorithm>

#include "files/files.h"
#include "importer/rules.h"
#include "kernel/text.h"
#include "users/fold.h"

namespace tallowmere::importer {
namespace {

constexpr std::array<std::string_view, 4> kJunkNames = {".ds_store", "thumbs.db", "desktop.ini", "__macosx"};
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string Slashed(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The names are compared in lower case, so entries added to kJunkNames must be lower case too.
bool IsJunk(const std::string& part) {
  return part.starts_with("._") || std::ranges::find(kJunkNames, users::Lower(part)) != kJunkNames.end();
}

// The tree refuses C1 controls as it does C0 ones.
bool IsReplaced(char32_t rune) {
  if (rune == 0x202D || rune == 0x202E || (rune >= 0x80 && rune <= 0x9F)) return true;
  // The `rune < 0x80` test must come before the cast: U+012F cut down to one byte would be 0x2F, a
  // "/".
  return rune < 0x80 && (rune < 0x20 || rune == 0x7F ||
                         std::string_view("/\\:*?\"<>|").find(static_cast<char>(rune)) != std::string_view::npos);
}

// When nothing but dots and spaces is there, npos + 1 wraps to 0 and the whole name is erased.
void TrimDotsAndSpaces(std::string& name) { name.erase(name.find_last_not_of(". ") + 1); }

// The width of the last code point of valid UTF-8 text.
size_t LastRuneWidth(std::string_view text) {
  size_t width = 1;
  while (width < text.size() && (static_cast<unsigned char>(text[text.size() - width]) & 0xC0) == 0x80) ++width;
  return width;
}

// The name's parts, without empty ones, "." and "..".
std::vector<std::string> SplitParts(std::string_view name) {
  std::vector<std::string> parts;
  std::string slashed = Slashed(name);
  // A `start` equal to the size yields one last empty part, which is dropped; `end + 1` then
  // passes the size and ends the loop.
  for (size_t start = 0; start <= slashed.size();) {
    size_t end = std::min(slashed.find('/', start), slashed.size());
    std::string_view part = std::string_view(slashed).substr(start, end - start);
    if (!part.empty() && part != "." && part != "..") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::string_view detectSource(std::span<const std::string> names) {
  // Names are tried in order and the first that matches decides, so a later "Takeout/" entry
  // cannot overrule an earlier iCloud one.
  for (const std::string& raw : names) {
    std::string name = Slashed(raw);
    if (name.starts_with("Takeout/")) return kSourceGoogleTakeout;
    if (isPhotoDetails(name) || users::Lower(name).starts_with("icloud ")) return kSourceICloud;
  }
  return kSourceFolderArchive;
}

std::optional<std::vector<std::string>> mapPath(std::string_view name, std::string_view source) {
  if (name.size() > kMaxEntryNameBytes) return std::nullopt;
  std::vector<std::string> parts = SplitParts(name);
  if (parts.empty()) return std::nullopt;
  // The size test keeps an entry that is itself called "Takeout". This step runs before the
  // part-folder one, so "Takeout/PART 2 OF 9/a.jpg" loses both and becomes "a.jpg".
  if (source == kSourceGoogleTakeout && parts.size() > 1 && parts.front() == "Takeout") parts.erase(parts.begin());
  if (parts.size() > 1 && partRE(parts.front())) parts.erase(parts.begin());
  // Depth is counted after the leading folders are gone, so 65 raw parts starting with "Takeout"
  // still fit in a Takeout import.
  if (std::ranges::any_of(parts, IsJunk) || parts.size() > kMaxPathParts) return std::nullopt;
  return parts;
}

bool tooLongToMap(std::string_view name) {
  if (name.size() > kMaxEntryNameBytes) return true;
  std::vector<std::string> parts = SplitParts(name);
  return parts.size() > kMaxPathParts && std::ranges::none_of(parts, IsJunk);
}

std::string safeName(std::string_view part) {
  std::string name;
  name.reserve(part.size());
  for (std::string_view rest = part; !rest.empty();) {
    DecodedRune r = DecodeRune(rest);
    // One bad byte can grow to the three bytes of U+FFFD, which is why the length is cut after the
    // loop and not on the input.
    if (!r.valid) name += kReplacement;
    else if (IsReplaced(r.rune)) name += '_';
    else name += rest.substr(0, r.width);
    rest.remove_prefix(r.width);
  }
  TrimDotsAndSpaces(name);
  while (name.size() > kMaxNameBytes) name.resize(name.size() - LastRuneWidth(name));
  // The cut can bare a dot or a space again.
  TrimDotsAndSpaces(name);
  if (name.empty()) return "_";
  // "CON.txt" names a device on Windows, so the tree refuses it.
  const size_t dot = name.find('.');
  // Without a dot, `dot` is npos and the whole name is the stem; a name starting with a dot has no
  // stem to test.
  if (dot != 0 && files::IsDeviceStem(std::string_view(name).substr(0, dot))) {
    name.insert(dot == std::string::npos ? name.size() : dot, "_");
    while (name.size() > kMaxNameBytes) name.resize(name.size() - LastRuneWidth(name));
  }
  return name;
}

std::string folderKey(std::span<const std::string> parts) {
  std::string key;
  // Written as `i + 1 < size` because `size - 1` would wrap for empty parts; those and a lone file
  // name both give "".
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) key += '/';
    key += parts[i];
  }
  return key;
}

bool isPhotoDetails(std::string_view name) {
  // Trailing slashes are ignored, so "x/Photo Details.csv/" still counts, while a name of slashes
  // alone is refused.
  size_t end = name.find_last_not_of('/');
  if (end == std::string_view::npos) return false;
  std::string_view last = name.substr(0, end + 1);
  // With no slash left, rfind gives npos and adding 1 wraps to 0, keeping the whole name.
  last = last.substr(last.rfind('/') + 1);
  std::string lower = users::Lower(last);
  return lower.starts_with("photo details") && lower.ends_with(".csv");
}

}  // namespace tallowmere::importer
