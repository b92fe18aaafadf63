/*
 * Works out what a subject may do with an object by asking the resolver for the object, then its
 * parents, then the entries of each level. The shortcuts for administrators on system objects and
 * for owners return before any entry is read. Otherwise Effective folds the levels from the root
 * to the object into one set and cuts it to the subject's ceiling, and Check turns that set into
 * success or an error.
 */
#include "authz/engine.h"

#include <algorithm>
#include <chrono>
#include <ranges>

namespace tallowmere::authz {
namespace {

constexpr size_t kMostAncestors = 256;
constexpr std::string_view kTvProfile = "tv";

constexpr std::string_view kSystemObjectTypes[] = {
    "system", "user", "group", "volume", "settings", "backup", "link_registry", "audit", "update",
};

bool IsSystemObject(const Object& object) {
  return std::ranges::find(kSystemObjectTypes, object.type) != std::end(kSystemObjectTypes);
}

// Owner rights belong to signed-in users only, never to link visitors.
bool Owns(const Subject& subject, const Object& object) {
  return subject.link_id.empty() && !subject.user_id.empty() && subject.user_id == object.owner_id;
}

bool Matches(const Entry& entry, const Subject& subject) {
  if (entry.subject_type == "link") return !subject.link_id.empty() && entry.subject_id == subject.link_id;
  // A link id shuts out user and group entries, even when the subject also carries a user id or
  // groups.
  if (!subject.link_id.empty()) return false;
  if (entry.subject_type == "user") return !subject.user_id.empty() && entry.subject_id == subject.user_id;
  if (entry.subject_type == "group") return std::ranges::find(subject.groups, entry.subject_id) != subject.groups.end();
  return false;
}

db::Instant SystemNow() { return db::Instant(std::chrono::system_clock::now()); }

}  // namespace

Engine::Engine(Resolver& resolver) : Engine(resolver, SystemNow) {}

Engine::Engine(Resolver& resolver, Clock clock) : resolver_(resolver), clock_(std::move(clock)) {}

// The object followed by its parents up to the root.
Result<std::vector<Object>> Engine::Ancestry(Object object) const {
  std::vector<Object> chain{std::move(object)};
  while (!chain.back().parent_type.empty()) {
    // Tested only while another parent remains, so an object with 256 ancestors (257 in the chain)
    // passes and one with 257 fails. The same bound ends a loop of parents.
    if (chain.size() > kMostAncestors) return Fail(Error::Msg("authz: ancestry too deep"));
    Object parent = TRY(resolver_.FindObject(chain.back().parent_type, chain.back().parent_id));
    chain.push_back(std::move(parent));
  }
  return chain;
}

Result<Capability> Engine::Effective(std::string_view object_type, std::string_view object_id,
                                     const Subject& subject) const {
  Object object = TRY(resolver_.FindObject(object_type, object_id));
  const bool system = IsSystemObject(object);
  const bool tv = subject.profile == kTvProfile;
  if (system && (subject.is_owner || subject.is_admin)) return tv ? Capability{} : kAll;
  if (Owns(subject, object)) return kAll;

  std::vector<Object> chain = TRY(Ancestry(std::move(object)));
  if (std::ranges::any_of(chain, [&](const Object& o) { return Owns(subject, o); })) return kAll;

  // One reading of the clock serves all levels, so no entry can expire halfway through the walk.
  const db::Instant now = clock_();
  Capability result;
  for (const Object& level : std::views::reverse(chain)) {
    Capability allow;
    Capability deny;
    for (const Entry& entry : TRY(resolver_.Entries(level.type, level.id))) {
      if (!entry.expires_at.IsZero() && entry.expires_at <= now) continue;
      if (!Matches(entry, subject)) continue;
      Capability& side = entry.deny ? deny : allow;
      side = side | entry.capabilities;
    }
    // Denies are subtracted after the allows, so they win within a level: 511 with share denied
    // loses 128 | 256 and leaves 127.
    result = (result | Expand(allow)) - ImpliedBy(deny);
  }
  if (system && tv) return Capability{};
  return result & subject.ceiling;
}

Status Engine::Check(Capability wanted, const Subject& subject, std::string_view object_type,
                     std::string_view object_id) const {
  Result<Capability> held = Effective(object_type, object_id, subject);
  // A missing ancestor arrives here as ErrObjectNotFound too, and is hidden the same way; other
  // failures keep their own error.
  if (!held) return Fail(held.error().Is(ErrObjectNotFound) ? Error(ErrDenied) : held.error());
  if (!held->Has(wanted)) return Fail(ErrDenied);
  return {};
}

}  // namespace tallowmere::authz
