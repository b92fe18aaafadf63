/*
 * Reads and writes the rows of table settings through the Querier it is given, so a call made with
 * a transaction belongs to that transaction. The JSON functions are a layer over the text ones: a
 * read parses what Get returns, and a write serializes the value and goes through Set. GetOr alone
 * hides errors; the others hand them to the caller.
 */
#include "settings/settings.h"

#include <fmt/format.h>

namespace tallowmere::settings {

Result<std::string> Get(Querier& q, std::string_view key) {
  auto row = q.QueryRow("SELECT value FROM settings WHERE key = ?", key);
  // Just the no-rows error becomes ErrNotFound; other database errors pass through, so a caller
  // can tell a missing key from a failed read.
  if (!row) return Fail(row.error().Is(db::ErrNoRows) ? Error(ErrNotFound) : row.error());
  return row->Text(0);
}

std::string GetOr(Querier& q, std::string_view key, std::string_view fallback) {
  auto value = Get(q, key);
  return value ? std::move(*value) : std::string(fallback);
}

Status Set(Querier& q, std::string_view key, std::string_view value) {
  TRY_CTX(q.Exec("INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?)"
                 " ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                 key, value, db::Now()),
          fmt::format("settings: set {}", key));
  return {};
}

Status Delete(Querier& q, std::string_view key) {
  TRY(q.Exec("DELETE FROM settings WHERE key = ?", key));
  return {};
}

Result<std::map<std::string, std::string>> Prefix(Querier& q, std::string_view prefix) {
  // Keys never hold the byte 0xFF, so this bound is above every key with the prefix.
  std::string end = std::string(prefix) + '\xff';
  // The range compares plain text, so "%" and "_" in a prefix have no special meaning. An empty
  // prefix leaves '\xff' as the upper bound and selects every key.
  auto rows = TRY(q.QueryAll("SELECT key, value FROM settings WHERE key >= ? AND key < ? ORDER BY key", prefix, end));
  std::map<std::string, std::string> out;
  for (const db::Row& row : rows) out.emplace(row.Text(0), row.Text(1));
  return out;
}

Result<boost::json::value> GetJSONValue(Querier& q, std::string_view key) {
  std::string text = TRY(Get(q, key));
  boost::system::error_code ec;
  // Given ec, parse reports malformed text there and does not throw.
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) return Fail(Error::Msg(fmt::format("settings: decode {}: {}", key, ec.message())));
  return value;
}

Status SetJSONValue(Querier& q, std::string_view key, const boost::json::value& value) {
  return Set(q, key, boost::json::serialize(value));
}

}  // namespace tallowmere::settings
