/*
 * Changes nodes that already exist: rename, move, copy, trash, restore and permanent deletion. The
 * changing methods check the subject's rights first, then open a write transaction, read the node
 * again inside it, change the rows and add the audit event before the commit. An error on the way
 * returns without committing, so neither a half-made change nor its audit event stays. Copies
 * share blobs by reference count and are charged to the owner's quota; deletion gives both back.
 * Trashing only marks a node, and only a marked node can be restored or deleted for good.
 */
#include <fmt/format.h>

#include <deque>

#include "files/files.h"
#include "files/internal.h"
#include "ids/ids.h"

namespace tallowmere::files {
namespace {

// ListTrash has no cursor, so entries older than the newest 500 appear only once newer ones are
// gone.
constexpr int kTrashListLimit = 500;

// Looks at the mark of the node itself and not at the folders above it: a file inside a trashed
// folder is not marked and passes.
Status RequireChangeable(const Node& node) {
  if (node.is_root) return Fail(ErrRootImmutable);
  if (node.trashed) return Fail(ErrInTrash);
  return {};
}

// A folder never goes into itself or anywhere below itself.
Status RefuseOwnSubtree(Service& tree, db::Querier& q, const Node& node, std::string_view target_id) {
  // A file has nothing below it, so no query is needed.
  if (node.kind != "folder") return {};
  // The folder itself is compared first, which spares the query. The lookup runs on the caller's
  // transaction, so it sees the same tree the change is made to.
  if (target_id == node.id || TRY(tree.IsDescendant(q, target_id, node.id))) return Fail(ErrCycle);
  return {};
}

}  // namespace

// The name is cleaned before the rights are checked, so an invalid name is reported as such to
// anyone. The guard is asked before the write transaction opens, and an error from Observe stops
// the rename.
Result<Node> Service::Rename(std::string_view id, std::string_view new_name, const authz::Subject& s,
                             std::string_view ip, std::string_view user_agent) {
  const std::string name = TRY(CleanName(new_name));
  TRY(CheckCap(authz::kEdit, id, s));
  if (guard_) {
    auto before = GetNode(db_, id);
    // A failed read is passed over here because the read inside the transaction reports it.
    if (before && before->kind == "file" && guard_->ExtensionChanged(before->name, name)) {
      TRY(Observe(s, "rename", before->name + ">" + name));
    }
  }
  auto tx = TRY(db_.BeginWrite());
  // Read again since the node may have changed after the checks above; the audit event then names
  // the value really replaced.
  Node node = TRY(GetNode(tx, id));
  TRY(RequireChangeable(node));
  auto updated =
      tx.Exec("UPDATE nodes SET name = ?, version = version + 1, updated_at = ? WHERE id = ?", name, NowText(), id);
  // A sibling that already has the name makes the update fail, and NameError turns that into
  // ErrNameExists.
  if (!updated) return Fail(NameError(updated.error()));
  Audit(tx, s, "node.rename", id, ip, user_agent, {{"from", JSONText(node.name)}, {"to", JSONText(name)}});
  TRY(tx.Commit());
  // Read after the commit: if this fails, the rename is stored all the same.
  return Get(id, s);
}

// Needs edit on the node and upload on the target. Moving a node to the folder it is already in
// passes too and raises its version.
Result<Node> Service::Move(std::string_view id, std::string_view target_id, const authz::Subject& s,
                           std::string_view ip, std::string_view user_agent) {
  TRY(CheckCap(authz::kEdit, id, s));
  TRY(CheckCap(authz::kUpload, target_id, s));
  auto tx = TRY(db_.BeginWrite());
  Node node = TRY(GetNode(tx, id));
  TRY(RequireChangeable(node));
  Node target;
  TRY(RequireFolderNode(tx, target_id, &target));
  // A move changes neither the owner nor the quota, so across owners the old one would go on
  // paying for content in another's tree.
  if (node.owner_id != target.owner_id) return Fail(ErrCrossOwner);
  // Without this a folder could become its own ancestor, and its subtree would be cut off from the
  // root.
  TRY(RefuseOwnSubtree(*this, tx, node, target_id));
  auto updated = tx.Exec("UPDATE nodes SET parent_id = ?, version = version + 1, updated_at = ? WHERE id = ?",
                         target_id, NowText(), id);
  if (!updated) return Fail(NameError(updated.error()));
  (void)Touch(tx, node.parent_id);
  (void)Touch(tx, target_id);
  Audit(tx, s, "node.move", id, ip, user_agent, {{"from", JSONText(node.parent_id)}, {"to", JSONText(target_id)}});
  TRY(tx.Commit());
  return Get(id, s);
}

// Asks for download on the source, since the copy hands over its content. Unlike a move it may
// cross owners: the copy belongs to the owner of the target folder.
Result<Node> Service::Copy(std::string_view id, std::string_view target_id, const authz::Subject& s,
                           std::string_view ip, std::string_view user_agent) {
  TRY(CheckCap(authz::kDownload, id, s));
  TRY(CheckCap(authz::kUpload, target_id, s));
  auto tx = TRY(db_.BeginWrite());
  Node source = TRY(GetNode(tx, id));
  // The source is only read, so the test for the root in RequireChangeable is not applied.
  if (source.trashed) return Fail(ErrInTrash);
  Node target;
  TRY(RequireFolderNode(tx, target_id, &target));
  TRY(RefuseOwnSubtree(*this, tx, source, target_id));
  Node top = TRY(CopyTree(tx, source, target));
  (void)Touch(tx, target_id);
  Audit(tx, s, "node.copy", top.id, ip, user_agent, {{"source", JSONText(id)}, {"dest", JSONText(target_id)}});
  TRY(tx.Commit());
  return Get(top.id, s);
}

// The source tree is read whole before the first copy is written, so the
// walk never meets the rows it creates.
Result<Node> Service::CopyTree(db::Querier& q, const Node& source, const Node& destination) {
  // One node of the source tree, with its place in the list and the id its copy gets in the second
  // loop.
  struct Item {
    Node node;
    size_t parent;  // index of the item whose copy holds this one's
    std::string copy_id;
  };
  std::vector<Item> items{{source, 0, ""}};
  // The list grows while it is walked, so items are reached by index: push_back may move them.
  // Children are always added behind their folder.
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].node.kind != "folder") continue;
    // A trashed child is not queued, so whatever lies below a trashed folder stays out as well,
    // marked or not.
    auto children = TRY(q.QueryAll(
        fmt::format("SELECT {} FROM nodes WHERE parent_id = ? AND trashed_at IS NULL", kNodeColumns), items[i].node.id));
    for (auto& r : children) items.push_back({ScanNode(r), i, ""});
  }
  const std::string now = NowText();
  const std::string owner = destination.owner_id;
  for (size_t i = 0; i < items.size(); ++i) {
    Item& item = items[i];
    const Node& n = item.node;
    // The folder's copy_id is already set because its index is lower. With Holiday at 0 and
    // beach.jpg at 1, the file finds its new parent in items[0].
    const std::string parent = i == 0 ? destination.id : items[item.parent].copy_id;
    // Only the top can meet a taken name, as Holiday becomes "Holiday (2)". Below it the folders
    // are new and the names were already distinct in the source.
    const std::string name = i == 0 ? DedupeName(n.name, TakenIn(q, destination.id)) : n.name;
    item.copy_id = ids::New();
    Result<db::ExecResult> inserted;
    if (n.kind == "folder") {
      inserted = q.Exec(
          "INSERT INTO nodes (id, owner_id, parent_id, kind, name, created_at, updated_at) "
          "VALUES (?, ?, ?, 'folder', ?, ?, ?)",
          item.copy_id, owner, parent, name, now, now);
    } else {
      // Charged file by file: when the quota runs out midway, the error leaves the transaction
      // uncommitted and the copies made so far vanish with it.
      TRY(ChargeQuota(q, owner, n.size, 1));
      // The copy points to the same blob, so the content is counted once more and not written
      // again.
      TRY(store_.AddRef(q, n.blob_id));
      // A copy of quarantined content keeps its verdict; others are scanned
      // like a new upload.
      inserted = q.Exec(
          "INSERT INTO nodes (id, owner_id, parent_id, kind, name, blob_id, size, mime, scan_status, scan_detail, "
          "scanned_at, created_at, updated_at) "
          "SELECT ?, ?, ?, 'file', ?, n.blob_id, n.size, n.mime, "
          "CASE WHEN q.blob_id IS NOT NULL THEN n.scan_status ELSE ? END, "
          "CASE WHEN q.blob_id IS NOT NULL THEN n.scan_detail END, "
          "CASE WHEN q.blob_id IS NOT NULL THEN n.scanned_at END, ?, ? "
          "FROM nodes n LEFT JOIN quarantined_blobs q ON q.blob_id = n.blob_id WHERE n.id = ?",
          item.copy_id, owner, parent, name, scan_new_ ? "pending" : "none", now, now, n.id);
    }
    if (!inserted) return Fail(NameError(inserted.error()));
  }
  return GetNode(q, items[0].copy_id);
}

