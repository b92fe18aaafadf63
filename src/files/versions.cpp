#include "files/files.h"
#include "ids/ids.h"

namespace tallowmere::files {

Status Service::RecordVersion(db::Querier& q, const Node& before, std::string_view reason, std::string_view user_id,
                              std::string_view valid_until) {
  if (versions_.keep <= 0) return store_.Release(q, before.blob_id);
  TRY(q.Exec(
      "INSERT INTO node_versions (id, node_id, version, blob_id, size, mime, name, valid_from, valid_until, reason, "
      "created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      ids::New(), before.id, before.version, before.blob_id, before.size,
      before.mime.empty() ? std::optional<std::string>() : before.mime, before.name, db::FormatTime(before.updated_at),
      valid_until, reason, user_id.empty() ? std::optional<std::string>() : std::string(user_id)));
  auto beyond = TRY(q.QueryAll(
      "SELECT id, blob_id FROM node_versions WHERE node_id = ? ORDER BY valid_until DESC LIMIT -1 OFFSET ?", before.id,
      versions_.keep));
  for (const auto& r : beyond) {
    TRY(q.Exec("DELETE FROM node_versions WHERE id = ?", r.Text(0)));
    TRY(store_.Release(q, r.Text(1)));
  }
  return {};
}

Status Service::DropVersions(db::Querier& q, std::string_view node_id) {
  auto rows = TRY(q.QueryAll("SELECT id, blob_id FROM node_versions WHERE node_id = ?", node_id));
  for (const auto& r : rows) {
    TRY(q.Exec("DELETE FROM node_versions WHERE id = ?", r.Text(0)));
    TRY(store_.Release(q, r.Text(1)));
  }
  return {};
}

}  // namespace tallowmere::files
