// What a subject may do with an object: a set of nine capabilities, stored
// as its integer value. Granting one implies the lesser ones (edit implies
// download, which implies view...); Expand closes a set under those
// implications and ImpliedBy widens a deny to everything that implies it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/error.h"

namespace tallowmere::authz {

struct Capability {
  uint16_t bits = 0;

  // Every bit of `wanted` is present; the empty set always is.
  constexpr bool Has(Capability wanted) const { return (bits & wanted.bits) == wanted.bits; }
  // The names of the set bits in bit order joined by ","; unknown bits are
  // left out.
  std::string String() const;

  friend constexpr Capability operator|(Capability a, Capability b) { return {uint16_t(a.bits | b.bits)}; }
  friend constexpr Capability operator-(Capability a, Capability b) { return {uint16_t(a.bits & ~b.bits)}; }
  friend constexpr Capability operator&(Capability a, Capability b) { return {uint16_t(a.bits & b.bits)}; }
  friend constexpr bool operator==(Capability, Capability) = default;
};

inline constexpr Capability kView{1};
inline constexpr Capability kPreview{2};
inline constexpr Capability kPlay{4};
inline constexpr Capability kDownload{8};
inline constexpr Capability kUpload{16};
inline constexpr Capability kEdit{32};
inline constexpr Capability kDelete{64};
inline constexpr Capability kShare{128};
inline constexpr Capability kManage{256};
inline constexpr Capability kAll{511};

// Names separated by ",", white space around them and empty pieces ignored,
// letter case significant; no implications applied. An unknown name fails
// with "authz: unknown capability \"...\"".
Result<Capability> Parse(std::string_view text);

// The set with everything its members imply.
Capability Expand(Capability set);

// Every capability whose expansion meets `set`.
Capability ImpliedBy(Capability set);

}  // namespace tallowmere::authz
