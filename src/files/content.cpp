/*
 * Turns received uploads into file nodes backed by stored blobs, creates folders, and resolves a
 * node back to its bytes or its place on a volume. CreateFileV does its lookups, guard report and
 * type sniffing before it takes the write lock, then hands over to WriteFileIn, which checks the
 * folder, charges the quota, commits the blob and writes the row in one transaction. CreateFileIn
 * reaches the same step inside a transaction its caller commits. Live siblings have unique names
 * under the FOLD collation, and the insert settles any race for one.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "files/files.h"
#include "files/internal.h"
#include "ids/ids.h"

namespace tallowmere::files {
namespace {

// EnsureFolder looks and creates in separate steps, so another caller can take the name in
// between; each round looks again.
constexpr int kEnsureFolderAttempts = 3;

// The first 512 bytes of a file; empty when it cannot be read.
std::string Head(const std::filesystem::path& path, bool* readable) {
  std::string head(512, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  *readable = fd >= 0;
  if (fd < 0) return "";
  ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  // Cut to what was read: a 7-byte file gives 7 bytes, not 512 padded with zeros that the sniffing
  // would take for content.
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return head;
}

// A head the upload already holds spares opening the file. An empty file that opens is still
// sniffed, since the name counts too.
std::string MimeOf(const blobs::Pending& pending, std::string_view name) {
  if (const auto& head = pending.Head()) return SniffMime(*head, name);
  bool readable = false;
  std::string head = Head(pending.Path(), &readable);
  if (!readable) return "application/octet-stream";
  return SniffMime(head, name);
}

}  // namespace

Status Service::Touch(db::Querier& q, std::string_view id) {
  if (id.empty()) return {};
  TRY(q.Exec("UPDATE nodes SET updated_at = ? WHERE id = ?", NowText(), id));
  return {};
}

// The folder id is copied but the querier is held by reference, so the predicate must not outlive
// it. Given the open transaction, it also sees rows written there. Trashed nodes do not hold their
// names.
std::function<bool(const std::string&)> Service::TakenIn(db::Querier& q, std::string_view folder_id) {
  return [&q, folder = std::string(folder_id)](const std::string& name) {
    auto row = q.QueryRow(
        "SELECT 1 FROM nodes WHERE parent_id = ? AND trashed_at IS NULL AND name = ? COLLATE FOLD", folder, name);
    return row.has_value();
  };
}

Result<Node> Service::CreateFolder(std::string_view parent_id, std::string_view raw_name, const authz::Subject& s,
                                   std::string_view ip, std::string_view user_agent) {
  const std::string name = TRY(CleanName(raw_name));
  TRY(CheckCap(authz::kUpload, parent_id, s));
  auto tx = TRY(db_.BeginWrite());
  Node parent;
  // Read under the write lock, so the parent cannot change before the insert. Its owner becomes
  // the new folder's owner, even when someone else creates it.
  TRY(RequireFolderNode(tx, parent_id, &parent));
  const std::string id = ids::New();
  const std::string now = NowText();
  auto inserted = tx.Exec(
      "INSERT INTO nodes (id, owner_id, parent_id, kind, name, created_at, updated_at) "
      "VALUES (?, ?, ?, 'folder', ?, ?, ?)",
      id, parent.owner_id, parent_id, name, now, now);
  if (!inserted) return Fail(NameError(inserted.error()));
  TRY(Touch(tx, parent_id));
  Audit(tx, s, "node.create_folder", id, ip, user_agent, {{"parent", JSONText(parent_id)}});
  TRY(tx.Commit());
  return Get(id, s);
}

Result<Node> Service::CreateFile(std::string_view parent_id, std::string_view name, blobs::Pending& pending,
                                 bool replace, const authz::Subject& s, std::string_view ip,
                                 std::string_view user_agent, const Meta& meta) {
  return CreateFileV(parent_id, name, pending, replace, s, 0, ip, user_agent, meta);
}

Result<Node> Service::CreateFileV(std::string_view parent_id, std::string_view raw_name, blobs::Pending& pending,
                                  bool replace, const authz::Subject& s, int64_t expected_version,
                                  std::string_view ip, std::string_view user_agent, const Meta& meta) {
  auto refuse = [&](Error e) {
    pending.Abort();
    return Fail(std::move(e));
  };
  auto cleaned = CleanName(raw_name);
  if (!cleaned) return refuse(cleaned.error());
  const std::string name = *cleaned;

  std::optional<Node> existing;
  // Looked up without the lock, so WriteFileIn reads the node again inside the transaction. A
  // folder holding the name is not matched; the upload then becomes a new file under a free
  // variant.
  if (replace) {
    auto row = db_.QueryRow(fmt::format("SELECT {} FROM nodes WHERE parent_id = ? AND kind = 'file' AND "
                                        "trashed_at IS NULL AND name = ? COLLATE FOLD",
                                        kNodeColumns),
                            parent_id, name);
    if (row) existing = ScanNode(*row);
  }
  const char* observed = nullptr;  // what the guard is told of
  // With a guard set, a replacement is reported whatever its name, and a new file just when its
  // name looks like a ransom note. Otherwise observed stays null.
  if (guard_ && existing) {
    observed = guard_->LooksEncrypted(existing->mime, pending.Path()) ? "entropy" : "replacement";
  } else if (guard_ && guard_->LooksLikeRansomNote(name)) {
    observed = "ransom_note";
  }
  // The guard hears only of a subject who may upload here; any other upload
  // is checked inside its transaction, on the writer's pages.
  if (observed) {
    if (auto allowed = CheckCap(authz::kUpload, parent_id, s); !allowed) return refuse(allowed.error());
  }
  // These tests come before the guard is told, so a refused edit or a stale version is not
  // reported. Expecting 2 when 3 is stored is refused; 0, or nothing to replace, skips the
  // comparison.
  if (existing) {
    if (auto allowed = CheckCap(authz::kEdit, existing->id, s); !allowed) return refuse(allowed.error());
    if (expected_version > 0 && expected_version != existing->version) return refuse(ErrVersionMismatch);
  }
  if (observed) {
    if (auto seen = Observe(s, observed, existing ? existing->id : name); !seen) return refuse(seen.error());
  }

  // Read before the write lock: nothing else waits on this file.
  const std::string mime = MimeOf(pending, name);
  auto tx = db_.BeginWrite();
  if (!tx) return refuse(tx.error());
  // The upload right was already checked if the guard was told, so check_upload is the opposite of
  // observed.
  const std::string id =
      TRY(WriteFileIn(*tx, parent_id, name, mime, pending, existing, !observed, s, ip, user_agent, meta));
  // Read before the commit, on the connection that holds the pages. An
  // administrator's grant is read after it, as for any reader: its use is
  // counted by a write of its own.
  Result<std::optional<Node>> viewed = std::nullopt;
  if (Result<Node> written = GetNode(*tx, id)) {
    written->sha256 = pending.SHA256();
    viewed = Viewed(*tx, id, s, std::move(*written));
  }
  TRY(tx->Commit());
  // The first test is for an error, the second for an absent node. In both cases the write is
  // already committed, and Get reads it afresh.
  if (viewed && *viewed) return std::move(**viewed);
  return Get(id, s);
}

// Commits nothing: the caller owns the transaction and gets the new id. The guard is not told, and
// nothing is replaced, so a taken name leads to a numbered variant.
Result<std::string> Service::CreateFileIn(db::Tx& tx, std::string_view parent_id, std::string_view raw_name,
                                          blobs::Pending& pending, const authz::Subject& s, std::string_view ip,
                                          std::string_view user_agent, const Meta& meta) {
  auto name = CleanName(raw_name);
  if (!name) {
    pending.Abort();
    return Fail(name.error());
  }
  return WriteFileIn(tx, parent_id, *name, MimeOf(pending, *name), pending, std::nullopt, true, s, ip, user_agent,
                     meta);
}

Result<std::string> Service::WriteFileIn(db::Tx& tx, std::string_view parent_id, const std::string& name,
                                         const std::string& mime, blobs::Pending& pending,
                                         const std::optional<Node>& existing, bool check_upload,
                                         const authz::Subject& s, std::string_view ip, std::string_view user_agent,
                                         const Meta& meta) {
  auto refuse = [&](Error e) {
    pending.Abort();
    return Fail(std::move(e));
  };
  Node parent;
  if (auto folder = RequireUploadFolder(tx, parent_id, check_upload, s, &parent); !folder) {
    return refuse(folder.error());
  }
  std::optional<Node> old;
  // The node may have been trashed since it was found without the lock. Then old stays empty and
  // the upload becomes a new file.
  if (existing) {
    auto again = GetNode(tx, existing->id);
    if (again && again->kind == "file" && !again->trashed) old = std::move(*again);
  }
  // A replacement costs what it adds: the old content becomes a version,
  // and versions are not charged.
  const int64_t added = pending.Size() - (old ? old->size : 0);
  // Charged before the blob is stored, so an upload over quota is aborted with no blob committed.
  // Going from 6 to 10 bytes charges 4, and from 10 to 5 gives 5 back; the file count changes for
  // a new file alone.
  if (auto charged = ChargeQuota(tx, parent.owner_id, added, old ? 0 : 1); !charged) return refuse(charged.error());
  const blobs::PutResult put = TRY(pending.Commit(tx));
  const std::string now = NowText();

  std::string id;
  if (old) {
    // old still holds the row as it was before this update, which is what RecordVersion needs
    // below. An empty type is stored as NULL.
    id = old->id;
    // New content is scanned again, so a replacement never skips the scanner.
    TRY(tx.Exec(fmt::format("UPDATE nodes SET blob_id = ?, size = ?, mime = ?, version = version + 1, updated_at = ?{} "
                            "WHERE id = ?",
                            scan_new_ ? ", scan_status = 'pending', scan_detail = NULL, scanned_at = NULL" : ""),
                put.blob.id, put.blob.size, mime.empty() ? std::optional<std::string>() : mime, now, id));
    if (put.blob.id == old->blob_id) {
      TRY(store_.Release(tx, put.blob.id));  // the commit added a reference the file already held
    } else {
      TRY(RecordVersion(tx, *old, "replace", s.user_id, now));
    }
  } else {
    id = ids::New();
    auto insert = [&](const std::string& stored_name) {
      return tx.Exec(
          "INSERT INTO nodes (id, owner_id, parent_id, kind, name, blob_id, size, mime, scan_status, created_at, "
          "updated_at) VALUES (?, ?, ?, 'file', ?, ?, ?, ?, ?, ?, ?)",
          id, parent.owner_id, parent_id, stored_name, put.blob.id, put.blob.size,
          mime.empty() ? std::optional<std::string>() : mime, scan_new_ ? "pending" : "none", now, now);
    };
    // The sibling index tells a taken name; only then are the variants
    // looked at.
    auto inserted = insert(name);
    // One retry, and just for a uniqueness clash. A second clash goes to NameError like the first
    // failure of another kind, so this never loops.
    if (!inserted && inserted.error().Is(db::ErrUnique)) inserted = insert(DedupeName(name, TakenIn(tx, parent_id)));
    if (!inserted) return Fail(NameError(inserted.error()));
  }
  TRY(Touch(tx, parent_id));
  TRY(SetMetaIn(tx, id, meta));
  Audit(tx, s, "node.upload", id, ip, user_agent,
        {{"parent", JSONText(parent_id)},
         {"size", put.blob.size},
         {"sha256", JSONText(put.blob.sha256)},
         {"replaced", old.has_value()}});
  return id;
}

Result<Node> Service::ChildByName(std::string_view parent_id, std::string_view name) {
  auto row = db_.QueryRow(
      fmt::format("SELECT {} FROM nodes WHERE parent_id = ? AND trashed_at IS NULL AND name = ? COLLATE FOLD",
                  kNodeColumns),
      parent_id, name);
  if (!row) return Fail(row.error().Is(db::ErrNoRows) ? Error(ErrNotFound) : row.error());
  Node node = ScanNode(*row);
  FillHash(db_, node);
  return node;
}

Result<Node> Service::EnsureFolder(std::string_view parent_id, std::string_view raw_name, const authz::Subject& s,
                                   std::string_view ip, std::string_view user_agent) {
  std::string name = TRY(CleanName(raw_name));
  // A file holding the name sends the folder to the first variant that is
  // free or already that folder, so repeated calls meet the same one.
  auto held_by_file = [&](const std::string& candidate) {
    auto child = ChildByName(parent_id, candidate);
    return child && child->kind != "folder";
  };
  for (int attempt = 0; attempt < kEnsureFolderAttempts; ++attempt) {
    // With a file at "Photos" and a folder at "Photos (2)", the file is passed over and the folder
    // is not, because folders do not count as taken here; the next line then returns it.
    name = DedupeName(name, held_by_file);
    if (auto found = ChildByName(parent_id, name); found && found->kind == "folder") return *found;
    auto created = CreateFolder(parent_id, name, s, ip, user_agent);
    if (created || !created.error().Is(ErrNameExists)) return created;
  }
  return Fail(ErrNameExists);
}

Result<OpenedContent> Service::OpenContent(std::string_view id) {
  Node node = TRY(GetNode(db_, id));
  auto access = TRY(BlobAccess(id));
  auto opened = TRY(access.open());
  return OpenedContent{std::move(opened.content), std::move(node)};
}

Result<blobs::Access> Service::BlobAccess(std::string_view id) {
  auto row = db_.QueryRow(
      "SELECT n.kind, n.blob_id, q.blob_id FROM nodes n LEFT JOIN quarantined_blobs q ON q.blob_id = n.blob_id "
      "WHERE n.id = ?",
      id);
  if (!row) return Fail(row.error().Is(db::ErrNoRows) ? Error(ErrNotFound) : row.error());
  // A folder has no content, so it is answered like an unknown id. Column 2 comes from the left
  // join and is NULL unless the blob is quarantined.
  if (row->Text(0) != "file") return Fail(ErrNotFound);
  if (!row->IsNull(2)) return Fail(ErrQuarantined);
  return store_.Access(row->Text(1));
}

namespace {

// Reads five columns from first on: three that make the place, then the volume state, then the
// quarantined blob id. The select list must keep that order. Quarantine is tested first, so it is
// reported even when the volume is unavailable too.
template <class Row>
Result<Service::BlobPlace> PlaceFrom(Row& row, int first) {
  if (!row.IsNull(first + 4)) return Fail(ErrQuarantined);
  const std::string state = row.TakeText(first + 3);
  if (state == "degraded" || state == "removed") return Fail(Error(blobs::ErrBlobMissing).WithDetail("volume " + state));
  return Service::BlobPlace{row.TakeText(first), row.TakeText(first + 1), row.Int(first + 2) == 1};
}

}  // namespace

Result<Service::BlobPlace> PlaceOf(db::Row& row, int first) { return PlaceFrom(row, first); }
Result<Service::BlobPlace> PlaceOf(const db::RowView& row, int first) { return PlaceFrom(row, first); }

Result<Service::BlobPlace> Service::BlobLocation(std::string_view blob_id) {
  auto row = db_.QueryRow(fmt::format("SELECT {} FROM blobs b JOIN volumes v ON v.id = b.volume_id "
                                      "LEFT JOIN quarantined_blobs q ON q.blob_id = b.id WHERE b.id = ?",
                                      kPlaceColumns),
                          blob_id);
  if (!row) return Fail(row.error().Is(db::ErrNoRows) ? Error(ErrNotFound) : row.error());
  return PlaceOf(*row, 0);
}

Result<std::vector<Node>> Service::Siblings(std::string_view id) {
  Node node = TRY(GetNode(db_, id));
  if (node.parent_id.empty()) return std::vector<Node>{};
  auto rows = TRY(db_.QueryAll(fmt::format("SELECT {} FROM nodes WHERE parent_id = ? AND kind = 'file' AND "
                                           "trashed_at IS NULL AND id <> ?",
                                           kNodeColumns),
                               node.parent_id, id));
  std::vector<Node> out;
  for (auto& r : rows) out.push_back(ScanNode(r));
  return out;
}

}  // namespace tallowmere::files
