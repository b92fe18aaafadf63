// What export sidecars say about media files: Takeout JSON sidecars, iCloud
// Photo Details CSV files and their dates, and the match of a media file to
// its Takeout sidecar.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/time.h"
#include "kernel/io.h"
#include "kernel/text.h"

namespace tallowmere::importer {

inline constexpr size_t kMaxSidecarBytes = 1 << 20;
inline constexpr size_t kMaxPhotoDetailsBytes = size_t{256} << 20;
inline constexpr size_t kMaxAppleDates = 2'000'000;
inline constexpr size_t kSidecarNameRunes = 46;

// Each field absent when unknown; lat and lon are set together.
struct photoMeta {
  std::optional<db::Instant> taken{};
  std::optional<double> lat{}, lon{};
};

// A Takeout sidecar's time and place; none when the sidecar is not usable.
std::optional<photoMeta> parseSidecar(Reader& reader);

// Base file name to what the Photo Details CSV files say about it.
using AppleDates = std::unordered_map<std::string, photoMeta>;

// Adds the dated rows of one Photo Details CSV; a reading error just ends
// the reading.
void parsePhotoDetails(Reader& reader, AppleDates& dates);

// An iCloud date text as an instant in UTC, or none; the local zone is the
// server's.
std::optional<db::Instant> parseAppleDate(std::string_view text);

// The Takeout sidecars of one folder by their own base file name, with an
// index that answers the prefix search without visiting every key.
class SidecarMap {
 public:
  void Set(std::string name, photoMeta meta);
  const photoMeta* Find(std::string_view name) const;
  bool empty() const { return metas_.empty(); }
  size_t size() const { return metas_.size(); }

 private:
  friend std::optional<std::string> matchSidecar(const SidecarMap& sidecars, std::string_view name);

  // The longest key whose stem is a prefix of `text` longer than `min_bytes`
  // and whose duplicate mark is `mark`; empty when there is none.
  std::string_view LongestPrefixKey(std::string_view text, size_t min_bytes, std::string_view mark) const;

  std::unordered_map<std::string, photoMeta, TextHash, std::equal_to<>> metas_;
  // Stem of a key without ".json" to the longest key of each duplicate mark.
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>, TextHash, std::equal_to<>> stems_;
};

// The key of the sidecar that belongs to the media file `name`, or none.
std::optional<std::string> matchSidecar(const SidecarMap& sidecars, std::string_view name);

// The first n code points of `text`, or `text` itself when it has at most n.
std::string truncRunes(std::string_view text, size_t n);

}  // namespace tallowmere::importer
