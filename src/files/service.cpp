/*
 * Reads nodes, lists folders and decides what a subject may do with a node. Rights come from
 * authz::Engine, which reads the tree through a resolver bound to one querier; a further walk then
 * hides trashed branches from all but their owner. Where those rights fall short, GrantCovers may
 * still let an administrator read, and it records an audit entry when it does. A signed-in owner's
 * files take a shorter path, through a cache consulted with the database's commit count.
 */
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <set>
#include <unordered_set>

#include "audit/audit.h"
#include "files/files.h"
#include "files/internal.h"
#include "files/owned_file_cache.h"
#include "ids/encoding.h"
#include "ids/ids.h"
#include "kernel/text.h"

namespace tallowmere::files {
namespace {

// Bounds the climb in Path, so a loop of parents ends. In a deeper tree the nodes nearest the
// requested one are kept and the top is left out.
constexpr size_t kPathLimit = 256;
constexpr int kDefaultPage = 200;
constexpr int kMaxPage = 500;
// An album's grid of thumbnails on a few devices; as long as a session is
// trusted without a look at the database.
constexpr size_t kOwnedFileCacheCapacity = 4096;
constexpr std::chrono::seconds kOwnedFileCacheAge{2};

// Any cursor that cannot be read gives offset 0, so the caller gets the first page instead of an
// error.
int64_t DecodeCursor(std::string_view cursor) {
  if (cursor.empty()) return 0;
  if (cursor.find_first_of("+/=") != std::string_view::npos) return 0;  // not unpadded base64url
  std::string standard(cursor);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  auto text = ids::DecodeBase64Std(standard);
  if (!text) return 0;
  std::string_view number(*text);
  if (number.starts_with("o:")) number.remove_prefix(2);
  // Eighteen digits fit in an int64_t, so stoll cannot throw for range, and the digit test rules
  // out signs and blanks.
  if (number.empty() || number.size() > 18 || !std::all_of(number.begin(), number.end(), ::isdigit)) return 0;
  return std::stoll(std::string(number));
}

// Offset 200 becomes the text "o:200" and then "bzoyMDA"; DecodeCursor turns it back.
std::string EncodeCursor(int64_t offset) { return ids::Base64Url("o:" + std::to_string(offset)); }

// The result is pasted into the SQL text, so it must stay built from fixed strings; an unknown
// sort falls back to the name. "folder" sorts after "file", so kind DESC puts folders first.
std::string OrderBy(const ListOptions& options) {
  std::string term = options.sort == "size"      ? "kind DESC, size"
                     : options.sort == "updated" ? "kind DESC, updated_at"
                                                 : "kind DESC, name COLLATE NOCASE";
  // DESC binds to the last term alone, so folders stay ahead of files in either direction.
  return options.desc ? term + " DESC" : term;
}

}  // namespace

// Splits at every comma, so the list must hold plain column names, not calls with arguments. "id,
// name" with the alias "n." gives "n.id, n.name"; the dot is part of the alias.
std::string Prefixed(std::string_view columns, std::string_view alias) {
  std::string out;
  while (!columns.empty()) {
    const size_t comma = columns.find(',');
    if (!out.empty()) out += ", ";
    out += alias;
    out += TrimAsciiSpace(columns.substr(0, comma));
    // The last column has no comma after it. Without this break npos + 1 would wrap to 0, nothing
    // would be removed, and the loop would not end.
    if (comma == std::string_view::npos) break;
    columns.remove_prefix(comma + 1);
  }
  return out;
}

// Suits statements whose unique constraint is about names; a clash on any other constraint would
// be reported as a taken name too.
Error NameError(const Error& error) { return error.Is(db::ErrUnique) ? Error(ErrNameExists) : error; }

// Derives the flag and the text forms from the three instants, so it has to run again after one of
// them changes. A zero instant gives an empty text.
void Node::Finish() {
  trashed = !trashed_at.IsZero();
  created = created_at.IsZero() ? "" : db::FormatTime(created_at);
  updated = updated_at.IsZero() ? "" : db::FormatTime(updated_at);
  trashed_time = trashed ? db::FormatTime(trashed_at) : "";
}

// An empty clock falls back to the system clock. The engine is given this object as its resolver
// and a lambda that captures this, so a Service must stay at one address while the engine is in
// use.
Service::Service(db::Pool& db, blobs::Store& store, Clock clock)
    : db_(db),
      store_(store),
      clock_(clock ? std::move(clock) : Clock([] { return db::Instant(std::chrono::system_clock::now()); })),
      engine_(*this, [this] { return clock_(); }),
      owned_files_(std::make_unique<OwnedFileCache>(kOwnedFileCacheCapacity, kOwnedFileCacheAge)) {}

// Defined here, where OwnedFileCache is a complete type, as deleting it requires.
Service::~Service() = default;

// ---- the resolver ----

namespace {

// An empty parent id leaves the parent type empty too, which marks the top of a tree.
authz::Object NodeObject(std::string_view id, std::string_view owner_id, std::string_view parent_id) {
  return authz::Object{.type = "node",
                       .id = std::string(id),
                       .owner_id = std::string(owner_id),
                       .parent_type = parent_id.empty() ? "" : "node",
                       .parent_id = std::string(parent_id)};
}

Result<authz::Object> FindNodeObject(db::Querier& q, std::string_view type, std::string_view id) {
  if (type != "node") return Fail(authz::ErrObjectNotFound);
  auto row = q.QueryRow("SELECT owner_id, parent_id FROM nodes WHERE id = ?", id);
  // Only a missing row becomes "object not found"; other errors keep their identity, so callers
  // can tell a failed read from an absent node.
  if (!row) return Fail(row.error().Is(db::ErrNoRows) ? Error(authz::ErrObjectNotFound) : row.error());
  return NodeObject(id, row->Text(0), row->IsNull(1) ? "" : row->Text(1));
}

// Expired entries are returned as well, with their expiry, so the reader of the list has to weigh
// the time.
Result<std::vector<authz::Entry>> AclEntries(db::Querier& q, std::string_view type, std::string_view id) {
  auto rows = TRY(q.QueryAll(
      "SELECT subject_type, subject_id, capabilities, effect, expires_at FROM acl_entries "
      "WHERE object_type = ? AND object_id = ?",
      type, id));
  std::vector<authz::Entry> entries;
  for (const auto& r : rows) {
    entries.push_back({.subject_type = r.Text(0),
                       .subject_id = r.Text(1),
                       .capabilities = {static_cast<uint16_t>(r.Int(2))},
                       .deny = r.Text(3) == "deny",
                       .expires_at = r.Time(4)});
  }
  return entries;
}

// The tree as the ACL engine reads it, through one querier: inside a
// transaction, the engine sees what the transaction wrote. A node the
// caller read already is not read again.
class TreeResolver final : public authz::Resolver {
 public:
  // The known node is held by pointer and must outlive the resolver.
  explicit TreeResolver(db::Querier& q, const Node* known = nullptr) : q_(q), known_(known) {}
  Result<authz::Object> FindObject(std::string_view type, std::string_view id) override {
    // Only the known node itself is answered from memory; its ancestors and all ACL entries are
    // still read through the querier.
    if (known_ && type == "node" && id == known_->id) return NodeObject(id, known_->owner_id, known_->parent_id);
    return FindNodeObject(q_, type, id);
  }
  Result<std::vector<authz::Entry>> Entries(std::string_view type, std::string_view id) override {
    return AclEntries(q_, type, id);
  }

