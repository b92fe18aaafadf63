/*
 * Grants, changes, revokes and lists access to nodes for users and groups, held as allow rows in
 * acl_entries. A grant is first checked against the caller's effective rights; then, under the
 * write lock, the grantee is resolved and that grantee's row is updated or a new one inserted. A
 * row change and its audit entry go through one transaction. Reads that return shares use one
 * query and one row scanner, while the shared-with-me list returns nodes, cut down to the top of
 * each shared branch.
 */
#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <set>

#include "files/files.h"
#include "files/internal.h"
#include "ids/ids.h"
#include "kernel/text.h"

namespace tallowmere::files {
namespace {

// Ends the climb in SharedWithMe if parent_id forms a loop. A node whose nearest shared ancestor
// is more than 256 levels up is listed as a top of its own.
constexpr int kAncestorWalkLimit = 256;

// Only user and group allow entries on nodes are shares; link entries share
// the table.
constexpr std::string_view kShareQuery =
    "SELECT e.id, e.object_id, n.name, n.kind, e.subject_type, e.subject_id, "
    "COALESCE(CASE e.subject_type WHEN 'user' THEN (SELECT display_name FROM users WHERE id = e.subject_id) "
    "ELSE (SELECT name FROM groups WHERE id = e.subject_id) END, ''), "
    "e.capabilities, COALESCE(e.granted_by, ''), "
    "COALESCE((SELECT display_name FROM users WHERE id = e.granted_by), ''), e.created_at, "
    "COALESCE(e.expires_at, '') "
    "FROM acl_entries e JOIN nodes n ON n.id = e.object_id "
    "WHERE e.object_type = 'node' AND e.effect = 'allow' AND e.subject_type IN ('user', 'group')";

// Reads columns by position, so a change to the select list of kShareQuery must be matched here.
// The stored capability bits become text.
files::Share ScanShare(const db::Row& r) {
  return {.id = r.Text(0),
          .node_id = r.Text(1),
          .node_name = r.Text(2),
          .node_kind = r.Text(3),
          .subject_type = r.Text(4),
          .subject_id = r.Text(5),
          .subject_name = r.Text(6),
          .capabilities = authz::Capability{static_cast<uint16_t>(r.Int(7))}.String(),
          .granted_by = r.Text(8),
          .granted_by_name = r.Text(9),
          .created_at = r.Text(10),
          .expires_at = r.Text(11)};
}

// Refuses an empty set and any set that includes manage, whatever the caller holds: even an owner
// cannot pass manage on through a share.
Status RequireGrantable(authz::Capability wanted) {
  if (wanted.bits == 0 || wanted.Has(authz::kManage)) {
    return Fail(Error(ErrShareTooWide).WithDetail("choose from view, preview, play, download, upload, edit, delete, share"));
  }
  return {};
}

struct Grantee {
  std::string type;
  std::string id;
};

// A group id wins over a username when both are set. A missing group and a missing user give the
// same error; other database errors pass through unchanged.
Result<Grantee> FindGrantee(db::Querier& q, const ShareRequest& r, const Node& node) {
  if (!r.group_id.empty()) {
    auto group = q.QueryRow("SELECT id FROM groups WHERE id = ?", r.group_id);
    if (!group) return Fail(group.error().Is(db::ErrNoRows) ? Error(ErrNoSuchUser) : group.error());
    return Grantee{"group", r.group_id};
  }
  const std::string login(TrimAsciiSpace(r.username));
  // One login text is tried as username and as email. A disabled account is answered like an
  // unknown one.
  auto user = q.QueryRow("SELECT id FROM users WHERE (username = ? OR email = ?) AND status = 'active'", login, login);
  if (!user) return Fail(user.error().Is(db::ErrNoRows) ? Error(ErrNoSuchUser) : user.error());
  const std::string id = user->Text(0);
  // The owner is refused as well as the caller, since a user with whom the node is shared may
  // share it onward. Groups return earlier and skip this check.
  if (id == r.subject.user_id || id == node.owner_id) return Fail(ErrShareSelf);
  return Grantee{"user", id};
}

}  // namespace

// Rights are checked before the node is loaded, so a caller without the share right gets ErrDenied
// and does not learn whether the node is in the trash.
Result<files::Share> Service::Share(std::string_view ip, std::string_view user_agent, const ShareRequest& r) {
  TRY(RequireGrantable(r.capabilities));
  // The engine itself: an administrator's content-access grant never
  // allows sharing.
  const authz::Capability held = TRY(EngineEffective(db_, r.node_id, r.subject));
  if (!held.Has(authz::kShare)) return Fail(ErrDenied);
  // Expand adds the rights that the requested ones imply, so a grant cannot carry along a right
  // the caller lacks.
  if (!held.Has(authz::Expand(r.capabilities))) return Fail(ErrShareTooWide);

  // The write lock is taken before the lookup, so two grants to one
  // grantee cannot both insert.
  auto tx = TRY(db_.BeginWrite());
  const Node node = TRY(GetNode(tx, r.node_id));
  if (node.trashed) return Fail(ErrInTrash);
  const Grantee grantee = TRY(FindGrantee(tx, r, node));
  const std::string now = NowText();
  std::string id;
  auto existing = tx.QueryRow(
      "SELECT id, COALESCE(granted_by, '') FROM acl_entries WHERE object_type = 'node' AND object_id = ? "
      "AND subject_type = ? AND subject_id = ? AND effect = 'allow'",
      node.id, grantee.type, grantee.id);
  if (existing) {
    // Another's share stays theirs: only its granter or a manager may
    // change it, and the granter never changes.
    if (existing->Text(1) != r.subject.user_id && !held.Has(authz::kManage)) return Fail(ErrShareTooWide);
    id = existing->Text(0);
    // The new set replaces the old one: download followed by view leaves view. The row keeps its
    // id, and the new created_at moves it up in SharedByMe.
    TRY(tx.Exec("UPDATE acl_entries SET capabilities = ?, created_at = ? WHERE id = ?", int64_t{r.capabilities.bits},
                now, id));
  } else if (existing.error().Is(db::ErrNoRows)) {
    id = ids::New();
    TRY(tx.Exec(
        "INSERT INTO acl_entries (id, object_type, object_id, subject_type, subject_id, capabilities, effect, "
        "granted_by, created_at) VALUES (?, 'node', ?, ?, ?, ?, 'allow', ?, ?)",
        id, node.id, grantee.type, grantee.id, int64_t{r.capabilities.bits}, r.subject.user_id, now));
  } else {
    // A failed lookup is not the same as no row; inserting after one could give the grantee a
    // second row.
    return Fail(existing.error());
  }
  Audit(tx, r.subject, "share.grant", node.id, ip, user_agent,
        {{"subject_type", JSONText(grantee.type)},
         {"subject_id", JSONText(grantee.id)},
         {"capabilities", JSONText(r.capabilities.String())}});
  TRY(tx.Commit());
  // Read back so that the result has the joined names and, when a manager changed another's share,
  // the granter still on the row.
  return GetShare(id);
}

// The granter may revoke without holding any right on the node; others need manage there. The id
// of a link entry is not found by GetShare, so such a row stays.
Status Service::Unshare(std::string_view share_id, std::string_view ip, std::string_view user_agent,
                        const authz::Subject& s) {
  const files::Share share = TRY(GetShare(share_id));
  if (s.user_id != share.granted_by) TRY(CheckCap(authz::kManage, share.node_id, s));
  auto tx = TRY(db_.BeginWrite());
  // Every allow row of this grantee on the node goes, so that a duplicate
  // left by an older build can never outlive the revoke.
  TRY(tx.Exec(
      "DELETE FROM acl_entries WHERE object_type = 'node' AND object_id = ? AND subject_type = ? "
      "AND subject_id = ? AND effect = 'allow'",
      share.node_id, share.subject_type, share.subject_id));
  Audit(tx, s, "share.revoke", share.node_id, ip, user_agent,
        {{"subject_type", JSONText(share.subject_type)}, {"subject_id", JSONText(share.subject_id)}});
  return tx.Commit();
}

Result<files::Share> Service::GetShare(std::string_view id) {
  auto row = db_.QueryRow(fmt::format("{} AND e.id = ?", kShareQuery), id);
  if (!row) return Fail(row.error().Is(db::ErrNoRows) ? Error(ErrShareNotFound) : row.error());
  return ScanShare(*row);
}

// The query does not look at trashed_at, so shares on trashed nodes stay in the granter's list.
Result<std::vector<files::Share>> Service::SharedByMe(std::string_view user_id) {
  auto rows = TRY(db_.QueryAll(fmt::format("{} AND e.granted_by = ? ORDER BY e.created_at DESC", kShareQuery), user_id));
  std::vector<files::Share> shares;
  for (const auto& r : rows) shares.push_back(ScanShare(r));
  return shares;
}

Result<std::vector<Node>> Service::SharedWithMe(const authz::Subject& s) {
  // The groups are bound as one JSON array because their number varies; with no groups, the group
  // branch matches nothing.
  boost::json::array groups;
  for (const auto& g : s.groups) groups.emplace_back(g);
  auto rows = TRY(db_.QueryAll(
      "SELECT DISTINCT e.object_id FROM acl_entries e JOIN nodes n ON n.id = e.object_id "
      "WHERE e.object_type = 'node' AND e.effect = 'allow' AND n.trashed_at IS NULL AND n.owner_id != ? "
      "AND ((e.subject_type = 'user' AND e.subject_id = ?) OR "
      "(e.subject_type = 'group' AND e.subject_id IN (SELECT value FROM json_each(?))))",
      s.user_id, s.user_id, boost::json::serialize(groups)));
  std::vector<std::string> candidates;
  for (const auto& r : rows) candidates.push_back(r.Text(0));
  const std::set<std::string, std::less<>> shared(candidates.begin(), candidates.end());

  // The climb starts at the parent, so a node does not hide itself. If Team and a file inside it
  // are both shared, the file's parent is in the set and only Team is listed. A root or a failed
  // lookup ends the climb with false, which keeps the node.
  auto below_another = [&](const std::string& id) {
    std::string current = id;
    for (int step = 0; step < kAncestorWalkLimit; ++step) {
      auto parent = db_.QueryRow("SELECT parent_id FROM nodes WHERE id = ?", current);
      if (!parent || parent->IsNull(0)) return false;
      current = parent->Text(0);
      if (shared.contains(current)) return true;
    }
    return false;
  };
  std::vector<Node> nodes;
  for (const auto& id : candidates) {
    if (below_another(id)) continue;
    auto held = EngineEffective(db_, id, s);
    // A node whose rights cannot be worked out, or that gives no view, is left out while the rest
    // of the list is still returned.
    if (!held || !held->Has(authz::kView)) continue;
    auto node = GetNode(db_, id);
    if (!node) continue;
    node->capabilities = held->String();
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const files::Share& share) {
  boost::json::object o{{"id", share.id},
                        {"node_id", share.node_id},
                        {"node_name", share.node_name},
                        {"node_kind", share.node_kind},
                        {"subject_type", share.subject_type},
                        {"subject_id", share.subject_id},
                        {"subject_name", share.subject_name},
                        {"capabilities", share.capabilities},
                        {"granted_by", share.granted_by},
                        {"granted_by_name", share.granted_by_name},
                        {"created_at", share.created_at}};
  // The key is absent, not empty, for a share without an expiry.
  if (!share.expires_at.empty()) o["expires_at"] = share.expires_at;
  out = std::move(o);
}

}  // namespace tallowmere::files
