// The copies already in a backup are re-hashed a slice at a time, so that a
// copy damaged on the backup drive is found and copied again from the live
// store within a bounded number of days.
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "backup/backup.h"
#include "backup/layout.h"
#include "settings/settings.h"

namespace tallowmere::backup {
namespace {

namespace fs = std::filesystem;

// {"target", "next" (the first hash of the next slice), "covered_at",
// "unrepaired": [hash, ...]}.
constexpr std::string_view kRehashKey = "backup.rehash";

struct State {
  std::string next{};
  CopyChecks checks{};
};

// A state kept for another destination counts as none: a new drive starts
// a new round.
State Load(db::Pool& db, const fs::path& target) {
  Result<boost::json::value> json = settings::GetJSONValue(db, kRehashKey);
  if (!json || !json->is_object() || TextOf(json->as_object(), "target") != target.string()) return {};
  const boost::json::object& o = json->as_object();
  State state{.next = TextOf(o, "next"), .checks = {.covered_at = TextOf(o, "covered_at"), .unrepaired = {}}};
  if (const boost::json::value* list = o.if_contains("unrepaired"); list && list->is_array()) {
    for (const boost::json::value& hash : list->as_array()) {
      if (hash.is_string()) state.checks.unrepaired.emplace_back(hash.as_string());
    }
  }
  return state;
}

void Save(db::Pool& db, const fs::path& target, const State& state) {
  boost::json::array unrepaired;
  for (const std::string& hash : state.checks.unrepaired) unrepaired.emplace_back(hash);
  // A lost state costs a slice checked twice or a report one run late.
  (void)settings::SetJSONValue(db, kRehashKey,
                               boost::json::object{{"target", target.string()},
                                                   {"next", state.next},
                                                   {"covered_at", state.checks.covered_at},
                                                   {"unrepaired", std::move(unrepaired)}});
}

// Re-hashes one copy and mends it when damaged: an error text when it stays
// damaged, none when it is sound now.
std::optional<std::string> CheckCopy(const fs::path& target, const BlobRow& blob, const Roots& roots,
                                     Rehashed& found) {
  ++found.rehashed;
  if (hashFile(BlobPath(target, blob.sha256)) == blob.stored_sha256) return std::nullopt;
  if (Status mended = CopyFromStore(roots, blob, target); !mended) {
    return fmt::format("blob {}: the backup copy is damaged and the live copy cannot replace it: {}",
                       blob.sha256.substr(0, 12), mended.error().Message());
  }
  ++found.repaired;
  return std::nullopt;
}

}  // namespace

int64_t SliceSize(int64_t copies, int64_t days, int64_t interval_hours) {
  if (days <= 0 || copies <= 0) return 0;
  const int64_t runs = std::max<int64_t>(1, days * 24 / std::max<int64_t>(1, interval_hours));
  return (copies + runs - 1) / runs;
}

Rehashed RehashSlice(std::stop_token stop, db::Pool& db, const fs::path& target, const std::vector<BlobRow>& rows,
                     const Roots& roots, int64_t slice) {
  Rehashed found;
  State state = Load(db, target);
  std::vector<const BlobRow*> order;
  order.reserve(rows.size());
  for (const BlobRow& row : rows) order.push_back(&row);
  std::ranges::sort(order, {}, [](const BlobRow* row) { return std::string_view(row->sha256); });

  // Damaged copies of earlier runs first: they stay reported until mended
  // or until no file holds their content any more.
  std::set<std::string> still_damaged;
  const std::set<std::string> earlier(state.checks.unrepaired.begin(), state.checks.unrepaired.end());
  for (const BlobRow* row : order) {
    if (stop.stop_requested()) return found;
    if (!earlier.contains(row->sha256) || row->copied_now || row->failed_now) continue;
    if (auto error = CheckCopy(target, *row, roots, found)) {
      still_damaged.insert(row->sha256);
      found.errors.push_back(std::move(*error));
    }
  }

  auto at = std::ranges::upper_bound(order, std::string_view(state.next), {},
                                     [](const BlobRow* row) { return std::string_view(row->sha256); });
  for (int64_t taken = 0; taken < slice && at != order.end(); ++taken, ++at) {
    if (stop.stop_requested()) return found;
    const BlobRow& row = **at;
    state.next = row.sha256;
    if (row.copied_now || row.failed_now || earlier.contains(row.sha256)) continue;
    if (auto error = CheckCopy(target, row, roots, found)) {
      still_damaged.insert(row.sha256);
      found.errors.push_back(std::move(*error));
    }
  }
  if (slice > 0 && at == order.end()) {
    state.next.clear();
    state.checks.covered_at = db::Now();
  }
  state.checks.unrepaired.assign(still_damaged.begin(), still_damaged.end());
  Save(db, target, state);
  return found;
}

CopyChecks ReadCopyChecks(db::Pool& db, const fs::path& target) { return Load(db, blobs::CleanPath(target)).checks; }

}  // namespace tallowmere::backup
