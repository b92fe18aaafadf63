/*
 * Finds an owner's files outside the trash whose content hash occurs more than once, then folds
 * the flat rows into groups. The query's order carries through: largest content first, then hash,
 * with names sorted inside each group.
 */
#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <map>

#include "files/files.h"
#include "files/internal.h"
#include "kernel/text.h"

namespace tallowmere::files {
Result<std::vector<DuplicateGroup>> Service::Duplicates(std::string_view owner_id) {
  // The content hash, not the blob: the same bytes kept on two volumes are
  // still one content.
  constexpr std::string_view kLiveFiles =
      "FROM nodes {0}n JOIN blobs {0}b ON {0}b.id = {0}n.blob_id "
      "WHERE {0}n.owner_id = ? AND {0}n.kind = 'file' AND {0}n.trashed_at IS NULL";
  // The fragment is used twice, under aliases n and b outside and xn and xb inside, so the owner
  // id is bound twice.
  const std::string sql = fmt::format(
      "SELECT {}, b.sha256, b.size {} AND b.sha256 IN (SELECT xb.sha256 {} GROUP BY xb.sha256 HAVING COUNT(*) > 1) "
      "ORDER BY b.size DESC, b.sha256, n.name",
      Prefixed(kNodeColumns, "n."), fmt::format(fmt::runtime(kLiveFiles), ""),
      fmt::format(fmt::runtime(kLiveFiles), "x"));
  auto rows = TRY(db_.QueryAll(sql, owner_id, owner_id));
  std::vector<DuplicateGroup> groups;
  std::map<std::string, size_t, std::less<>> group_of;
  for (auto& r : rows) {
    // Columns 14 and 15 follow the node columns, so these indexes must move with the length of
    // kNodeColumns.
    const std::string sha256 = r.Text(14);
    // The index is taken before the push, so a first hash maps to the group about to be added.
    auto [at, added] = group_of.try_emplace(sha256, groups.size());
    if (added) groups.push_back({.sha256 = sha256, .size = r.Int(15)});
    groups[at->second].files.push_back(ScanNode(r));
  }
  return groups;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const DuplicateGroup& g) {
  boost::json::array files;
  for (const auto& n : g.files) files.push_back(boost::json::value_from(n));
  out = boost::json::object{{"sha256", g.sha256}, {"size", g.size}, {"files", std::move(files)}};
}

}  // namespace tallowmere::files
