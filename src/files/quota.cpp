/*
 * Works out a user's storage limit, keeps running totals of charged bytes and files, and answers
 * whether more will fit. A limit of zero or less means no limit. CheckQuotaHeadroom and
 * ChargeQuota both weigh the recorded bytes plus the reserved ones, but the charge reads through
 * the caller's querier, so within a transaction it decides on the same state it changes.
 * RecountUsage sets drifted totals right against the nodes table.
 */
#include <fmt/format.h>

#include "audit/audit.h"
#include "files/files.h"

namespace tallowmere::files {
namespace {

// Callers pass what was taken before the request: 90 taken and 20 more wanted against 100 reads
// "90 of 100 bytes used".
Error QuotaError(int64_t bytes, int64_t limit) {
  return Error(ErrQuotaExceeded).WithDetail(fmt::format("{} of {} bytes used", bytes, limit));
}

}  // namespace

// No row means the default applies; any other database error is passed on, so a failed read is not
// taken for a missing quota.
Result<int64_t> Service::LimitOf(db::Querier& q, std::string_view user_id) {
  auto row = q.QueryRow("SELECT limit_bytes FROM quotas WHERE subject_type = 'user' AND subject_id = ?", user_id);
  if (row) return row->Int(0);
  if (!row.error().Is(db::ErrNoRows)) return Fail(row.error());
  return default_quota_bytes;
}

Result<int64_t> Service::Taken(db::Querier& q, std::string_view user_id, int64_t charged) {
  if (!reservations_) return charged;
  return charged + TRY(reservations_->ReservedFor(q, user_id));
}

// A user without a usage row keeps the initial values of Usage. Reserved bytes are not part of
// this figure; Taken adds them.
Result<Usage> Service::GetUsage(std::string_view user_id) {
  Usage usage;
  auto row = db_.QueryRow("SELECT bytes, files FROM usage WHERE user_id = ?", user_id);
  if (row) {
    usage.bytes = row->Int(0);
    usage.files = row->Int(1);
  } else if (!row.error().Is(db::ErrNoRows)) {
    return Fail(row.error());
  }
  usage.limit_bytes = TRY(LimitOf(db_, user_id));
  return usage;
}

Status Service::SetQuota(std::string_view actor_id, std::string_view user_id, int64_t limit, std::string_view ip,
                         std::string_view user_agent) {
  auto tx = TRY(db_.BeginWrite());
  // A negative limit deletes the user's own row, which brings back the default. Zero is stored,
  // and lifts the limit for this user whatever the default is.
  if (limit < 0) {
    TRY(tx.Exec("DELETE FROM quotas WHERE subject_type = 'user' AND subject_id = ?", user_id));
  } else {
    TRY(tx.Exec(
        "INSERT INTO quotas (subject_type, subject_id, limit_bytes, updated_at) VALUES ('user', ?, ?, ?) "
        "ON CONFLICT (subject_type, subject_id) DO UPDATE SET limit_bytes = excluded.limit_bytes, "
        "updated_at = excluded.updated_at",
        user_id, limit, NowText()));
  }
  (void)audit::Record(tx, {.actor_user_id = std::string(actor_id),
                           .action = "quota.set",
                           .object_type = "user",
                           .object_id = std::string(user_id),
                           .ip = std::string(ip),
                           .user_agent = std::string(user_agent),
                           .result = audit::kSuccess,
                           .details = {{"limit_bytes", limit}}});
  return tx.Commit();
}

Status Service::CheckQuotaHeadroom(std::string_view user_id, int64_t size) {
  Usage usage = TRY(GetUsage(user_id));
  if (usage.limit_bytes <= 0) return {};
  const int64_t taken = TRY(Taken(db_, user_id, usage.bytes));
  // An exact fit passes: with 60 taken and a limit of 100, a size of 40 is accepted and 41
  // refused. Nothing is held for the caller, so ChargeQuota tests again.
  if (taken + size > usage.limit_bytes) return Fail(QuotaError(taken, usage.limit_bytes));
  return {};
}

Status Service::ChargeQuota(db::Querier& q, std::string_view user_id, int64_t delta_bytes, int64_t delta_files) {
  // Only growth is tested, so a user already over the limit can still give bytes back.
  if (delta_bytes > 0) {
    if (const int64_t limit = TRY(LimitOf(q, user_id)); limit > 0) {
      auto row = q.QueryRow("SELECT bytes FROM usage WHERE user_id = ?", user_id);
      if (!row && !row.error().Is(db::ErrNoRows)) return Fail(row.error());
      const int64_t taken = TRY(Taken(q, user_id, row ? row->Int(0) : 0));
      if (taken + delta_bytes > limit) return Fail(QuotaError(taken, limit));
    }
  }
  // A first charge starts the row from nothing, as a later one adds to it.
  TRY(q.Exec("INSERT INTO usage (user_id, bytes, files, updated_at) VALUES (?1, MAX(0, ?2), MAX(0, ?3), ?4) "
             "ON CONFLICT (user_id) DO UPDATE SET bytes = MAX(0, bytes + ?2), files = MAX(0, files + ?3), "
             "updated_at = ?4",
             user_id, delta_bytes, delta_files, NowText()));
  return {};
}

// What the quota charges: every file node of the owner, in the trash too;
// versions are not charged.
Result<std::vector<blobs::Miscount>> Service::RecountUsage() {
  auto tx = TRY(db_.BeginWrite());
  auto rows = TRY(tx.QueryAll(
      "SELECT u.user_id, u.bytes, u.files, "
      "(SELECT COALESCE(SUM(n.size), 0) FROM nodes n WHERE n.owner_id = u.user_id AND n.kind = 'file'), "
      "(SELECT COUNT(*) FROM nodes n WHERE n.owner_id = u.user_id AND n.kind = 'file') FROM usage u"));
  std::vector<blobs::Miscount> wrong;
  for (const auto& r : rows) {
    // Columns 1 and 2 are the recorded bytes and files, 3 and 4 the counted ones.
    if (r.Int(1) == r.Int(3) && r.Int(2) == r.Int(4)) continue;
    if (r.Int(1) != r.Int(3)) wrong.push_back({.what = "user " + r.Text(0) + " bytes", .recorded = r.Int(1), .counted = r.Int(3)});
    if (r.Int(2) != r.Int(4)) wrong.push_back({.what = "user " + r.Text(0) + " files", .recorded = r.Int(2), .counted = r.Int(4)});
    TRY(tx.Exec("UPDATE usage SET bytes = ?, files = ?, updated_at = ? WHERE user_id = ?", r.Int(3), r.Int(4),
                NowText(), r.Text(0)));
  }
  TRY(tx.Commit());
  return wrong;
}

Result<SpaceCheck> Service::CheckSpace(std::string_view user_id, int64_t needed) {
  SpaceCheck check{.needed = needed};
  auto usage = GetUsage(user_id);
  if (!usage) return Fail(usage.error());
  if (usage->limit_bytes > 0) {
    auto taken = Taken(db_, user_id, usage->bytes);
    if (!taken) return Fail(taken.error());
    // Held at zero for a user over the limit: 101 taken of 100 would otherwise give -1, which the
    // test below reads as no quota.
    check.quota_free = std::max<int64_t>(0, usage->limit_bytes - *taken);
  }
  auto volumes = store_.ListVolumes();
  if (!volumes) return Fail(volumes.error());
  for (const auto& v : *volumes) {
    // Volumes that are offline or report a negative free figure add nothing.
    if (v.state == "online" && v.free_bytes >= 0) check.storage_free += v.free_bytes;
  }
  check.fits = check.storage_free >= needed && (check.quota_free == -1 || check.quota_free >= needed);
  return check;
}

}  // namespace tallowmere::files
