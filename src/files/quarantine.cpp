/*
 * Keeps the scan state of files and the quarantine of infected content in the database. A file
 * goes from 'none' to 'pending', PendingScans hands it out, OpenForScan gives its content with a
 * blob id, and RecordScan stores the verdict against that id. Quarantine belongs to the content
 * while the scan status belongs to the node, so one content can block several files, and a file
 * can hold quarantined content in a version. Release and deletion start from a node and look up
 * the content it holds.
 */
#include <fmt/format.h>

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>

#include "audit/audit.h"
#include "files/files.h"
#include "files/internal.h"
#include "kernel/text.h"

namespace tallowmere::files {
namespace {

// The verdicts RecordScan accepts. 'pending' and 'none' are states of a node too, but not outcomes
// of a scan.
constexpr std::array<std::string_view, 4> kRecordedStates = {"clean", "error", "skipped", "infected"};

std::optional<std::string> NullIfEmpty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

Result<bool> ContentQuarantined(db::Querier& q, std::string_view blob_id) {
  auto rows = TRY(q.QueryAll("SELECT 1 FROM quarantined_blobs WHERE blob_id = ?", blob_id));
  return !rows.empty();
}

// Looks at the node's current content and its versions; UNION drops a content held as both. The
// result is empty for an unknown node as well as for one with nothing quarantined.
Result<std::vector<std::string>> QuarantinedContentOf(db::Querier& q, std::string_view node_id) {
  auto rows = TRY(q.QueryAll(
      "SELECT q.blob_id FROM quarantined_blobs q WHERE q.blob_id IN "
      "(SELECT blob_id FROM nodes WHERE id = ? UNION SELECT blob_id FROM node_versions WHERE node_id = ?)",
      node_id, node_id));
  std::vector<std::string> blobs;
  for (const auto& r : rows) blobs.push_back(r.Text(0));
  return blobs;
}

// Takes only files still at 'none', so a repeated call queues nothing twice and recorded verdicts
// are kept.
Result<int64_t> Service::MarkPendingScan() {
  auto done = TRY(db_.Exec(
      "UPDATE nodes SET scan_status = 'pending' WHERE kind = 'file' AND scan_status = 'none' AND trashed_at IS NULL"));
  return done.rows_affected;
}

// Orders by the later of the last change and the last postponement: changed at 10:00 and postponed
// at 10:05 sorts as 10:05. SQLite's two-argument MAX is NULL if either argument is, which would
// put files never postponed at the front, hence the COALESCE. The times are compared as text, so
// both columns need the same format.
Result<std::vector<ScanItem>> Service::PendingScans(int limit) {
  auto rows = TRY(db_.QueryAll(
      "SELECT id, name, owner_id, size, blob_id, COALESCE(parent_id, '') FROM nodes "
      "WHERE kind = 'file' AND scan_status = 'pending' AND trashed_at IS NULL "
      "ORDER BY MAX(updated_at, COALESCE(scan_postponed_at, '')) LIMIT ?",
      limit));
  std::vector<ScanItem> items;
  items.reserve(rows.size());
  for (const auto& r : rows) {
    // Columns 4 and 5 are read crosswise because designated initialisers must follow the order in
    // which the fields are declared.
    items.push_back({.node_id = r.Text(0),
                     .name = r.Text(1),
                     .owner_id = r.Text(2),
                     .size = r.Int(3),
                     .status = "pending",
                     .parent_id = r.Text(5),
                     .blob_id = r.Text(4)});
  }
  return items;
}

// Opens the content without asking whether it is quarantined. The blob id returned is the one to
// pass to RecordScan, which uses it to tell whether the file still holds what was scanned.
Result<ScanContent> Service::OpenForScan(std::string_view node_id) {
  Node node = TRY(GetNode(db_, node_id));
  if (node.kind != "file") return Fail(ErrNotFound);
  auto access = TRY(store_.Access(node.blob_id));
  auto opened = TRY(access.open());
  return ScanContent{std::move(opened.content), node.size, node.blob_id};
}

// The file stays 'pending'; only its place in PendingScans changes. An unknown id matches no row
// and still succeeds.
Status Service::PostponeScan(std::string_view node_id) {
  TRY(db_.Exec("UPDATE nodes SET scan_postponed_at = ? WHERE id = ?", NowText(), node_id));
  return {};
}

Status Service::RecordScan(std::string_view node_id, std::string_view blob_id, std::string_view status,
                           std::string_view detail) {
  if (std::find(kRecordedStates.begin(), kRecordedStates.end(), status) == kRecordedStates.end()) {
    return Fail(ErrBadScanStatus, "files: bad scan status " + Quote(status));
  }
  const std::string now = NowText();
  auto tx = TRY(db_.BeginWrite());
  // Infected content stays refused wherever it is held, even when the file
  // got other content while it was being scanned.
  if (status == "infected") {
    // Selecting from blobs inserts nothing if the content is gone by now, so no quarantine row
    // names a missing blob.
    TRY(tx.Exec("INSERT OR IGNORE INTO quarantined_blobs (blob_id, node_id, signature, quarantined_at) "
                "SELECT id, ?, ?, ? FROM blobs WHERE id = ?",
                node_id, NullIfEmpty(detail), now, blob_id));
  }
  // Matches only while the node still holds the scanned content. If it was replaced, no row
  // changes, the call still succeeds and the new content keeps its own status.
  TRY(tx.Exec("UPDATE nodes SET scan_status = ?, scan_detail = ?, scanned_at = ? WHERE id = ? AND blob_id = ?",
              status, NullIfEmpty(detail), now, node_id, blob_id));
  TRY(tx.Commit());
  // Written after the commit, so a failed audit row does not undo the verdict.
  if (status == "infected" || status == "error") {
    (void)audit::Record(db_, {.action = fmt::format("scan.{}", status),
                              .object_type = "node",
                              .object_id = std::string(node_id),
                              .result = audit::kFailure,
                              .details = {{"detail", JSONText(detail)}}});
  }
  return {};
}

// COALESCE tries four holders in turn: the node it was found in by current content, that node by a
// version, another node by current content, another by a version. Content that no node holds drops
// out of the join, and trashed files stay listed. The size is the blob's because the node may have
// other content by now.
Result<std::vector<ScanItem>> Service::Quarantined() {
  // Each quarantined content once, under the file it was found in while
  // that file still holds it, else under another file holding it.
  auto rows = TRY(db_.QueryAll(
      "SELECT n.id, n.name, n.owner_id, b.size, COALESCE(q.signature, ''), q.quarantined_at, "
      "COALESCE(u.display_name, u.username, ''), q.blob_id "
      "FROM quarantined_blobs q JOIN blobs b ON b.id = q.blob_id "
      "JOIN nodes n ON n.id = COALESCE("
      "(SELECT id FROM nodes WHERE id = q.node_id AND blob_id = q.blob_id), "
      "(SELECT node_id FROM node_versions WHERE node_id = q.node_id AND blob_id = q.blob_id LIMIT 1), "
      "(SELECT id FROM nodes WHERE blob_id = q.blob_id ORDER BY id LIMIT 1), "
      "(SELECT node_id FROM node_versions WHERE blob_id = q.blob_id ORDER BY node_id LIMIT 1)) "
      "LEFT JOIN users u ON u.id = n.owner_id ORDER BY q.quarantined_at DESC"));
  std::vector<ScanItem> items;
  items.reserve(rows.size());
  for (const auto& r : rows) {
    items.push_back({.node_id = r.Text(0),
                     .name = r.Text(1),
                     .owner_id = r.Text(2),
                     .size = r.Int(3),
                     .status = "infected",
                     .detail = r.Text(4),
                     .scanned_at = r.Text(5),
                     .quarantined_at = r.Text(5),
                     .owner_name = r.Text(6),
                     .blob_id = r.Text(7)});
  }
  return items;
}

// Frees every quarantined content the node holds, versions included, in one transaction. A second
// release gets ErrNotFound, as the rows are gone by then.
Status Service::ReleaseQuarantine(std::string_view actor_id, std::string_view node_id, std::string_view ip,
                                  std::string_view user_agent) {
  {
    auto tx = TRY(db_.BeginWrite());
    const std::vector<std::string> blobs = TRY(QuarantinedContentOf(tx, node_id));
    if (blobs.empty()) return Fail(ErrNotFound);
    for (const auto& blob_id : blobs) {
      TRY(tx.Exec("DELETE FROM quarantined_blobs WHERE blob_id = ?", blob_id));
      // Reaches each file with this as its current content, not just the node named, and leaves
      // scanned_at as it was.
      TRY(tx.Exec("UPDATE nodes SET scan_status = 'clean', scan_detail = 'released by administrator' "
                  "WHERE kind = 'file' AND blob_id = ?",
                  blob_id));
    }
    TRY(tx.Commit());
  }
  // The release stands; a caller told it failed would try again and be
  // told the file is not found.
  auto audited = audit::Record(db_, {.actor_user_id = std::string(actor_id),
                                     .action = "scan.released",
                                     .object_type = "node",
                                     .object_id = std::string(node_id),
                                     .ip = std::string(ip),
                                     .user_agent = std::string(user_agent),
                                     .result = audit::kSuccess});
  if (!audited) logger_.Error("release audit failed", {{"node", node_id}, {"err", audited.error()}});
  return {};
}

// The audit row shares the transaction with the deletion, so unlike a release, the deletion is
// undone if that row cannot be written.
Status Service::AdminDeleteQuarantined(std::string_view actor_id, std::string_view node_id, std::string_view ip,
                                       std::string_view user_agent) {
  auto tx = TRY(db_.BeginWrite());
  Node node = TRY(GetNode(tx, node_id));
  if (TRY(QuarantinedContentOf(tx, node_id)).empty()) return Fail(ErrNotFound);
  TRY(DeleteTree(tx, node));
  TRY(audit::Record(tx, {.actor_user_id = std::string(actor_id),
                         .action = "scan.deleted",
                         .object_type = "node",
                         .object_id = std::string(node_id),
                         .ip = std::string(ip),
                         .user_agent = std::string(user_agent),
                         .result = audit::kSuccess,
                         .details = {{"name", JSONText(node.name)}}}));
  return tx.Commit();
}

// The counts per status leave out the trash, while quarantined counts contents wherever they are
// held: an infected file in the trash adds to quarantined but not to infected.
Result<ScanSummary> Service::ScanStats() {
  auto rows = db_.QueryAll(
      "SELECT scan_status, COUNT(*) FROM nodes WHERE kind = 'file' AND trashed_at IS NULL GROUP BY scan_status");
  if (!rows) return Fail(rows.error());
  ScanSummary summary;
  for (const auto& r : *rows) {
    const std::string status = r.Text(0);
    const int64_t count = r.Int(1);
    if (status == "pending") summary.pending += count;
    else if (status == "clean") summary.clean += count;
    else if (status == "infected") summary.infected += count;
    else if (status == "skipped") summary.skipped += count;
    else if (status == "error") summary.errors += count;
    else summary.unscanned += count;
  }
  // A failure in this query or the next leaves the field at its default instead of failing the
  // call.
  if (auto row = db_.QueryRow("SELECT COUNT(*) FROM quarantined_blobs")) {
    summary.quarantined = row->Int(0);
  }
  if (auto row = db_.QueryRow("SELECT COALESCE(MAX(scanned_at), '') FROM nodes")) summary.last_scan_at = row->Text(0);
  return summary;
}

// Boost.JSON finds this overload by argument-dependent lookup. Optional fields are left out when
// empty, and blob_id is not written at all.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const ScanItem& item) {
  boost::json::object o{{"node_id", item.node_id},
                        {"name", item.name},
                        {"owner_id", item.owner_id},
                        {"size", item.size},
                        {"scan_status", item.status}};
  if (!item.detail.empty()) o["scan_detail"] = item.detail;
  if (!item.scanned_at.empty()) o["scanned_at"] = item.scanned_at;
  if (!item.quarantined_at.empty()) o["quarantined_at"] = item.quarantined_at;
  if (!item.parent_id.empty()) o["parent_id"] = item.parent_id;
  if (!item.owner_name.empty()) o["owner_name"] = item.owner_name;
  out = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const ScanSummary& s) {
  boost::json::object o{{"pending", s.pending},         {"clean", s.clean},     {"infected", s.infected},
                        {"skipped", s.skipped},         {"errors", s.errors},   {"unscanned", s.unscanned},
                        {"quarantined", s.quarantined}};
  if (!s.last_scan_at.empty()) o["last_scan_at"] = s.last_scan_at;
  out = std::move(o);
}

}  // namespace tallowmere::files
