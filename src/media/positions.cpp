/*
 * Keeps how far each user has got in each node, as one row per pair in playback_positions.
 * SetPosition applies the thresholds when it writes, so the reading methods only filter on the
 * stored finished flag. PositionFrom reads columns by number, so both SELECT statements must list
 * the same five in the same order.
 */
#include <boost/json/object.hpp>

#include "db/time.h"
#include "media/media.h"

namespace tallowmere::media {
namespace {

// position × 100 ≥ duration × percent, exact for every 64-bit input.
bool AtLeastPercent(int64_t position, int64_t duration, int percent) {
  return static_cast<__int128>(position) * 100 >= static_cast<__int128>(duration) * percent;
}

Position PositionFrom(const db::Row& row) {
  return {.node_id = row.Text(0),
          .position_ms = row.Int(1),
          .duration_ms = row.OptInt(2).value_or(0),
          .finished = row.Int(3) == 1,
          .updated_at = row.Text(4)};
}

}  // namespace

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Position& p) {
  boost::json::object o;
  o["node_id"] = p.node_id;
  o["position_ms"] = p.position_ms;
  // Zero stands for an unknown duration, which is also what a null column is read as.
  if (p.duration_ms != 0) o["duration_ms"] = p.duration_ms;
  o["finished"] = p.finished;
  o["updated_at"] = p.updated_at;
  out = std::move(o);
}

Status Service::SetPosition(std::string_view user_id, std::string_view node_id, int64_t position_ms,
                            int64_t duration_ms) {
  const bool known = duration_ms >= 1;
  const bool finished = known && AtLeastPercent(position_ms, duration_ms, 95);
  // Below 5 percent the row is deleted, so going back to the start forgets the position. With
  // 100000 ms, 4999 is dropped, 5000 is stored and 95000 counts as finished. Without a known
  // duration the position is stored and never finished.
  if (known && !finished && !AtLeastPercent(position_ms, duration_ms, 5)) {
    TRY(db_.Exec("DELETE FROM playback_positions WHERE user_id = ? AND node_id = ?", user_id, node_id));
    return {};
  }
  // Every value is replaced, so going back from 96 to 50 percent clears the finished flag again.
  TRY(db_.Exec("INSERT INTO playback_positions (user_id, node_id, position_ms, duration_ms, finished, updated_at) "
               "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (user_id, node_id) DO UPDATE SET "
               "position_ms = excluded.position_ms, duration_ms = excluded.duration_ms, "
               "finished = excluded.finished, updated_at = excluded.updated_at",
               user_id, node_id, position_ms, duration_ms, int64_t{finished ? 1 : 0}, db::FormatTime(now_())));
  return {};
}

Result<std::optional<Position>> Service::GetPosition(std::string_view user_id, std::string_view node_id) {
  Result<db::Row> row = db_.QueryRow(
      "SELECT node_id, position_ms, duration_ms, finished, updated_at FROM playback_positions "
      "WHERE user_id = ? AND node_id = ?",
      user_id, node_id);
  if (!row) {
    // Having no position is a normal answer; other database errors are passed on.
    if (row.error().Is(db::ErrNoRows)) return std::nullopt;
    return Fail(row.error());
  }
  return PositionFrom(*row);
}

Result<std::vector<Position>> Service::ContinueWatching(std::string_view user_id, int limit) {
  // The join hides positions of trashed nodes without deleting them.
  auto rows = TRY(db_.Query(
      "SELECT p.node_id, p.position_ms, p.duration_ms, p.finished, p.updated_at FROM playback_positions p "
      "JOIN nodes n ON n.id = p.node_id WHERE p.user_id = ? AND p.finished = 0 AND n.trashed_at IS NULL "
      "ORDER BY p.updated_at DESC LIMIT ?",
      user_id, int64_t{limit}));
  std::vector<Position> out;
  while (auto row = TRY(rows.Next())) out.push_back(PositionFrom(*row));
  return out;
}

}  // namespace tallowmere::media
