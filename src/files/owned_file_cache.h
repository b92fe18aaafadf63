// The nodes their owners asked for a moment ago, with their content's place,
// so that an album's thumbnails skip the database. Internal to files.
//
// An owner holds every right on their node, so the row alone decides; an
// entry serves only a subject who owns it. It serves at most `max_age`, and
// only while the pool's commit count is the one read before the read that
// made it: after any write committed through the pool, the node is read
// again. Changes made by another process are seen after `max_age` at the
// latest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/time.h"
#include "files/files.h"
#include "kernel/text.h"

namespace tallowmere::files {

class OwnedFileCache {
 public:
  using File = std::shared_ptr<const Service::PermittedFile>;

  OwnedFileCache(size_t capacity, std::chrono::nanoseconds max_age) : capacity_(capacity), max_age_(max_age) {}

  // Null unless `owner_id` owns the node and nothing was committed since.
  File Get(std::string_view id, std::string_view owner_id, uint64_t commits, db::Instant now);
  // When full, drops the entries that no longer serve, or all of them if
  // that frees less than half.
  void Put(File file, uint64_t commits, db::Instant now);
  void Clear();

 private:
  struct Entry {
    File file;
    uint64_t commits = 0;
    db::Instant cached_at;
  };

  bool Live(const Entry& entry, uint64_t commits, db::Instant now) const;

  const size_t capacity_;
  const std::chrono::nanoseconds max_age_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
};

}  // namespace tallowmere::files