Status Service::Trash(std::string_view id, const authz::Subject& s, std::string_view ip,
                      std::string_view user_agent) {
  TRY(CheckCap(authz::kDelete, id, s));
  // Runs before the checks in the transaction, so an attempt that is then refused has been
  // observed too. An error here stops the trashing.
  TRY(Observe(s, "delete", id));
  auto tx = TRY(db_.BeginWrite());
  Node node = TRY(GetNode(tx, id));
  TRY(RequireChangeable(node));
  const std::string now = NowText();
  // Only this row is marked; children keep theirs as they are. The old folder is noted for
  // Restore, and the version does not go up.
  TRY(tx.Exec("UPDATE nodes SET trashed_at = ?, trashed_from = ?, updated_at = ? WHERE id = ?", now,
              node.parent_id, now, id));
  (void)Touch(tx, node.parent_id);
  Audit(tx, s, "node.trash", id, ip, user_agent, {});
  return tx.Commit();
}

Result<Node> Service::Restore(std::string_view id, const authz::Subject& s, std::string_view ip,
                              std::string_view user_agent) {
  TRY(CheckCap(authz::kDelete, id, s));
  auto tx = TRY(db_.BeginWrite());
  Node node = TRY(GetNode(tx, id));
  if (!node.trashed) return Fail(ErrNotInTrash);
  std::string destination;
  // Goes back to the old folder only while that exists and is not marked as trashed itself;
  // otherwise to the root of the owner.
  if (auto from = GetNode(tx, node.trashed_from); from && from->kind == "folder" && !from->trashed) {
    destination = from->id;
  } else {
    auto root = TRY(tx.QueryRow("SELECT id FROM nodes WHERE owner_id = ? AND is_root = 1", node.owner_id));
    destination = root.Text(0);
  }
  // The name may have been given away in the meantime, so it is made free within the chosen
  // folder: notes.txt comes back as "notes (2).txt".
  const std::string name = DedupeName(node.name, TakenIn(tx, destination));
  auto updated = tx.Exec(
      "UPDATE nodes SET trashed_at = NULL, trashed_from = NULL, parent_id = ?, name = ?, updated_at = ? WHERE id = ?",
      destination, name, NowText(), id);
  if (!updated) return Fail(NameError(updated.error()));
  (void)Touch(tx, destination);
  Audit(tx, s, "node.restore", id, ip, user_agent, {{"to", JSONText(destination)}});
  TRY(tx.Commit());
  return Get(id, s);
}

