/*
 * Keeps wrapped master key copies as rows and marks them revoked. Each function runs one statement
 * on the caller's Querier, so it joins the transaction the caller holds, and a failed statement
 * gains a "keys: ..." context. Revoking only sets revoked_at, the column the readers filter on.
 */
#include "keys/kits.h"

namespace tallowmere::keys {

Status InsertKit(db::Querier& q, const Kit& kit) {
  const Wrapper& w = kit.wrapper;
  // Only param_json carries the cost into the row, since w.params is not stored; the wrapper must
  // come with its JSON filled in, as Wrap leaves it.
  TRY_CTX(q.Exec("INSERT INTO key_wrappers (id, kind, key_id, kdf_salt, kdf_params, wrapped_key, label, created_by, "
                 "created_at) VALUES (?, 'recovery_kit', ?, ?, ?, ?, ?, ?, ?)",
                 kit.id, w.key_id, db::Blob{w.salt}, w.param_json, db::Blob{w.wrapped}, kit.label, kit.created_by,
                 kit.created_at),
          "keys: insert recovery kit");
  return {};
}

Result<std::vector<Kit>> ActiveKits(db::Querier& q) {
  std::vector<db::Row> rows =
      TRY_CTX(q.QueryAll("SELECT id, key_id, kdf_salt, kdf_params, wrapped_key FROM key_wrappers "
                         "WHERE kind = 'recovery_kit' AND revoked_at IS NULL "
                         "ORDER BY created_at DESC"),
              "keys: read recovery kits");
  std::vector<Kit> kits;
  kits.reserve(rows.size());
  for (const db::Row& row : rows) {
    Kit kit;
    kit.id = row.Text(0);
    kit.wrapper.key_id = row.Text(1);
    kit.wrapper.salt = row.Bytes(2);
    // wrapper.params stays zero here; Unwrap takes the cost from this JSON.
    kit.wrapper.param_json = row.Text(3);
    kit.wrapper.wrapped = row.Bytes(4);
    kits.push_back(std::move(kit));
  }
  return kits;
}

Result<int64_t> CountActiveKits(db::Querier& q) {
  db::Row row =
      TRY_CTX(q.QueryRow("SELECT COUNT(*) FROM key_wrappers WHERE kind = 'recovery_kit' AND revoked_at IS NULL"),
              "keys: count recovery kits");
  return row.Int(0);
}

Status RevokeKit(db::Querier& q, std::string_view id, std::string_view revoked_at) {
  // The row count is not looked at, so an id that matches no active row also returns success.
  TRY_CTX(q.Exec("UPDATE key_wrappers SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL", revoked_at, id),
          "keys: revoke recovery kit");
  return {};
}

Result<int64_t> RevokeActiveKits(db::Querier& q, std::string_view revoked_at) {
  db::ExecResult result = TRY_CTX(q.Exec("UPDATE key_wrappers SET revoked_at = ? WHERE revoked_at IS NULL", revoked_at),
                                  "keys: revoke recovery kits");
  return result.rows_affected;
}

}  // namespace tallowmere::keys
