// Listing, opening and restoring versions, and taking a folder back to a
// point in time.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include "audit/audit.h"
#include "files/files.h"
#include "files/internal.h"

namespace tallowmere::files {
namespace {

// ScanVersion reads these by position, id at 0 to blob_id at 10, so a column added in the middle
// shifts the later ones there. COALESCE turns a NULL mime or author into an empty string, which
// the JSON form leaves out.
constexpr std::string_view kVersionColumns =
    "id, node_id, version, size, COALESCE(mime, ''), name, valid_from, valid_until, reason, "
    "COALESCE(created_by, ''), blob_id";

Version ScanVersion(const db::Row& r) {
  return {.id = r.Text(0),
          .node_id = r.Text(1),
          .version = r.Int(2),
          .size = r.Int(3),
          .mime = r.Text(4),
          .name = r.Text(5),
          .valid_from = r.Text(6),
          .valid_until = r.Text(7),
          .reason = r.Text(8),
          .created_by = r.Text(9),
          .blob_id = r.Text(10)};
}

// A version of that very file; another file's version is not found.
Result<Version> VersionOf(db::Querier& q, std::string_view node_id, std::string_view version_id) {
  auto row = q.QueryRow(fmt::format("SELECT {} FROM node_versions WHERE id = ? AND node_id = ?", kVersionColumns),
                        version_id, node_id);
  // An unknown id and another node's version both end as ErrNoSuchVersion; a database failure
  // keeps its own error.
  if (!row) return Fail(row.error().Is(db::ErrNoRows) ? Error(ErrNoSuchVersion) : row.error());
  return ScanVersion(*row);
}

// ApplyRestorePlan picks the call to make by comparing the action text, so both places must spell
// it alike.
RestoreAction ActionFor(const Node& node, const std::string& path, std::string action, std::string detail,
                        std::string version_id = "") {
  return {.node_id = node.id,
          .name = node.name,
          .path = path,
          .action = std::move(action),
          .version_id = std::move(version_id),
          .detail = std::move(detail)};
}

}  // namespace

Result<std::vector<Version>> Service::ListVersions(std::string_view node_id, const authz::Subject& s) {
  TRY(CheckCap(authz::kView, node_id, s));
  auto rows = TRY(db_.QueryAll(
      fmt::format("SELECT {} FROM node_versions WHERE node_id = ? ORDER BY valid_until DESC", kVersionColumns),
      node_id));
  std::vector<Version> versions;
  for (const auto& r : rows) versions.push_back(ScanVersion(r));
  return versions;
}

// Needs kDownload where ListVersions asks for kView, as this hands out the bytes.
Result<OpenedVersion> Service::OpenVersion(std::string_view node_id, std::string_view version_id,
                                           const authz::Subject& s) {
  TRY(CheckCap(authz::kDownload, node_id, s));
  Version version = TRY(VersionOf(db_, node_id, version_id));
  // Looked up by blob, not by node, so infected content stays refused after newer content has
  // replaced it on the node.
  if (TRY(ContentQuarantined(db_, version.blob_id))) return Fail(ErrQuarantined);
  // The author is shown in ListVersions but not to someone opening the content.
  version.created_by.clear();
  auto opened = TRY(store_.Open(version.blob_id));
  return OpenedVersion{std::move(opened.content), std::move(version)};
}

// Runs in the caller's transaction. The node passed in must be the row as read before the update,
// since the quota difference and the recorded version both come from it.
Status Service::SwapContent(db::Querier& q, const Node& node, const Version& target, std::string_view reason,
                            std::string_view user_id) {
  const std::string now = NowText();
  // The version row stays and still points at this blob, so the node needs a reference of its own.
  TRY(store_.AddRef(q, target.blob_id));
  // Charges the difference in size and no extra file: going from 19 bytes back to 5 charges 5 - 19
  // = -14.
  TRY(ChargeQuota(q, node.owner_id, target.size - node.size, 0));
  // Content made current again is scanned again, as any new content is.
  TRY(q.Exec(fmt::format("UPDATE nodes SET blob_id = ?, size = ?, mime = ?, version = version + 1, updated_at = ?{} "
                         "WHERE id = ?",
                         scan_new_ ? ", scan_status = 'pending', scan_detail = NULL, scanned_at = NULL" : ""),
             target.blob_id, target.size, target.mime.empty() ? std::optional<std::string>() : target.mime, now,
             node.id));
  // Here node still describes the displaced content. The same now goes to updated_at and to the
  // version, so both carry one moment.
  return RecordVersion(q, node, reason, user_id, now);
}

Result<Node> Service::RestoreVersion(std::string_view node_id, std::string_view version_id, const authz::Subject& s,
                                     std::string_view ip, std::string_view user_agent) {
  TRY(CheckCap(authz::kEdit, node_id, s));
  // Asked before the write transaction opens, so a refusal leaves nothing to undo.
  TRY(Observe(s, "replacement", node_id));
  auto tx = TRY(db_.BeginWrite());
  const Node node = TRY(GetNode(tx, node_id));
  // A trashed file counts as not found, so a folder restore has to untrash a file before restoring
  // a version of it.
  if (node.kind != "file" || node.trashed) return Fail(ErrNotFound);
  const Version version = TRY(VersionOf(tx, node_id, version_id));
  if (TRY(ContentQuarantined(tx, version.blob_id))) return Fail(ErrQuarantined);
  TRY(SwapContent(tx, node, version, "restore", s.user_id));
  Audit(tx, s, "node.restore_version", node_id, ip, user_agent, {{"version_id", JSONText(version_id)}});
  TRY(tx.Commit());
  return Get(node_id, s);
}

// Finds the content that was current at a given time. The span includes valid_from and excludes
// valid_until: with versions for 10:00 to 10:05 and 10:05 to 10:09, asking for 10:05 gives the
// second. Times are compared as text, so the argument must have the stored format; RestoreFolderTo
// passes what db::FormatTime wrote. An empty id means no version was found.
Service::VersionAtTime Service::VersionAt(std::string_view node_id, std::string_view at) {
  auto row = db_.QueryRow(
      "SELECT id, valid_from, valid_until FROM node_versions WHERE node_id = ? AND valid_from <= ? AND valid_until > ? "
      "ORDER BY valid_until LIMIT 1",
      node_id, at, at);
  if (!row) return {};
  return {row->Text(0), "content from " + row->Text(1) + " until " + row->Text(2)};
}

// Depth first, pre-order, with what was trashed from each folder; only
// what the subject may view.
Result<std::vector<Service::WalkedNode>> Service::WalkForRestore(const Node& folder, const authz::Subject& s) {
  std::vector<WalkedNode> walked;
  std::vector<WalkedNode> stack{{folder, ""}};
  while (!stack.empty()) {
    WalkedNode current = std::move(stack.back());
    stack.pop_back();
    // The starting folder is walked but not listed, so a plan has no action for the folder itself.
    if (current.node.id != folder.id) walked.push_back(current);
    if (current.node.kind != "folder") continue;
    // Without the trashed_from match, a node trashed out of this folder could not be offered for
    // untrash.
    auto rows = TRY(db_.QueryAll(
        fmt::format("SELECT {} FROM nodes WHERE parent_id = ? OR trashed_from = ?", kNodeColumns), current.node.id,
        current.node.id));
    std::vector<WalkedNode> children;
    for (auto& r : rows) {
      Node child = ScanNode(r);
      // A child that may not be viewed, or whose rights cannot be worked out, is not stacked, so
      // the walk does not go on beneath it.
      auto held = Effective(child.id, s);
      if (held && held->Has(authz::kView)) children.push_back({child, current.path + "/" + child.name});
    }
    // Pushed in reverse because the stack pops from the back: children a, b go on as b, a, so a
    // and its subtree come out before b.
    stack.insert(stack.end(), std::make_move_iterator(children.rbegin()), std::make_move_iterator(children.rend()));
  }
  return walked;
}

Result<RestorePlan> Service::RestoreFolderTo(std::string_view folder_id, db::Instant at, bool apply,
                                             const authz::Subject& s, std::string_view ip,
                                             std::string_view user_agent) {
  TRY(CheckCap(authz::kManage, folder_id, s));
  const Node folder = TRY(GetNode(db_, folder_id));
  if (folder.kind != "folder") return Fail(ErrNotFolder);
  RestorePlan plan{.folder_id = folder.id, .at = db::FormatTime(at)};
  for (const auto& [node, path] : TRY(WalkForRestore(folder, s))) {
    // Strictly later, so a node created or changed exactly at that time counts as belonging to it.
    const bool created_after = node.created_at > at;
    const bool changed_after = node.updated_at > at;
    // A node created and trashed after that time matches no branch, nor does one trashed before
    // it, so neither gets an action.
    if (created_after && !node.trashed) {
      plan.actions.push_back(ActionFor(node, path, "trash", "created after that time"));
    } else if (node.trashed && node.trashed_at > at && !created_after) {
      plan.actions.push_back(ActionFor(node, path, "untrash", "was in the folder at that time"));
      if (node.kind == "file" && changed_after) {
        if (auto then = VersionAt(node.id, plan.at); !then.id.empty()) {
          plan.actions.push_back(ActionFor(node, path, "restore_version", then.detail, then.id));
        }
      }
    } else if (node.kind == "file" && !node.trashed && !created_after && changed_after) {
      if (auto then = VersionAt(node.id, plan.at); !then.id.empty()) {
        plan.actions.push_back(ActionFor(node, path, "restore_version", then.detail, then.id));
      } else {
        // Reached when the change left no version covering that time, as with a rename.
        plan.actions.push_back(
            ActionFor(node, path, "keep", "changed after that time, but no earlier version is kept"));
        plan.notes.push_back(fmt::format("{}: no version from that time is available (the version policy keeps {} "
                                         "per file)",
                                         path, versions_.keep));
      }
    }
  }
  // Sorting by path puts a folder before its contents, "/a" before "/a/b", so it is untrashed
  // first. Stability keeps a file's untrash ahead of its restore_version, which has the same path
  // and would be refused on a trashed file.
  std::stable_sort(plan.actions.begin(), plan.actions.end(),
                   [](const RestoreAction& a, const RestoreAction& b) { return a.path < b.path; });
  if (!apply) return plan;
  ApplyRestorePlan(plan, s, ip, user_agent);
  (void)audit::Record(db_, {.actor_user_id = s.user_id,
                            .action = "node.restore_folder_to",
                            .object_type = "node",
                            .object_id = folder.id,
                            .ip = std::string(ip),
                            .user_agent = std::string(user_agent),
                            .result = audit::kSuccess,
                            .details = {{"at", JSONText(plan.at)},
                                        {"actions", static_cast<int64_t>(plan.actions.size())}}});
  return plan;
}

// There is no transaction around the whole plan. RestoreVersion, for one, checks rights and
// commits by itself, so a later failure does not undo earlier actions; it is told in the plan
// instead.
void Service::ApplyRestorePlan(RestorePlan& plan, const authz::Subject& s, std::string_view ip,
                               std::string_view user_agent) {
  for (auto& action : plan.actions) {
    // Starts as success, so "keep", which has no branch below, passes through unchanged.
    Status done{};
    if (action.action == "untrash") {
      if (auto restored = Restore(action.node_id, s, ip, user_agent); !restored) done = Fail(restored.error());
    } else if (action.action == "trash") {
      done = Trash(action.node_id, s, ip, user_agent);
    } else if (action.action == "restore_version") {
      if (auto restored = RestoreVersion(action.node_id, action.version_id, s, ip, user_agent); !restored) {
        done = Fail(restored.error());
      }
    }
    // These two errors mean the node is already in, or already out of, the trash, so they are not
    // reported as failures.
    if (done || done.error().Is(ErrInTrash) || done.error().Is(ErrNotInTrash)) continue;
    action.detail = "failed: " + done.error().Message();
    plan.notes.push_back(action.path + ": " + done.error().Message());
  }
  // Says the actions were tried, not that each succeeded; the notes tell of failures.
  plan.applied = true;
}

// Called through boost::json::value_from. blob_id is kept out of the output, and an empty mime or
// author is omitted rather than sent as an empty string.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Version& v) {
  boost::json::object o{{"id", v.id}, {"node_id", v.node_id}, {"version", v.version}, {"size", v.size}};
  if (!v.mime.empty()) o["mime"] = v.mime;
  o["name"] = v.name;
  o["valid_from"] = v.valid_from;
  o["valid_until"] = v.valid_until;
  o["reason"] = v.reason;
  if (!v.created_by.empty()) o["created_by"] = v.created_by;
  out = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const RestoreAction& a) {
  boost::json::object o{{"node_id", a.node_id}, {"name", a.name}, {"path", a.path}, {"action", a.action}};
  if (!a.version_id.empty()) o["version_id"] = a.version_id;
  if (!a.detail.empty()) o["detail"] = a.detail;
  out = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const RestorePlan& p) {
  boost::json::array actions;
  for (const auto& a : p.actions) actions.push_back(boost::json::value_from(a));
  boost::json::array notes(p.notes.begin(), p.notes.end());
  out = boost::json::object{{"folder_id", p.folder_id},
                            {"at", p.at},
                            {"actions", std::move(actions)},
                            {"applied", p.applied},
                            {"notes", std::move(notes)}};
}

}  // namespace tallowmere::files
