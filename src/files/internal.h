// Shared by the files component's sources.
#pragma once

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "files/files.h"

namespace tallowmere::files {

// The fourteen node columns every read selects, in scanNode order.
inline constexpr std::string_view kNodeColumns =
    "id, owner_id, parent_id, kind, name, blob_id, size, mime, is_root, trashed_at, trashed_from, version, "
    "created_at, updated_at";

inline constexpr int kNodeColumnCount = 14;

// A node from its columns at the front of a db::Row, whose texts it takes
// (any columns after them stay), or of a db::RowView, read in place.
template <class Row>
Node ScanNode(Row& r) {
  Node n{.id = r.TakeText(0),
         .owner_id = r.TakeText(1),
         .parent_id = r.TakeText(2),
         .kind = r.TakeText(3),
         .name = r.TakeText(4),
         .size = r.Int(6),
         .mime = r.TakeText(7),
         .is_root = r.Int(8) == 1,
         .trashed_at = r.Time(9),
         .trashed_from = r.TakeText(10),
         .version = r.Int(11),
         .created_at = r.Time(12),
         .updated_at = r.Time(13),
         .blob_id = r.TakeText(5)};
  n.Finish();
  return n;
}

// The column list with the alias in front of each column.
std::string Prefixed(std::string_view columns, std::string_view alias);

// Where a blob's file lies, as BlobLocation reads it: these columns from
// blobs b, volumes v and quarantined_blobs q, from column `first` of a row,
// whose texts it takes.
inline constexpr std::string_view kPlaceColumns = "v.root_path, b.sha256, b.enc_version, v.state, q.blob_id";
Result<Service::BlobPlace> PlaceOf(db::Row& row, int first);
Result<Service::BlobPlace> PlaceOf(const db::RowView& row, int first);

// What to bind for a time column: NULL for an absent or zero time.
db::Value TimeOrNil(const std::optional<db::Instant>& time);

// Whether an archive entry of this media type is stored rather than
// deflated: media and packed formats gain nothing from another pass.
bool StoreOnly(std::string_view mime);

// Text for audit details (a bare std::string would be read as a list).
inline boost::json::value JSONText(std::string_view text) { return boost::json::string(text); }

// Whether a blob error means its file is not available (rather than damaged).
bool IsMissing(const Error& error);

// Whether content is quarantined. A failed read is an error, never "not
// quarantined".
Result<bool> ContentQuarantined(db::Querier& q, std::string_view blob_id);
// The quarantined contents a file holds, as its content or a version.
Result<std::vector<std::string>> QuarantinedContentOf(db::Querier& q, std::string_view node_id);

// A unique-index violation on a node's row is a name taken among siblings.
Error NameError(const Error& error);

}  // namespace tallowmere::files
