/*
 * Keeps optional times, coordinates and a source per node in node_meta, and finds which contents
 * an owner already holds. SetMeta passes the service's own connection to SetMetaIn, whose upsert
 * merges new values into the row, and FillMeta copies the row into a file's Node. Both lookups by
 * SHA-256 join nodes to blobs and skip trashed files; VisibleFileWithContent also asks CheckCap
 * what the subject may view.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "files/files.h"
#include "files/internal.h"
#include "kernel/text.h"

namespace tallowmere::files {
namespace {

constexpr size_t kMaxHashes = 500;
// Copies of one content looked at for one the subject may view.
constexpr int64_t kMaxContentCandidates = 20;

bool IsHexDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Both bounds are inside: 90 passes as a latitude, 90.5 does not. An absent value, NaN or infinity
// fails.
bool InRange(const std::optional<double>& value, double bound) {
  return value && std::isfinite(*value) && *value >= -bound && *value <= bound;
}

}  // namespace

// Half a coordinate pair counts as nothing, but a zero time that is present counts as content and
// becomes NULL only in TimeOrNil.
bool Meta::Empty() const { return !taken_at && !modified_at && !(latitude && longitude) && source.empty(); }

db::Value TimeOrNil(const std::optional<db::Instant>& time) {
  if (!time || time->IsZero()) return nullptr;
  return *time;
}

Status Service::SetMeta(std::string_view node_id, const Meta& meta) { return SetMetaIn(db_, node_id, meta); }

Status Service::SetMetaIn(db::Querier& q, std::string_view node_id, const Meta& meta) {
  if (meta.Empty()) return {};
  // The pair stands or falls together: latitude 95 with longitude 11.5 binds NULL for both, which
  // leaves a stored pair untouched.
  const bool located = InRange(meta.latitude, 90) && InRange(meta.longitude, 180);
  const db::Value latitude = located ? db::Value(*meta.latitude) : db::Value(nullptr);
  const db::Value longitude = located ? db::Value(*meta.longitude) : db::Value(nullptr);
  const db::Value source = meta.source.empty() ? db::Value(nullptr) : db::Value(meta.source);
  // A NULL in the offered row keeps the stored value, so a write can replace a field but not clear
  // it.
  TRY(q.Exec(
      "INSERT INTO node_meta (node_id, taken_at, modified_at, latitude, longitude, source) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (node_id) DO UPDATE SET "
      "taken_at = COALESCE(excluded.taken_at, taken_at), modified_at = COALESCE(excluded.modified_at, modified_at), "
      "latitude = COALESCE(excluded.latitude, latitude), longitude = COALESCE(excluded.longitude, longitude), "
      "source = COALESCE(excluded.source, source)",
      node_id, TimeOrNil(meta.taken_at), TimeOrNil(meta.modified_at), latitude, longitude, source));
  return {};
}

void Service::FillMeta(db::Querier& q, Node& node) {
  if (node.kind != "file") return;
  auto row = q.QueryRow("SELECT taken_at, modified_at, latitude, longitude FROM node_meta WHERE node_id = ?",
                          node.id);
  if (!row) return;
  node.taken_at = row->Text(0);
  node.modified_at = row->Text(1);
  if (!row->IsNull(2) && !row->IsNull(3)) {
    node.latitude = row->Double(2);
    node.longitude = row->Double(3);
  }
}

Result<std::map<std::string, std::string>> Service::HashesPresent(std::string_view owner_id,
                                                                  const std::vector<std::string>& hashes) {
  // Counts entries as given, before malformed ones are dropped, so repeats use up the limit too.
  if (hashes.size() > kMaxHashes) return Fail(Error::Msg("files: too many hashes"));
  std::vector<std::string> valid;
  for (const auto& entry : hashes) {
    std::string hash = AsciiLower(TrimAsciiSpace(entry));
    if (IsHexDigest(hash)) valid.push_back(std::move(hash));
  }
  std::map<std::string, std::string> present;
  // Must come before marks is sized: with no hashes, size * 2 - 1 would wrap around.
  if (valid.empty()) return present;
  std::vector<db::Value> args{db::Value(owner_id)};
  for (const auto& hash : valid) args.emplace_back(hash);
  // Three hashes give five commas, and overwriting positions 0, 2 and 4 leaves "?,?,?".
  std::string marks(valid.size() * 2 - 1, ',');
  for (size_t i = 0; i < marks.size(); i += 2) marks[i] = '?';
  auto rows = TRY(db_.QueryAllValues(
      fmt::format("SELECT b.sha256, MIN(n.id) FROM nodes n JOIN blobs b ON b.id = n.blob_id "
                  "WHERE n.owner_id = ? AND n.kind = 'file' AND n.trashed_at IS NULL AND b.sha256 IN ({}) "
                  "GROUP BY b.sha256",
                  marks),
      args));
  for (const auto& r : rows) present.emplace(r.Text(0), r.Text(1));
  return present;
}

std::optional<std::string> Service::VisibleFileWithContent(std::string_view owner_id, std::string_view sha256,
                                                            const authz::Subject& s) {
  auto rows = db_.QueryAll(
      "SELECT n.id FROM nodes n JOIN blobs b ON b.id = n.blob_id "
      "WHERE n.owner_id = ? AND n.kind = 'file' AND n.trashed_at IS NULL AND b.sha256 = ? ORDER BY n.id LIMIT ?",
      owner_id, AsciiLower(sha256), kMaxContentCandidates);
  // A failed read gives the same answer as no match.
  if (!rows) return std::nullopt;
  for (const db::Row& row : *rows) {
    std::string id = row.Text(0);
    // Candidates come in id order, so the lowest viewable id among those fetched wins.
    if (CheckCap(authz::kView, id, s)) return id;
  }
  return std::nullopt;
}

}  // namespace tallowmere::files