 private:
  db::Querier& q_;
  const Node* known_;
};

Result<std::vector<std::string>> GroupsIn(db::Querier& q, std::string_view user_id) {
  auto rows = TRY(q.QueryAll("SELECT group_id FROM group_members WHERE user_id = ?", user_id));
  std::vector<std::string> groups;
  for (const auto& r : rows) groups.push_back(r.Text(0));
  return groups;
}

}  // namespace

// This and the next two read through db_, not through a caller's transaction. Code that holds a
// transaction uses TreeResolver or GroupsIn with its own querier.
Result<authz::Object> Service::FindObject(std::string_view type, std::string_view id) {
  return FindNodeObject(db_, type, id);
}

Result<std::vector<authz::Entry>> Service::Entries(std::string_view type, std::string_view id) {
  return AclEntries(db_, type, id);
}

Result<std::vector<std::string>> Service::GroupsOf(std::string_view user_id) { return GroupsIn(db_, user_id); }

// ---- reading ----

Result<Node> Service::GetNode(db::Querier& q, std::string_view id) {
  // No rights are checked here; that is up to the caller.
  auto row = q.QueryRow(fmt::format("SELECT {} FROM nodes WHERE id = ?", kNodeColumns), id);
  if (!row) return Fail(row.error().Is(db::ErrNoRows) ? Error(ErrNotFound) : row.error());
  return ScanNode(*row);
}

// Best effort: if the blob row cannot be read, the hash stays as it was and the node is still
// served.
void Service::FillHash(db::Querier& q, Node& node) {
  if (node.kind != "file" || node.blob_id.empty()) return;
  auto row = q.QueryRow("SELECT sha256 FROM blobs WHERE id = ?", node.blob_id);
  if (row) node.sha256 = row->Text(0);
}

// Gives nullopt when the subject may not view the node, and an error when the check itself fails,
// which includes a missing node. The hash is filled only for a node read here, so a caller that
// passes a known one must have filled it already.
Result<std::optional<Node>> Service::Viewed(db::Querier& q, std::string_view id, const authz::Subject& s,
                                            std::optional<Node> known) {
  auto held = TRY(EngineEffective(q, id, s, known ? &*known : nullptr));
  if (!held.Has(authz::kView)) return std::nullopt;
  if (!known) {
    known = TRY(GetNode(q, id));
    FillHash(q, *known);
  }
  Node node = std::move(*known);
  node.capabilities = held.String();
  FillMeta(q, node);
  return node;
}

Result<Node> Service::Get(std::string_view id, const authz::Subject& s) {
  if (auto viewed = TRY(Viewed(db_, id, s))) return std::move(*viewed);
  // Reached when the subject's own rights lack view. A missing node has already failed inside
  // Viewed, with ErrDenied.
  if (!GrantCovers(authz::kView, id, s)) return Fail(ErrDenied);
  Node node = TRY(GetNode(db_, id));
  // The same four reading rights that Effective and Sufficient give under a grant.
  node.capabilities = "view,preview,play,download";
  FillHash(db_, node);  // photo metadata and places stay the owner's
  return node;
}

// Returns the user's root folder, making it on the first call. That call also starts a usage row
// at zero, and the OR IGNORE leaves totals that already exist untouched.
Result<Node> Service::EnsureRoot(std::string_view user_id) {
  const std::string select = fmt::format("SELECT {} FROM nodes WHERE owner_id = ? AND is_root = 1", kNodeColumns);
  if (auto row = db_.QueryRow(select, user_id)) return ScanNode(*row);
  const std::string id = ids::New();
  const std::string now = NowText();
  auto inserted = db_.Exec(
      "INSERT INTO nodes (id, owner_id, parent_id, kind, name, is_root, created_at, updated_at) "
      "VALUES (?, ?, NULL, 'folder', 'My Files', 1, ?, ?)",
      id, user_id, now, now);
  if (!inserted) {
    if (!inserted.error().Is(db::ErrUnique)) return Fail(inserted.error());
    auto row = TRY(db_.QueryRow(select, user_id));  // a concurrent first call made it
    return ScanNode(row);
  }
  (void)db_.Exec("INSERT OR IGNORE INTO usage (user_id, bytes, files, updated_at) VALUES (?, 0, 0, ?)", user_id, now);
  // Read back from the table, so that columns the insert did not name come with their stored
  // values.
  return GetNode(db_, id);
}

// Climbs from the node towards the root and then reverses the chain, so the topmost visible folder
// comes first.
Result<std::vector<Node>> Service::Path(std::string_view id, const authz::Subject& s) {
  std::vector<Node> chain;
  std::string current(id);
  while (!current.empty() && chain.size() < kPathLimit) {
    auto held = TRY(Effective(current, s));
    // Stops at the first ancestor the subject cannot view. With A/B/C and only B shared, the path
    // of C is B, C, and nothing of A is shown.
    if (!held.Has(authz::kView)) break;
    Node node = TRY(GetNode(db_, current));
    node.capabilities = held.String();
    current = node.is_root ? "" : node.parent_id;
    chain.push_back(std::move(node));
  }
  // An empty chain means that the requested node itself could not be viewed.
  if (chain.empty()) return Fail(ErrDenied);
  std::reverse(chain.begin(), chain.end());
  return chain;
}

Result<Page> Service::ListChildren(std::string_view folder_id, const authz::Subject& s, const ListOptions& options) {
  // Used twice: to admit the caller, and further down as the set that most children inherit.
  const authz::Capability folder_set = TRY(Effective(folder_id, s));
  if (!folder_set.Has(authz::kView)) return Fail(ErrDenied);
  const Node folder = TRY(GetNode(db_, folder_id));
  if (folder.kind != "folder") return Fail(ErrNotFolder);
  // A limit of 0 gives 200, 50 stays 50, and 900 is cut to 500.
  const int page_size = options.limit <= 0 ? kDefaultPage : std::min(options.limit, kMaxPage);
  const int64_t offset = DecodeCursor(options.cursor);
  Page page;
  page.items.reserve(static_cast<size_t>(page_size) + 1);
  // Each row read in place, straight into its node.
  auto rows = TRY(db_.Query(fmt::format("SELECT {} FROM nodes WHERE parent_id = ? AND trashed_at IS NULL "
                                        "ORDER BY {} LIMIT ? OFFSET ?",
                                        kNodeColumns, OrderBy(options)),
                            folder_id, page_size + 1, offset));
  while (std::optional<db::RowView> row = TRY(rows.NextView())) page.items.push_back(ScanNode(*row));
  TRY(rows.Close());
  // The query asks for one row more than the page holds. If 201 rows come back for a page of 200,
  // the last is dropped and the cursor points at offset 200, where it will be read again.
  if (static_cast<int>(page.items.size()) > page_size) {
    page.items.pop_back();
    page.next_cursor = EncodeCursor(offset + page_size);
  }
  // One query tells which children carry entries of their own; the rest
  // inherit the folder's set without a walk up the tree each.
  auto with_entries = TRY(db_.QueryAll(
      "SELECT DISTINCT e.object_id FROM acl_entries e JOIN nodes n ON n.id = e.object_id "
      "WHERE e.object_type = 'node' AND n.parent_id = ?",
      folder_id));
  std::set<std::string, std::less<>> own_entries;
  for (const auto& r : with_entries) own_entries.insert(r.Text(0));
  const std::string inherited = folder_set.String();
  for (Node& child : page.items) {
    // A child with entries of its own, or with another owner than the folder, may differ from the
    // inherited set, so the engine works it out.
    if (own_entries.contains(child.id) || child.owner_id != folder.owner_id) {
      child.capabilities = TRY(Effective(child.id, s)).String();
    } else {
      child.capabilities = inherited;
    }
  }
  return page;
}

namespace {

// Kind is tested before trash, so a trashed file is reported as not being a folder.
Status OpenFolder(const Node& node) {
  if (node.kind != "folder") return Fail(ErrNotFolder);
  if (node.trashed) return Fail(ErrInTrash);
  return {};
}

}  // namespace

// Checks no rights. The out pointer may be null, and is written only on success.
Status Service::RequireFolderNode(db::Querier& q, std::string_view id, Node* out) {
  Node node = TRY(GetNode(q, id));
  TRY(OpenFolder(node));
  if (out) *out = std::move(node);
  return {};
}

Status Service::RequireUploadFolder(db::Querier& q, std::string_view id, bool check_upload, const authz::Subject& s,
                                    Node* out) {
  // One read of the folder serves the check and the test; a missing one is
  // left to the check, which answers as it does for any node.
  Result<Node> node = GetNode(q, id);
  // Rights come before kind and trash, so a subject refused here is not told which of those would
  // have failed. Without check_upload a missing folder gives ErrNotFound.
  if (check_upload) TRY(CheckCapIn(q, authz::kUpload, id, s, node ? &*node : nullptr));
  if (!node) return Fail(node.error());
  TRY(OpenFolder(*node));
  *out = std::move(*node);
  return {};
}

Result<bool> Service::IsDescendantOf(std::string_view id, std::string_view ancestor_id) {
  return IsDescendant(db_, id, ancestor_id);
}

// The climb starts at the parent, so in a sound tree a node is not its own descendant: for A/B/C,
// C is under A, but A is not under A. Callers that want the node itself included compare the ids
// first.
Result<bool> Service::IsDescendant(db::Querier& q, std::string_view id, std::string_view ancestor_id) {
  // However deep: UNION drops a repeated id, so even a corrupt loop of
  // parents ends.
  auto rows = TRY(q.QueryAll(
      "WITH RECURSIVE up(id) AS (SELECT parent_id FROM nodes WHERE id = ? "
      "UNION SELECT n.parent_id FROM nodes n JOIN up ON n.id = up.id WHERE n.parent_id IS NOT NULL) "
      "SELECT 1 FROM up WHERE id = ? LIMIT 1",
      id, ancestor_id));
  return !rows.empty();
}

// ---- access ----

// One row a level, as the access engine walks: a recursive query's
// temporary tables cost several times more on a household's shallow trees,
// and this runs in an upload's write turn for a folder shared with the uploader.
bool Service::HiddenInTrash(db::Querier& q, std::string_view id, const authz::Subject& s, const Node* known) {
  // A known node stands in for the first step of the walk; rows are read only from its parent
  // upwards.
  if (known) {
    if (known->owner_id == s.user_id) return false;
    if (known->trashed) return true;
    return !known->parent_id.empty() && HiddenInTrash(q, known->parent_id, s);
  }
  std::string current(id);
  std::unordered_set<std::string> seen;
  // A corrupt loop of parents ends where it comes round again.
  while (seen.insert(current).second) {
    auto row = q.QueryRow("SELECT parent_id, owner_id, trashed_at FROM nodes WHERE id = ?", current);
    // A missing row hides nothing, while any other read error counts as hidden, so a failing
    // database withholds the node instead of showing it.
    if (!row) return !row.error().Is(db::ErrNoRows);
    // Owners do not change along a branch, so the trashed node's owner is
    // the node's, and the owner, who sees the trash, need not look further.
    if (row->Text(1) == s.user_id) return false;
    if (!row->IsNull(2)) return true;
    if (row->IsNull(0)) return false;
    current = row->Text(0);
  }
  return false;
}

// The engine's rights, less what the trash hides. Administrator grants are not considered here;
// callers add them where they apply.
Result<authz::Capability> Service::EngineEffective(db::Querier& q, std::string_view id, const authz::Subject& s,
                                                   const Node* known) {
  TreeResolver resolver(q, known);
  auto held = authz::Engine(resolver, clock_).Effective("node", id, s);
  // A missing node is reported as denied, the same answer that callers give for an empty set, so
  // the two cannot be told apart.
  if (!held) return Fail(held.error().Is(authz::ErrObjectNotFound) ? Error(ErrDenied) : held.error());
  // The walk up the tree is skipped when there are no rights to take away.
  if (held->bits != 0 && HiddenInTrash(q, id, s, known)) return authz::Capability{};
  return *held;
}

Result<authz::Capability> Service::Effective(std::string_view id, const authz::Subject& s) {
  auto held = TRY(EngineEffective(db_, id, s));
  // A grant is tried only when the subject's own rights lack view, and its four reading rights
  // then replace whatever was held.
  if (!held.Has(authz::kView) && GrantCovers(authz::kView, id, s)) {
    return authz::kView | authz::kPreview | authz::kPlay | authz::kDownload;
  }
  return held;
}

Result<Node> Service::Permitted(authz::Capability cap, std::string_view id, const authz::Subject& s) {
  // One read transaction: one connection and one set of file locks for
  // every statement, and one snapshot.
  auto read = TRY(db_.Begin());
  authz::Capability held = TRY(EngineEffective(read, id, s));
  Node node = TRY(GetNode(read, id));
  // Ended before Sufficient, which may turn to db_ for a grant and its audit entry, outside this
  // snapshot.
  TRY(read.Commit());
  TRY(Sufficient(cap, node, held, s));
  return node;
}

// Returns a file's node together with the place of its blob, once cap is shown to be held. The
// subject is not const because its groups are filled in here when the short path for owners does
// not apply.
Result<std::shared_ptr<const Service::PermittedFile>> Service::PermittedWithPlace(authz::Capability cap,
                                                                                   std::string_view id,
                                                                                   authz::Subject& s) {
  // Built once. The node's columns come first, so the place columns start at kNodeColumnCount; the
  // two lists and that count must change together.
  static const std::string kNodeWithPlace = fmt::format(
      "SELECT {}, {} FROM nodes n LEFT JOIN blobs b ON b.id = n.blob_id LEFT JOIN volumes v ON v.id = b.volume_id "
      "LEFT JOIN quarantined_blobs q ON q.blob_id = b.id WHERE n.id = ?",
      Prefixed(kNodeColumns, "n."), kPlaceColumns);
  auto read_file = [&](db::Querier& q) -> Result<PermittedFile> {
    db::Rows rows = TRY(q.Query(kNodeWithPlace, id));
    std::optional<db::RowView> row = TRY(rows.NextView());
    if (!row) return Fail(ErrDenied);
    PermittedFile file{.node = ScanNode(*row)};
    // The left joins give nulls for a node whose blob row is missing. The place then stays unset
    // and the node is still returned, as it is when PlaceOf fails.
    if (!file.node.blob_id.empty() && !row->IsNull(kNodeColumnCount)) {
      if (Result<BlobPlace> place = PlaceOf(*row, kNodeColumnCount)) file.place = std::move(*place);
    }
    TRY(rows.Close());
    return file;
  };
  // A signed-in owner holds every right on their node, in the trash too: the
  // row alone decides, read in one statement with no transaction around it.
  // Most thumbnails a household views are its own.
  const bool signed_in = s.link_id.empty() && !s.user_id.empty();
  if (signed_in) {
    // Taken before the row is read, so an entry stored below cannot claim a commit that landed
    // during the read.
    const uint64_t commits = db_.Commits();
    const db::Instant now = clock_();
    // A cached file is returned without testing cap again: entries are stored only for their
    // owner, who was given kAll.
    if (OwnedFileCache::File known = owned_files_->Get(id, s.user_id, commits, now)) return known;
    PermittedFile file = TRY(read_file(db_));
    if (file.node.owner_id == s.user_id) {
      // Also writes the capabilities into the node, which must happen before it is shared as const
      // and cached.
      TRY(Sufficient(cap, file.node, authz::kAll, s));
      auto owned = std::make_shared<const PermittedFile>(std::move(file));
      owned_files_->Put(owned, commits, now);
      return owned;
    }
  }
  // Anyone else: the row again, inside the snapshot its rights are read in,
  // so that a node moved meanwhile is judged where it now lies.
  auto read = TRY(db_.Begin());
  // Read in the same snapshot as the node and its entries, so membership and rights agree. A
  // link's subject keeps the groups it came with.
  if (signed_in) s.groups = TRY(GroupsIn(read, s.user_id));
  PermittedFile file = TRY(read_file(read));
  authz::Capability held = TRY(EngineEffective(read, id, s, &file.node));
  TRY(read.Commit());
  TRY(Sufficient(cap, file.node, held, s));
  // Not put in the cache, since these rights can rest on groups, entries and expiry times, not on
  // ownership alone.
  return std::make_shared<const PermittedFile>(std::move(file));
}

// Files already handed out stay valid, as their holders share ownership.
void Service::ReleaseCaches() { owned_files_->Clear(); }

// Requires view besides the capability asked for, so a set with download but no view is refused.
// On success it writes the capabilities into the node, with the reading set in place of the held
// one if a grant was needed.
Status Service::Sufficient(authz::Capability cap, Node& node, authz::Capability held, const authz::Subject& s) {
  if (!held.Has(cap) || !held.Has(authz::kView)) {
    if (!GrantCovers(cap, node.id, s) || !GrantCovers(authz::kView, node.id, s)) return Fail(ErrDenied);
    held = authz::kView | authz::kPreview | authz::kPlay | authz::kDownload;
  }
  node.capabilities = held.String();
  return {};
}

Status Service::CheckCap(authz::Capability cap, std::string_view id, const authz::Subject& s) {
  Status checked = CheckCapIn(db_, cap, id, s);
  // The grant is consulted only after the ordinary check fails; if it does not help, the caller
  // gets the first error.
  if (checked || GrantCovers(cap, id, s)) return {};
  return checked;
}

// Leaves administrator grants out, unlike CheckCap, and reads through the caller's querier, so it
// sees what that transaction has written.
Status Service::CheckCapIn(db::Querier& q, authz::Capability cap, std::string_view id, const authz::Subject& s,
                           const Node* known) {
  TreeResolver resolver(q, known);
  Status checked = authz::Engine(resolver, clock_).Check(cap, s, "node", id);
  // Turns a pass into a denial when the node or an ancestor is in the trash; HiddenInTrash exempts
  // the owner.
  if (checked && HiddenInTrash(q, id, s, known)) checked = Fail(ErrDenied);
  return checked;
}

// Tells whether an administrator's grant lets the subject read this node. A yes writes an audit
// entry, so callers try the subject's own rights first.
bool Service::GrantCovers(authz::Capability cap, std::string_view id, const authz::Subject& s) {
  // Compared by equality, so a combined set is refused even if every part of it is a reading
  // right.
  const bool reading = cap == authz::kView || cap == authz::kPreview || cap == authz::kPlay || cap == authz::kDownload;
  // A "tv" session never acts as an administrator.
  if (!reading || !s.is_admin || s.profile == "tv" || !admin_access_) return false;
  auto node = GetNode(db_, id);
  if (!node) return false;
  auto grant = admin_access_(s.user_id, node->owner_id);
  if (!grant) return false;
  // An empty grant covers everything the owner has. Otherwise it names one node, and covers that
  // node and what lies beneath it.
  if (!grant->empty() && *grant != id) {
    auto under = IsDescendant(db_, id, *grant);
    // A failed lookup refuses, just as a node outside the granted branch does.
    if (!under || !*under) return false;
  }
  (void)audit::Record(db_, {.actor_user_id = s.user_id,
                            .actor_session_id = s.session_id,
                            .action = "admin.content_read",
                            .object_type = "node",
                            .object_id = std::string(id),
                            .result = audit::kSuccess,
                            .details = {{"capability", JSONText(cap.String())}, {"owner", JSONText(node->owner_id)}}});
  return true;
}

// The result is fixed as success, so call it for actions that were carried out. Given a
// transaction as the querier, the entry is written as part of it.
void Service::Audit(db::Querier& q, const authz::Subject& s, std::string action, std::string_view id,
                    std::string_view ip, std::string_view user_agent,
                    std::map<std::string, boost::json::value> details) {
  (void)audit::Record(q, {.actor_user_id = s.user_id,
                          .action = std::move(action),
                          .object_type = "node",
                          .object_id = std::string(id),
                          .ip = std::string(ip),
                          .user_agent = std::string(user_agent),
                          .result = audit::kSuccess,
                          .details = std::move(details)});
}

Status Service::Observe(const authz::Subject& s, std::string_view kind, std::string_view detail) {
  // Without a guard every observation passes.
  if (!guard_) return {};
  return guard_->Observe(s, kind, detail);
}

// ---- JSON ----

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Node& n) {
  // In the caller's memory resource: a page of nodes is built in one arena.
  boost::json::object o(out.storage());
  ForEachJSONField(n, [&](std::string_view key, const auto& value) { o[key] = value; });
  out = std::move(o);
}

// The limit goes out as it stands, so a reader must take zero or less as no limit.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Usage& u) {
  out = boost::json::object{{"bytes", u.bytes}, {"files", u.files}, {"limit_bytes", u.limit_bytes}};
}

// A quota_free of -1 tells the reader that no quota applies, while 0 means that the quota is used
// up.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const SpaceCheck& c) {
  out = boost::json::object{
      {"fits", c.fits}, {"needed", c.needed}, {"quota_free", c.quota_free}, {"storage_free", c.storage_free}};
}

}  // namespace tallowmere::files
