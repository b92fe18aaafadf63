/*
 * Serves the change feed: a client passes its last cursor, gets the owner's later changes in
 * sequence order, and continues from next_cursor. Repeated changes to a node collapse within a
 * page, and each surviving entry carries the node as it is now rather than as it was at that
 * change.
 */
#include <boost/json/object.hpp>

#include <unordered_map>

#include "files/files.h"
#include "files/internal.h"

namespace tallowmere::files {
namespace {

constexpr int kDefaultChanges = 500;
constexpr int kMaxChanges = 1000;

}  // namespace

Result<ChangePage> Service::Changes(std::string_view owner_id, int64_t cursor, int limit) {
  const int page_size = limit >= 1 && limit <= kMaxChanges ? limit : kDefaultChanges;
  auto rows = TRY(db_.QueryAll(
      "SELECT seq, node_id, COALESCE(parent_id, ''), op, ts FROM node_changes "
      "WHERE owner_id = ? AND seq > ? ORDER BY seq LIMIT ?",
      owner_id, cursor, page_size));
  // An empty page hands the cursor back, so a client that has caught up keeps its place.
  ChangePage page{.next_cursor = rows.empty() ? cursor : rows.back().Int(0)};
  // Each node once a page, where its latest change stands.
  std::unordered_map<std::string, size_t> last_row;
  // Later rows overwrite earlier ones: for nodes A, B, A the map ends with A at 2 and B at 1, so
  // row 0 is skipped below.
  for (size_t i = 0; i < rows.size(); ++i) last_row[rows[i].Text(1)] = i;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    Change change{.seq = r.Int(0), .node_id = r.Text(1), .parent_id = r.Text(2), .op = r.Text(3), .at = r.Text(4)};
    if (last_row[change.node_id] != i) continue;
    if (change.op != "delete") {
      auto node = GetNode(db_, change.node_id);
      if (node) {
        change.node = std::move(*node);
      } else if (node.error().Is(ErrNotFound)) {
        // The node went after this change was logged, so there is no present state to send.
        change.op = "delete";
      } else {
        // Reporting a live node as deleted would make clients drop it.
        return Fail(node.error());
      }
    }
    page.changes.push_back(std::move(change));
  }
  return page;
}

Result<int64_t> Service::LatestCursor(std::string_view owner_id) {
  auto row = TRY(db_.QueryRow("SELECT MAX(seq) FROM node_changes WHERE owner_id = ?", owner_id));
  // MAX over no rows still yields one row, holding NULL.
  return row.IsNull(0) ? 0 : row.Int(0);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Change& c) {
  boost::json::object o;
  o["seq"] = c.seq;
  o["node_id"] = c.node_id;
  if (!c.parent_id.empty()) o["parent_id"] = c.parent_id;
  o["op"] = c.op;
  o["at"] = c.at;
  if (c.node) o["node"] = boost::json::value_from(*c.node);
  out = std::move(o);
}

}  // namespace tallowmere::files
