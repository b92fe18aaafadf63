// Recovery Kits as rows of table key_wrappers: each holds one copy of the
// master key wrapped under a kit's key. A kit is active until revoked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "kernel/error.h"
#include "keys/keys.h"

namespace tallowmere::keys {

struct Kit {
  std::string id;  // shown to the owner as the kit id
  Wrapper wrapper;
  std::string label;       // why it was issued, e.g. "initial"
  std::string created_by;  // a user id, or "console"
  std::string created_at;  // time text
};

Status InsertKit(db::Querier& q, const Kit& kit);

// The active kits, newest first, with their id and wrapper read.
Result<std::vector<Kit>> ActiveKits(db::Querier& q);

Result<int64_t> CountActiveKits(db::Querier& q);

// Revokes one kit at `revoked_at`; a kit already revoked stays as it was.
Status RevokeKit(db::Querier& q, std::string_view id, std::string_view revoked_at);

// Revokes every active kit at `revoked_at` (time text); returns how many.
Result<int64_t> RevokeActiveKits(db::Querier& q, std::string_view revoked_at);

}  // namespace tallowmere::keys
