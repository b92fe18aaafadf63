/*
 * Prints and parses capability sets and follows the implications between capabilities in both
 * directions. Every function here walks one table, so a capability without a row there would be
 * left out of the text, rejected by the parser and ignored by both implication walks.
 */
#include "authz/capability.h"

#include <array>

#include "kernel/text.h"

namespace tallowmere::authz {
namespace {

struct Named {
  Capability capability;
  std::string_view name;
  Capability implies;  // directly
};

// In bit order.
constexpr std::array<Named, 9> kCapabilities{{
    {kView, "view", {}},
    {kPreview, "preview", kView},
    {kPlay, "play", kView},
    {kDownload, "download", kPreview | kPlay},
    {kUpload, "upload", kView},
    {kEdit, "edit", kDownload | kUpload},
    {kDelete, "delete", kView},
    {kShare, "share", kView},
    {kManage, "manage", kEdit | kDelete | kShare},
}};

}  // namespace

std::string Capability::String() const {
  std::string text;
  for (const Named& c : kCapabilities) {
    if (!Has(c.capability)) continue;
    if (!text.empty()) text += ',';
    text += c.name;
  }
  return text;
}

Result<Capability> Parse(std::string_view text) {
  Capability set;
  while (true) {
    size_t comma = text.find(',');
    std::string_view piece = TrimAsciiSpace(text.substr(0, comma));
    if (!piece.empty()) {
      const Named* found = nullptr;
      for (const Named& c : kCapabilities) {
        if (c.name == piece) found = &c;
      }
      if (!found) return Fail(Error::Msg("authz: unknown capability " + Quote(piece)));
      set = set | found->capability;
    }
    // With no comma left, substr above was given npos and took the whole rest, so the last piece
    // is already handled.
    if (comma == std::string_view::npos) return set;
    text.remove_prefix(comma + 1);
  }
}

Capability Expand(Capability set) {
  // One pass is not enough, because rows come before those that imply them: manage gains edit in
  // the first pass, download in the second and preview in the third.
  for (Capability before; before != set;) {
    before = set;
    for (const Named& c : kCapabilities) {
      if (set.Has(c.capability)) set = set | c.implies;
    }
  }
  return set;
}

Capability ImpliedBy(Capability set) {
  Capability implying;
  for (const Named& c : kCapabilities) {
    // Any overlap counts: share expands to 129 and manage to 511, so a set of 128 yields 128 |
    // 256.
    if ((Expand(c.capability).bits & set.bits) != 0) implying = implying | c.capability;
  }
  return implying;
}

}  // namespace tallowmere::authz
