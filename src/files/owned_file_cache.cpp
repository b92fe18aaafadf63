#include "files/owned_file_cache.h"

namespace tallowmere::files {

bool OwnedFileCache::Live(const Entry& entry, uint64_t commits, db::Instant now) const {
  // A clock that went back makes the entry's age unknown.
  return entry.commits == commits && entry.cached_at <= now && now - entry.cached_at < max_age_;
}

OwnedFileCache::File OwnedFileCache::Get(std::string_view id, std::string_view owner_id, uint64_t commits,
                                         db::Instant now) {
  std::lock_guard lock(mu_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return nullptr;
  if (!Live(found->second, commits, now)) {
    entries_.erase(found);
    return nullptr;
  }
  if (found->second.file->node.owner_id != owner_id) return nullptr;
  return found->second.file;
}

void OwnedFileCache::Put(File file, uint64_t commits, db::Instant now) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= capacity_) {
    std::erase_if(entries_, [&](const auto& item) { return !Live(item.second, commits, now); });
    // Each sweep frees at least half: a burst of distinct files then costs
    // one pass over the map per many misses, not one per miss.
    if (entries_.size() > capacity_ / 2) entries_.clear();
  }
  std::string id = file->node.id;
  entries_.insert_or_assign(std::move(id), Entry{std::move(file), commits, now});
}

void OwnedFileCache::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace tallowmere::files
