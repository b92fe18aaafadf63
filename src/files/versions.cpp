/*
 * Keeps the earlier contents of files, removes what has outlived its retention and checks stored
 * blobs against the database. RecordVersion and DropVersions work on the caller's querier, so they
 * last only if its transaction does. PruneVersions and PurgeTrash open a transaction for each row
 * instead, and report how many were committed even when a later one fails. Both take at most
 * kRetentionBatch rows a call, so a larger backlog needs further calls. Scrub collects its
 * findings in a report and audits each bad blob.
 */
#include <algorithm>
#include <random>

#include "audit/audit.h"
#include "files/files.h"
#include "files/internal.h"
#include "ids/ids.h"

namespace tallowmere::files {
namespace {

constexpr int kRetentionBatch = 500;

// The row goes and with it its reference on the blob.
Status DeleteVersion(db::Querier& q, blobs::Store& store, std::string_view id, std::string_view blob_id) {
  // Both steps run on `q`, so the caller's transaction keeps the row and the blob's reference
  // count in step.
  TRY(q.Exec("DELETE FROM node_versions WHERE id = ?", id));
  return store.Release(q, blob_id);
}

// The result is dropped on purpose: a scrub goes on even if its finding cannot be audited.
void AuditBlob(db::Pool& db, std::string action, std::string_view blob_id,
               std::map<std::string, boost::json::value> details) {
  (void)audit::Record(db, {.action = std::move(action),
                           .object_type = "blob",
                           .object_id = std::string(blob_id),
                           .result = audit::kFailure,
                           .details = std::move(details)});
}

}  // namespace

// The store reports every way a blob's file can be unavailable by kind.
bool IsMissing(const Error& error) { return error.Is(blobs::ErrBlobMissing); }

// `before` is the node as it stood ahead of the change. Its reference on the blob passes to the
// version row, so nothing is released here unless no versions are kept; then the reference is
// given up at once.
Status Service::RecordVersion(db::Querier& q, const Node& before, std::string_view reason, std::string_view user_id,
                              std::string_view valid_until) {
  if (versions_.keep <= 0) return store_.Release(q, before.blob_id);
  TRY(q.Exec(
      "INSERT INTO node_versions (id, node_id, version, blob_id, size, mime, name, valid_from, valid_until, reason, "
      "created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      ids::New(), before.id, before.version, before.blob_id, before.size,
      before.mime.empty() ? std::optional<std::string>() : before.mime, before.name, db::FormatTime(before.updated_at),
      valid_until, reason, user_id.empty() ? std::optional<std::string>() : std::string(user_id)));
  // SQLite takes an OFFSET only after a LIMIT, and -1 means no limit. Sorted newest first, the
  // offset skips the versions to keep: with `keep` at 3 and five rows, the two oldest are deleted.
  auto beyond = TRY(q.QueryAll(
      "SELECT id, blob_id FROM node_versions WHERE node_id = ? ORDER BY valid_until DESC LIMIT -1 OFFSET ?", before.id,
      versions_.keep));
  for (const auto& r : beyond) {
    TRY(DeleteVersion(q, store_, r.Text(0), r.Text(1)));
  }
  return {};
}

// Goes row by row because each version holds its own reference on a blob; deleting the rows alone
// would leave those references counted.
Status Service::DropVersions(db::Querier& q, std::string_view node_id) {
  auto rows = TRY(q.QueryAll("SELECT id, blob_id FROM node_versions WHERE node_id = ?", node_id));
  for (const auto& r : rows) {
    TRY(DeleteVersion(q, store_, r.Text(0), r.Text(1)));
  }
  return {};
}

BatchRun Service::PruneVersions() {
  BatchRun run;
  // An age of zero or less turns pruning by age off.
  if (versions_.age <= std::chrono::nanoseconds::zero()) return run;
  const db::Instant now = clock_();
  // With an age of 30 days, on day 100 this finds versions replaced before day 70. Owners still
  // under protection are passed over. The cutoffs are bound as formatted times, so the comparison
  // relies on their text sorting in time order.
  auto rows = db_.QueryAll(
      "SELECT v.id, v.blob_id FROM node_versions v JOIN nodes n ON n.id = v.node_id "
      "JOIN users u ON u.id = n.owner_id WHERE v.valid_until < ? "
      "AND (u.protected_until IS NULL OR u.protected_until < ?) LIMIT ?",
      db::FormatTime(now - versions_.age), db::FormatTime(now), kRetentionBatch);
  if (!rows) {
    run.status = Fail(rows.error());
    return run;
  }
  for (const auto& r : *rows) {
    // The lambda gives TRY a Status to return, which this function, returning a BatchRun, could
    // not take. One transaction per version keeps those already deleted if a later one fails.
    run.status = [&]() -> Status {
      auto tx = TRY(db_.BeginWrite());
      TRY(DeleteVersion(tx, store_, r.Text(0), r.Text(1)));
      return tx.Commit();
    }();
    if (!run.status) return run;
    ++run.count;
  }
  return run;
}

BatchRun Service::PurgeTrash(std::chrono::nanoseconds retention) {
  BatchRun run;
  // Read once, so the retention cutoff and the protection check use the same moment. A retention
  // of zero takes everything trashed before it.
  const db::Instant now = clock_();
  auto rows = db_.QueryAll(
      "SELECT n.id, n.owner_id FROM nodes n JOIN users u ON u.id = n.owner_id "
      "WHERE n.trashed_at IS NOT NULL AND n.trashed_at < ? "
      "AND NOT (u.protected_until IS NOT NULL AND u.protected_until > ?) LIMIT ?",
      db::FormatTime(now - retention), db::FormatTime(now), kRetentionBatch);
  if (!rows) {
    run.status = Fail(rows.error());
    return run;
  }
  for (const auto& r : *rows) {
    auto tx = db_.BeginWrite();
    if (!tx) {
      run.status = Fail(tx.error());
      return run;
    }
    // Gone already with a trashed folder purged earlier in this run.
    auto node = GetNode(*tx, r.Text(0));
    if (!node) continue;
    // `node` was read before the deletion, so its id and name are still at hand for the audit
    // entry, which is written on the same transaction and lasts only if the purge does.
    if (auto deleted = DeleteTree(*tx, *node); !deleted) {
      run.status = deleted;
      return run;
    }
    (void)audit::Record(*tx, {.action = "node.retention_purge",
                              .object_type = "node",
                              .object_id = node->id,
                              .result = audit::kSuccess,
                              .details = {{"owner", JSONText(r.Text(1))}, {"name", JSONText(node->name)}}});
    if (run.status = tx->Commit(); !run.status) return run;
    ++run.count;
  }
  return run;
}

// The running totals are checked on every run, before the blobs: a full
// recount is a few index scans.
ScrubReport Service::Scrub(std::stop_token stop, int limit) {
  ScrubReport report;
  auto volumes = store_.RecountVolumes();
  auto users = RecountUsage();
  if (!volumes || !users) {
    // If both recounts failed, the error of the volumes is the one reported.
    report.status = Fail(volumes ? users.error() : volumes.error());
    return report;
  }
  report.miscounted = std::move(*volumes);
  report.miscounted.insert(report.miscounted.end(), users->begin(), users->end());
  auto rows = db_.QueryAll("SELECT id FROM blobs");
  if (!rows) {
    report.status = Fail(rows.error());
    return report;
  }
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.Text(0));
  // Shuffled so that a limited run checks a different sample each time: with 10,000 blobs and a
  // limit of 100, repeated runs spread over all of them. A limit of zero or less checks every
  // blob.
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(std::random_device{}()));
  if (limit > 0 && static_cast<size_t>(limit) < ids.size()) ids.resize(limit);
  for (const auto& id : ids) {
    // Asked between blobs, so a check under way is finished first. The report keeps what was found
    // up to then, but its status is a failure.
    if (stop.stop_requested()) {
      report.status = Fail(Error::Msg("files: scrub stopped"));
      return report;
    }
    ++report.checked;
    auto verified = store_.Verify(id);
    if (verified) continue;
    // Any failure other than a missing file counts as damage, with the error's message kept in the
    // audit entry.
    if (IsMissing(verified.error())) {
      report.missing.push_back(id);
      AuditBlob(db_, "storage.blob_missing", id, {});
    } else {
      report.damaged.push_back(id);
      AuditBlob(db_, "storage.blob_corrupt", id, {{"error", JSONText(verified.error().Message())}});
    }
  }
  return report;
}

}  // namespace tallowmere::files
