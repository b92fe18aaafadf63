/*
 * Orders version strings, limits which characters they may hold and spreads instance ids over 100
 * buckets. All of it is pure computation on the text passed in.
 */
#include <array>
#include <charconv>
#include <cstdint>

#include "kernel/text.h"
#include "update/update.h"

namespace tallowmere::update {
namespace {

struct Split {
  std::array<int64_t, 3> numbers{};
  std::optional<std::string_view> suffix;
};

int64_t Number(std::string_view piece) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  return ec == std::errc{} && end == piece.data() + piece.size() ? n : 0;
}

// Parts that are absent or not a whole number count as 0, so "v1.4-rc2" becomes 1, 4, 0 with
// suffix "rc2". The suffix views the caller's text and must not outlive it.
Split SplitVersion(std::string_view v) {
  v = TrimAsciiSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  Split out;
  if (size_t cut = v.find_first_of("-+"); cut != std::string_view::npos) {
    out.suffix = v.substr(cut + 1);
    v = v.substr(0, cut);
  }
  for (size_t i = 0; i < 3 && !v.empty(); ++i) {
    size_t dot = i < 2 ? v.find('.') : std::string_view::npos;
    out.numbers[i] = Number(v.substr(0, dot));
    v = dot == std::string_view::npos ? std::string_view{} : v.substr(dot + 1);
  }
  return out;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  const Split x = SplitVersion(a), y = SplitVersion(b);
  for (size_t i = 0; i < 3; ++i) {
    if (x.numbers[i] != y.numbers[i]) return x.numbers[i] < y.numbers[i] ? -1 : 1;
  }
  if (x.suffix == y.suffix) return 0;
  // With equal numbers, a version without a suffix ranks higher: 1.2.0 comes after 1.2.0-rc1.
  if (!x.suffix) return 1;
  if (!y.suffix) return -1;
  return *x.suffix < *y.suffix ? -1 : 1;
}

bool SafeVersion(std::string_view version) {
  if (version.empty()) return false;
  for (char c : version) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-' || c == '+';
    if (!allowed) return false;
  }
  return true;
}

// FNV-1a over the bytes, reduced to 0 to 99; the same id lands in the same bucket on every run.
int Bucket(std::string_view instance_id) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : instance_id) {
    hash ^= c;
    hash *= 16777619u;
  }
  return static_cast<int>(hash % 100);
}

}  // namespace tallowmere::update