Status Service::DeletePermanently(std::string_view id, const authz::Subject& s, std::string_view ip,
                                  std::string_view user_agent) {
  TRY(CheckCap(authz::kDelete, id, s));
  auto tx = TRY(db_.BeginWrite());
  Node node = TRY(GetNode(tx, id));
  // The mark must be on this very node. A child of a trashed folder carries none and is refused;
  // it goes with its folder.
  if (!node.trashed) return Fail(ErrNotInTrash);
  TRY(DeleteTree(tx, node));
  // The row is gone by now, so the event keeps the name and kind that can no longer be looked up.
  Audit(tx, s, "node.delete", id, ip, user_agent, {{"name", JSONText(node.name)}, {"kind", JSONText(node.kind)}});
  return tx.Commit();
}

Status Service::DeleteTree(db::Querier& q, const Node& top) {
  // Breadth first down, then removed from the deepest up: children always
  // go before their folder, without recursion however deep the tree.
  std::vector<Node> nodes{top};
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].kind != "folder") continue;
    // Without the filter on trashed_at that CopyTree has: children trashed earlier still have this
    // parent and must go too.
    auto children = TRY(q.QueryAll(fmt::format("SELECT {} FROM nodes WHERE parent_id = ?", kNodeColumns), nodes[i].id));
    for (auto& r : children) nodes.push_back(ScanNode(r));
  }
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    TRY(q.Exec("DELETE FROM acl_entries WHERE object_type = 'node' AND object_id = ?", it->id));
    TRY(DropVersions(q, it->id));
    // The row goes before its blob is released, so no node is left pointing to content that may
    // disappear with the last reference.
    TRY(q.Exec("DELETE FROM nodes WHERE id = ?", it->id));
    if (it->kind == "file") {
      // Negative amounts give back the size and the one file charged to the owner.
      TRY(ChargeQuota(q, it->owner_id, -it->size, -1));
      TRY(store_.Release(q, it->blob_id));
    }
  }
  return {};
}

// Takes an owner and no subject, and checks no rights: the rows are the owner's own, so each is
// given the full capabilities. Only marked nodes are listed, not what lies inside a trashed
// folder.
Result<std::vector<Node>> Service::ListTrash(std::string_view owner_id) {
  auto rows = TRY(db_.QueryAll(fmt::format("SELECT {} FROM nodes WHERE owner_id = ? AND trashed_at IS NOT NULL "
                                           "ORDER BY trashed_at DESC LIMIT ?",
                                           kNodeColumns),
                               owner_id, kTrashListLimit));
  std::vector<Node> out;
  for (auto& r : rows) {
    Node node = ScanNode(r);
    node.capabilities = authz::kAll.String();
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace tallowmere::files
