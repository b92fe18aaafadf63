/*
 * Turns Takeout sidecar JSON into a time and place, and finds which sidecar belongs to a media
 * file. parseSidecar reads one bounded JSON value, checks the kinds of the members it needs and
 * then picks the usable values. SidecarMap::Set fills two indexes together: metas_ answers exact
 * names, stems_ answers prefixes split by duplicate mark. matchSidecar tries exact names first and
 * asks the prefix index only when all of them miss, so sidecars must be Set before a search can
 * find them.
 */
#include "importer/meta.h"

#include <boost/json/stream_parser.hpp>

#include <array>
#include <charconv>

#include "importer/rules.h"
#include "kernel/text.h"
#include "users/fold.h"

namespace tallowmere::importer {
namespace {

namespace json = boost::json;

// Kept in lower case because matchSidecar compares them with a lowered stem.
constexpr std::array<std::string_view, 6> editedSuffixes = {
    "-edited", "-bearbeitet", "-modifié", "-editado", "-modificato", "-bewerkt",
};
constexpr std::string_view kJSON = ".json";
constexpr std::string_view kSupplemental = ".supplemental-metadata";

// One JSON value from the first kMaxSidecarBytes of the reader; what follows
// the value is ignored.
std::optional<json::value> ReadOneValue(Reader& reader) {
  json::stream_parser parser;
  std::array<char, 16384> buffer;
  size_t left = kMaxSidecarBytes;
  boost::system::error_code ec;
  while (!parser.done()) {
    size_t n = 0;
    if (left > 0) {
      auto read = reader.Read(std::span<char>(buffer.data(), std::min(buffer.size(), left)));
      if (!read) return std::nullopt;
      n = *read;
    }
    // Zero means the stream ended or the byte budget is spent. finish then completes the value or
    // reports it as cut short, so the loop cannot spin.
    if (n == 0) {
      parser.finish(ec);
    } else {
      parser.write_some(buffer.data(), n, ec);
      left -= n;
    }
    if (ec) return std::nullopt;
  }
  return parser.release();
}

// The member `key` of `object` when it has the wanted kind; null and a
// missing key read as absent, any other kind as an error.
enum class Member { kAbsent, kPresent, kWrongType };

Member Find(const json::object& object, std::string_view key, json::kind kind, const json::value*& out) {
  auto it = object.find(key);
  if (it == object.end() || it->value().is_null()) return Member::kAbsent;
  // A wanted double_ stands for any number, since the parser stores 0 as an integer and 48.1 as a
  // double.
  bool fits = kind == json::kind::double_ ? it->value().is_number() : it->value().kind() == kind;
  if (!fits) return Member::kWrongType;
  out = &it->value();
  return Member::kPresent;
}

struct Place {
  double lat = 0, lon = 0;
};

// A "geoData"-shaped member; none when a key has the wrong type.
std::optional<Place> ReadPlace(const json::object& sidecar, std::string_view key) {
  Place place;
  const json::value* geo = nullptr;
  Member m = Find(sidecar, key, json::kind::object, geo);
  if (m == Member::kWrongType) return std::nullopt;
  // An absent place reads as 0,0, which parseSidecar treats as no place.
  if (m == Member::kAbsent) return place;
  for (auto [name, field] : {std::pair{"latitude", &place.lat}, std::pair{"longitude", &place.lon}}) {
    const json::value* number = nullptr;
    Member n = Find(geo->get_object(), name, json::kind::double_, number);
    if (n == Member::kWrongType) return std::nullopt;
    if (n == Member::kPresent) *field = number->to_number<double>();
  }
  return place;
}

// Signed 64-bit decimal seconds: one optional sign, then digits only.
std::optional<int64_t> ParseInt64(std::string_view text) {
  // from_chars accepts a minus sign but no plus, so a leading plus is taken off first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.starts_with('+')) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow sets ec, and a stray character leaves end short of the text: "12x" stops at the x and
  // is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool IsZero(const Place& p) { return p.lat == 0 && p.lon == 0; }

}  // namespace

std::optional<photoMeta> parseSidecar(Reader& reader) {
  std::optional<json::value> doc = ReadOneValue(reader);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::object& sidecar = doc->get_object();
  const json::value* taken_time = nullptr;
  const json::value* timestamp = nullptr;
  Member t = Find(sidecar, "photoTakenTime", json::kind::object, taken_time);
  // Reusing t lets a missing or mistyped timestamp count like a missing or mistyped
  // photoTakenTime.
  if (t == Member::kPresent) t = Find(taken_time->get_object(), "timestamp", json::kind::string, timestamp);
  std::optional<Place> geo = ReadPlace(sidecar, "geoData");
  std::optional<Place> exif = ReadPlace(sidecar, "geoDataExif");
  if (t == Member::kWrongType || !geo || !exif) return std::nullopt;
  // The kAbsent test must come first: timestamp is still null in that case.
  if (t == Member::kAbsent || timestamp->get_string().empty()) return std::nullopt;

  photoMeta meta;
  std::optional<int64_t> seconds = ParseInt64(timestamp->get_string());
  // A time that is unreadable, zero, negative or too late only leaves taken unset; the sidecar
  // stays usable for its place.
  if (seconds && *seconds > 0 && *seconds <= kLastUnixSecond) meta.taken = db::Instant::FromUnix(*seconds);
  const Place* place = !IsZero(*geo) ? &*geo : !IsZero(*exif) ? &*exif : nullptr;
  if (place) {
    meta.lat = place->lat;
    meta.lon = place->lon;
  }
  return meta;
}

std::string truncRunes(std::string_view text, size_t n) {
  // Text that fits is returned byte for byte. Only a cut replaces invalid bytes with U+FFFD:
  // "a\xffzz" cut to 3 gives "a", U+FFFD, "z".
  if (CountRunes(text) <= n) return std::string(text);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    DecodedRune r = DecodeRune(text);
    out += r.valid ? text.substr(0, r.width) : std::string_view("\xEF\xBF\xBD");
    text.remove_prefix(r.width);
  }
  return out;
}

// "IMG_0001.jpg(1).json" is filed under stem "IMG_0001.jpg" with mark "(1)". trimmed and split are
// views into name, so name may be moved only in the last statement.
void SidecarMap::Set(std::string name, photoMeta meta) {
  std::string_view trimmed = name;
  if (trimmed.ends_with(kJSON)) trimmed.remove_suffix(kJSON.size());
  DupSplit split = dupRE(trimmed).value_or(DupSplit{trimmed, {}});
  auto& marks = stems_[std::string(split.stem)];
  auto same = std::ranges::find(marks, split.mark, &std::pair<std::string, std::string>::first);
  if (same == marks.end()) marks.emplace_back(split.mark, name);
  else if (name.size() > same->second.size()) same->second = name;
  metas_.insert_or_assign(std::move(name), meta);
}

const photoMeta* SidecarMap::Find(std::string_view name) const {
  auto it = metas_.find(name);
  return it == metas_.end() ? nullptr : &it->second;
}

// Probes each prefix of text from min_bytes + 1 bytes up, so the cost follows the length of text
// and not the number of keys. The returned view points into stems_.
std::string_view SidecarMap::LongestPrefixKey(std::string_view text, size_t min_bytes, std::string_view mark) const {
  std::string_view best;
  for (size_t length = min_bytes + 1; length <= text.size(); ++length) {
    auto it = stems_.find(text.substr(0, length));
    if (it == stems_.end()) continue;
    for (const auto& [key_mark, key] : it->second) {
      if (key_mark == mark && key.size() > best.size()) best = key;
    }
  }
  return best;
}

std::optional<std::string> matchSidecar(const SidecarMap& sidecars, std::string_view name) {
  size_t dot = name.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  DupSplit file{name.substr(0, name.size() - extension.size()), {}};
  // The mark comes off before the edited suffix is looked for: "IMG_0001-edited(1)" gives
  // "IMG_0001-edited" and "(1)".
  if (auto split = dupRE(file.stem)) file = *split;

  std::vector<std::string_view> stems = {file.stem};
  std::string lower = users::Lower(file.stem);
  for (std::string_view suffix : editedSuffixes) {
    if (lower.ends_with(suffix)) stems.push_back(file.stem.substr(0, file.stem.size() - std::min(suffix.size(), file.stem.size())));
  }

  for (std::string_view stem : stems) {
    std::string with_extension = std::string(stem) + std::string(extension);
    for (const std::string& base : {with_extension, with_extension + std::string(kSupplemental), std::string(stem)}) {
      // The cut applies before the mark and ".json" are added, so these two never count towards
      // the rune limit.
      for (const std::string& form : {base, truncRunes(base, kSidecarNameRunes)}) {
        std::string key = form + std::string(file.mark) + std::string(kJSON);
        if (sidecars.Find(key)) return key;
      }
    }
  }
  std::string_view best;
  for (std::string_view stem : stems) {
    std::string wanted = std::string(stem) + std::string(extension) + std::string(kSupplemental);
    std::string_view key = sidecars.LongestPrefixKey(wanted, stem.size(), file.mark);
    // The strict comparison lets the unshortened stem, searched first, win a tie.
    if (key.size() > best.size()) best = key;
  }
  if (best.empty()) return std::nullopt;
  return std::string(best);
}

}  // namespace tallowmere::importer
