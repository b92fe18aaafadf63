// The file tree: every user's folders and files as rows of `nodes` over the
// blob store, with the capability checks, name rules and quota accounting
// that every change goes through. No user input ever reaches a path: names
// live only in the database.
//
//   files::Service tree(pool, store);
//   auto root = TRY(tree.EnsureRoot(user_id));
//   auto folder = TRY(tree.CreateFolder(root.id, "Photos", subject, ip, user_agent));
//   auto pending = TRY(store.Receive(body, limit, length, ""));
//   auto file = TRY(tree.CreateFile(folder.id, "beach.jpg", pending, false, subject, ip, user_agent));
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "authz/capability.h"
#include "authz/engine.h"
#include "blobs/blobs.h"
#include "db/db.h"
#include "kernel/error.h"
#include "kernel/io.h"
#include "log/log.h"

namespace tallowmere::zipstream {
class Archive;
}

namespace tallowmere::files {

class OwnedFileCache;

inline const ErrorKind ErrNotFound{"files: not found"};
inline const ErrorKind ErrNameExists{"files: an item with that name already exists"};
inline const ErrorKind ErrNotFolder{"files: not a folder"};
inline const ErrorKind ErrCycle{"files: cannot move a folder into itself"};
inline const ErrorKind ErrQuotaExceeded{"files: storage quota exceeded"};
inline const ErrorKind ErrRootImmutable{"files: the root folder cannot be changed"};
inline const ErrorKind ErrCrossOwner{"files: items can only be moved within their owner's tree; use copy"};
inline const ErrorKind ErrInTrash{"files: item is in the trash"};
inline const ErrorKind ErrNotInTrash{"files: item is not in the trash"};
inline const ErrorKind ErrInvalidName{"invalid name"};
inline const ErrorKind ErrQuarantined{"files: file is quarantined"};
inline const ErrorKind ErrVersionMismatch{"files: the file changed on the server since you last saw it"};
inline const ErrorKind ErrShareTooWide{"files: cannot grant more than you hold"};
inline const ErrorKind ErrShareSelf{"files: cannot share with yourself"};
inline const ErrorKind ErrNoSuchUser{"files: no such user or group"};
inline const ErrorKind ErrShareNotFound{"files: share not found"};
inline const ErrorKind ErrNoSuchVersion{"files: no such version"};
inline const ErrorKind ErrBadScanStatus{"files: bad scan status"};
// A node the subject may not see, a node that does not exist included.
inline const ErrorKind& ErrDenied = authz::ErrDenied;

struct Node {
  std::string id{};
  std::string owner_id{};
  std::string parent_id{};  // empty for a root
  std::string kind{};       // "folder" or "file"
  std::string name{};
  int64_t size = 0;
  std::string mime{};
  bool is_root = false;
  bool trashed = false;
  db::Instant trashed_at{};
  std::string trashed_from{};
  int64_t version = 1;
  db::Instant created_at{};
  db::Instant updated_at{};
  std::string blob_id{};       // not written to JSON
  std::string capabilities{};  // the asking subject's, as "view,download"
  std::string created{};
  std::string updated{};
  std::string trashed_time{};
  std::string sha256{};  // filled only where said
  std::string taken_at{};
  std::string modified_at{};
  std::optional<double> latitude{};
  std::optional<double> longitude{};

  // Derives the text times and the trash flag from the instants.
  void Finish();
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Node& node);

// Calls field(key, value) for each member of a node's JSON, in order, with a
// std::string, int64_t, bool or double: the one list both tag_invoke and a
// page written as it is made follow.
template <class Field>
void ForEachJSONField(const Node& n, Field&& field) {
  field("id", n.id);
  field("owner_id", n.owner_id);
  if (!n.parent_id.empty()) field("parent_id", n.parent_id);
  field("kind", n.kind);
  field("name", n.name);
  field("size", n.size);
  if (!n.mime.empty()) field("mime", n.mime);
  field("is_root", n.is_root);
  field("trashed", n.trashed);
  field("version", n.version);
  if (!n.capabilities.empty()) field("capabilities", n.capabilities);
  field("created_at", n.created);
  field("updated_at", n.updated);
  if (!n.trashed_time.empty()) field("trashed_at", n.trashed_time);
  if (!n.sha256.empty()) field("sha256", n.sha256);
  if (!n.taken_at.empty()) field("taken_at", n.taken_at);
  if (!n.modified_at.empty()) field("modified_at", n.modified_at);
  if (n.latitude) field("latitude", *n.latitude);
  if (n.longitude) field("longitude", *n.longitude);
}

// Files of one owner holding the same content, largest content first.
struct DuplicateGroup {
  std::string sha256{};
  int64_t size = 0;
  std::vector<Node> files{};
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const DuplicateGroup& group);

// One entry of the change feed that sync clients follow.
struct Change {
  int64_t seq = 0;
  std::string node_id{};
  std::string parent_id{};
  std::string op{};  // "create", "update" or "delete"
  std::string at{};
  std::optional<Node> node{};  // its present state, except for "delete"
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Change& change);

struct ChangePage {
  std::vector<Change> changes{};
  int64_t next_cursor = 0;  // the cursor given when nothing was new
};

// Content metadata of a file, as an importer or an upload client knows it.
struct Meta {
  std::optional<db::Instant> taken_at{}, modified_at{};
  std::optional<double> latitude{}, longitude{};
  std::string source{};  // "upload", "copy" or an import source's name
  // Nothing to store: no time, not both coordinates, no source.
  bool Empty() const;
};

struct ListOptions {
  int limit = 0;         // 1 to 500; 0 or less gives 200, more gives 500
  std::string cursor{};  // from a previous page
  std::string sort{};    // "size", "updated", anything else: name
  bool desc = false;
};

struct Page {
  std::vector<Node> items{};
  std::string next_cursor{};  // empty after the last page
};

struct Usage {
  int64_t bytes = 0;
  int64_t files = 0;
  int64_t limit_bytes = 0;  // 0: unlimited
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Usage& usage);

struct SpaceCheck {
  bool fits = false;
  int64_t needed = 0;
  int64_t quota_free = -1;  // -1: unlimited
  int64_t storage_free = 0;
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const SpaceCheck& check);

struct VersionPolicy {
  int keep = 10;  // versions kept per file; 0 or less keeps none
  std::chrono::nanoseconds age = std::chrono::hours(24 * 90);
};

struct ShareRequest {
  authz::Subject subject{};  // the granter
  std::string node_id{};
  std::string username{};  // user name or e-mail; used when group_id is empty
  std::string group_id{};
  authz::Capability capabilities{};
};

// A share: an allow entry on a node for a user or a group.
struct Share {
  std::string id{};
  std::string node_id{};
  std::string node_name{};
  std::string node_kind{};
  std::string subject_type{};  // "user" or "group"
  std::string subject_id{};
  std::string subject_name{};  // the user's display name or the group's name
  std::string capabilities{};  // as granted, "view,download"
  std::string granted_by{};
  std::string granted_by_name{};
  std::string created_at{};
  std::string expires_at{};  // empty: never
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Share& share);

// A file's former content, kept when it was replaced.
struct Version {
  std::string id{};
  std::string node_id{};
  int64_t version = 0;
  int64_t size = 0;
  std::string mime{};
  std::string name{};
  std::string valid_from{};
  std::string valid_until{};
  std::string reason{};      // "replace" or "restore"
  std::string created_by{};  // empty: none
  std::string blob_id{};     // not written to JSON
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Version& version);

struct OpenedVersion {
  std::unique_ptr<blobs::Content> content{};
  Version version{};
};

struct RestoreAction {
  std::string node_id{};
  std::string name{};
  std::string path{};    // below the folder: "/a/b"; the folder itself is ""
  std::string action{};  // "trash", "untrash", "restore_version" or "keep"
  std::string version_id{};
  std::string detail{};
};

struct RestorePlan {
  std::string folder_id{};
  std::string at{};
  std::vector<RestoreAction> actions{};
  bool applied = false;
  std::vector<std::string> notes{};
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const RestoreAction& action);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const RestorePlan& plan);

// A batch of a retention or maintenance job: what it did before an error
// stopped it, if one did.
struct BatchRun {
  int64_t count = 0;
  Status status{};
};

struct ScrubReport {
  int64_t checked = 0;
  std::vector<std::string> damaged{};
  std::vector<std::string> missing{};
  std::vector<blobs::Miscount> miscounted{};  // running totals mended
  Status status{};  // the stop request's error when stopped early
};

// A file as the scan job and the quarantine list see it.
struct ScanItem {
  std::string node_id{};
  std::string name{};
  std::string owner_id{};
  int64_t size = 0;
  std::string status{};  // "pending", "clean", "infected", "skipped" or "error"
  std::string detail{};  // the signature, or why it was skipped or failed
  std::string scanned_at{};
  std::string quarantined_at{};
  std::string parent_id{};
  std::string owner_name{};
  std::string blob_id{};  // not written to JSON
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const ScanItem& item);

// The files outside the trash by scan state.
struct ScanSummary {
  int64_t pending = 0;
  int64_t clean = 0;
  int64_t infected = 0;
  int64_t skipped = 0;
  int64_t errors = 0;
  int64_t unscanned = 0;    // never queued
  int64_t quarantined = 0;  // trashed files included
  std::string last_scan_at{};
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const ScanSummary& summary);

struct ScanContent {
  std::unique_ptr<blobs::Content> content{};
  int64_t size = 0;
  std::string blob_id{};  // the content opened, for its verdict
};

// The mass-change guard, consulted before destructive changes and outside
// any transaction. Without one everything passes.
class Guard {
 public:
  virtual ~Guard() = default;
  // An error (a suspended session) refuses the change.
  virtual Status Observe(const authz::Subject& subject, std::string_view kind, std::string_view detail) = 0;
  virtual bool LooksLikeRansomNote(std::string_view name) = 0;
  // Whether a rename gives the file a new, non-empty extension.
  virtual bool ExtensionChanged(std::string_view old_name, std::string_view new_name) = 0;
  // Whether replacing content of `old_mime` by the file at `content` looks
  // like encryption by malware.
  virtual bool LooksEncrypted(std::string_view old_mime, const std::filesystem::path& content) = 0;
};

// Bytes promised to uploads still arriving into a user's folders: the quota
// holds them as taken until the upload completes or expires.
class Reservations {
 public:
  virtual ~Reservations() = default;
  virtual Result<int64_t> ReservedFor(db::Querier& q, std::string_view owner_id) = 0;
};

// For an administrator and an owner: nullopt without an active access grant,
// else the granted node's id, empty for the whole account.
using AdminAccess = std::function<std::optional<std::string>(std::string_view admin_id, std::string_view owner_id)>;

struct OpenedContent {
  std::unique_ptr<blobs::Content> content{};
  Node node{};
};

// Name rules: trimmed, NFC, 1 to 255 bytes, no path, reserved or control
// characters, no trailing dot, no Windows device names. Refusals are
// ErrInvalidName with the reason.
Result<std::string> CleanName(std::string_view name);
// Whether a name's stem (the text before its first dot) names a Windows
// device, letter case ignored.
bool IsDeviceStem(std::string_view stem);
// The name itself when free, else the first free "base (n).ext".
std::string DedupeName(const std::string& name, const std::function<bool(const std::string&)>& taken);
// The media type of content by its first 512 bytes, then by the name's
// extension where the bytes say only text or unknown.
std::string SniffMime(std::string_view head, std::string_view name);
// The type the extension names; empty when unknown.
std::string ExtensionMime(std::string_view name);

class Service final : public authz::Resolver {
 public:
  using Clock = std::function<db::Instant()>;

  Service(db::Pool& db, blobs::Store& store, Clock clock = {});
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Quota of users without a quota row; 0 is unlimited.
  int64_t default_quota_bytes = 0;

  void SetScanOnUpload(bool on) { scan_new_ = on; }
  void SetVersionPolicy(VersionPolicy policy) { versions_ = policy; }
  void SetGuard(Guard* guard) { guard_ = guard; }
  // Must outlive the service.
  void SetReservations(Reservations* reservations) { reservations_ = reservations; }
  void SetAdminAccess(AdminAccess hook) { admin_access_ = std::move(hook); }
  void SetLogger(log::Logger logger) { logger_ = std::move(logger); }
  blobs::Store& Store() { return store_; }
  const authz::Engine& Engine() const { return engine_; }

  // authz::Resolver: only objects of type "node".
  Result<authz::Object> FindObject(std::string_view type, std::string_view id) override;
  Result<std::vector<authz::Entry>> Entries(std::string_view type, std::string_view id) override;
  Result<std::vector<std::string>> GroupsOf(std::string_view user_id);

  // ---- reading ----
  Result<Node> Get(std::string_view id, const authz::Subject& s);
  // The user's root folder, made on first use.
  Result<Node> EnsureRoot(std::string_view user_id);
  // The viewable ancestors of a node, outermost first, ending with it.
  Result<std::vector<Node>> Path(std::string_view id, const authz::Subject& s);
  Result<Page> ListChildren(std::string_view folder_id, const authz::Subject& s, const ListOptions& options);
  // Whether `ancestor_id` lies above `id`, however deep; never for itself.
  Result<bool> IsDescendantOf(std::string_view id, std::string_view ancestor_id);

  // ---- duplicates and the change feed ----
  // The owner's files outside the trash that share their content with
  // another, grouped by content hash.
  Result<std::vector<DuplicateGroup>> Duplicates(std::string_view owner_id);
  // The owner's changes after the cursor, each node once, at its latest
  // change. A limit outside 1 to 1000 gives 500.
  Result<ChangePage> Changes(std::string_view owner_id, int64_t cursor, int limit);
  // 0 when the owner has no changes yet.
  Result<int64_t> LatestCursor(std::string_view owner_id);

  // ---- content metadata and presence ----
  // Merges into the stored row: a field is never cleared, coordinates are
  // kept only as a valid pair. An empty Meta writes nothing.
  Status SetMeta(std::string_view node_id, const Meta& meta);
  Status SetMetaIn(db::Querier& q, std::string_view node_id, const Meta& meta);
  // For each valid hash (64 hex digits after trimming, any case) that the
  // owner holds outside the trash, the smallest id of such a file. At most
  // 500 entries.
  Result<std::map<std::string, std::string>> HashesPresent(std::string_view owner_id,
                                                           const std::vector<std::string>& hashes);
  // A file of the owner's with that content, outside the trash, that the
  // subject may view (of the first few such files, by id); none also on a
  // database failure. What the subject may not see stays unsaid.
  std::optional<std::string> VisibleFileWithContent(std::string_view owner_id, std::string_view sha256,
                                                    const authz::Subject& s);

  // ---- folder archives ----
  // Streams the folder as a zip: entries named by their path below it,
  // folders depth-first, files the subject may not download left out. On
  // failure the output stops where it was, without a central directory.
  Status WriteZip(std::string_view folder_id, Writer& out, const authz::Subject& s, std::stop_token stop = {});

  // ---- access ----
  Status CheckCap(authz::Capability cap, std::string_view id, const authz::Subject& s);
  Result<authz::Capability> Effective(std::string_view id, const authz::Subject& s);
  // The node's row with the subject's capabilities, when they hold `cap`
  // and view; the rights read once. No hash and no photo metadata: for
  // requests that serve the content or what is made of it.
  Result<Node> Permitted(authz::Capability cap, std::string_view id, const authz::Subject& s);

  // ---- quotas ----
  Result<Usage> GetUsage(std::string_view user_id);
  // A negative limit removes the user's own quota.
  Status SetQuota(std::string_view actor_id, std::string_view user_id, int64_t limit, std::string_view ip,
                  std::string_view user_agent);
  Status CheckQuotaHeadroom(std::string_view user_id, int64_t size);
  Result<SpaceCheck> CheckSpace(std::string_view user_id, int64_t needed);

  // ---- creating and reading content ----
  Result<Node> CreateFolder(std::string_view parent_id, std::string_view name, const authz::Subject& s,
                            std::string_view ip, std::string_view user_agent);
  // `meta` is stored in the file's own transaction, as SetMeta merges it.
  Result<Node> CreateFile(std::string_view parent_id, std::string_view name, blobs::Pending& pending, bool replace,
                          const authz::Subject& s, std::string_view ip, std::string_view user_agent,
                          const Meta& meta = {});
  // With replace, a file of that name gets the new content; an expected
  // version above 0 must be the file's. The pending is aborted on every
  // refusal before its commit.
  Result<Node> CreateFileV(std::string_view parent_id, std::string_view name, blobs::Pending& pending, bool replace,
                           const authz::Subject& s, int64_t expected_version, std::string_view ip,
                           std::string_view user_agent, const Meta& meta = {});
  // A new file as CreateFile makes it, inside the caller's write
  // transaction, for work that commits many files at once; gives its id.
  // The guard is not told: it counts sessions, and such work has none.
  Result<std::string> CreateFileIn(db::Tx& tx, std::string_view parent_id, std::string_view name,
                                   blobs::Pending& pending, const authz::Subject& s, std::string_view ip,
                                   std::string_view user_agent, const Meta& meta = {});
  Result<Node> ChildByName(std::string_view parent_id, std::string_view name);
  Result<Node> EnsureFolder(std::string_view parent_id, std::string_view name, const authz::Subject& s,
                            std::string_view ip, std::string_view user_agent);
  // No capability check: callers check download, preview or play first.
  Result<OpenedContent> OpenContent(std::string_view id);
  Result<blobs::Access> BlobAccess(std::string_view id);
  struct BlobPlace {
    std::string volume_root{};
    std::string sha256{};
    bool encrypted = false;
  };
  // As BlobAccess refuses: quarantined content, a volume that is degraded
  // or removed.
  Result<BlobPlace> BlobLocation(std::string_view blob_id);
  struct PermittedFile {
    Node node{};
    // Empty for a node without content, and where BlobLocation refuses.
    std::optional<BlobPlace> place{};
  };
  // Permitted with the content's place: for the node's owner in one
  // statement, or none while an answer of a moment ago still holds (see
  // owned_file_cache.h); else in one read transaction that also reads a
  // signed-in subject's groups into `s`. A cached thumbnail costs little
  // besides.
  Result<std::shared_ptr<const PermittedFile>> PermittedWithPlace(authz::Capability cap, std::string_view id,
                                                                  authz::Subject& s);
  // Forgets the files PermittedWithPlace keeps a moment, so that a server
  // gone quiet keeps none of what a burst of requests cached.
  void ReleaseCaches();
  // The other files of the node's folder.
  Result<std::vector<Node>> Siblings(std::string_view id);

  // ---- changing nodes ----
  Result<Node> Rename(std::string_view id, std::string_view new_name, const authz::Subject& s, std::string_view ip,
                      std::string_view user_agent);
  Result<Node> Move(std::string_view id, std::string_view target_id, const authz::Subject& s, std::string_view ip,
                    std::string_view user_agent);
  Result<Node> Copy(std::string_view id, std::string_view target_id, const authz::Subject& s, std::string_view ip,
                    std::string_view user_agent);
  Status Trash(std::string_view id, const authz::Subject& s, std::string_view ip, std::string_view user_agent);
  Result<Node> Restore(std::string_view id, const authz::Subject& s, std::string_view ip,
                       std::string_view user_agent);
  Status DeletePermanently(std::string_view id, const authz::Subject& s, std::string_view ip,
                           std::string_view user_agent);
  // The owner's nodes with their own trash mark, newest first, at most 500.
  Result<std::vector<Node>> ListTrash(std::string_view owner_id);

  // ---- shares ----
  // Gives a user or group part of what the granter holds on the node; a
  // second grant to the same grantee replaces the first.
  Result<files::Share> Share(std::string_view ip, std::string_view user_agent, const ShareRequest& request);
  // The granter may always revoke; anyone else needs manage on the node.
  Status Unshare(std::string_view share_id, std::string_view ip, std::string_view user_agent,
                 const authz::Subject& s);
  // Newest first, trashed nodes included.
  Result<std::vector<files::Share>> SharedByMe(std::string_view user_id);
  // The top-most shared node of each branch others shared with the subject.
  Result<std::vector<Node>> SharedWithMe(const authz::Subject& s);

  // ---- versions and retention ----
  // Newest first.
  Result<std::vector<Version>> ListVersions(std::string_view node_id, const authz::Subject& s);
  // Refused while the version's content is quarantined.
  Result<OpenedVersion> OpenVersion(std::string_view node_id, std::string_view version_id, const authz::Subject& s);
  // The version's content becomes current; the displaced content is kept.
  Result<Node> RestoreVersion(std::string_view node_id, std::string_view version_id, const authz::Subject& s,
                              std::string_view ip, std::string_view user_agent);
  // What taking the folder back to `at` would do, and with `apply` does.
  Result<RestorePlan> RestoreFolderTo(std::string_view folder_id, db::Instant at, bool apply, const authz::Subject& s,
                                      std::string_view ip, std::string_view user_agent);
  // Versions out of use longer than the policy's age, 500 a run, passing
  // over protected owners.
  BatchRun PruneVersions();
  // Trashed items older than `retention`, 500 a run, passing over
  // protected owners.
  BatchRun PurgeTrash(std::chrono::nanoseconds retention);
  // Re-hashes up to `limit` blobs in random order (0: all).
  ScrubReport Scrub(std::stop_token stop, int limit);

  // ---- scanning and quarantine ----
  // No capability checks here: the callers are the scan job and the
  // administrators' endpoints.
  // Queues every file outside the trash that was never queued; gives how many.
  Result<int64_t> MarkPendingScan();
  // Up to `limit` queued files outside the trash, least recently changed
  // (or postponed) first.
  Result<std::vector<ScanItem>> PendingScans(int limit);
  // The file's current content, decrypted, also while it is quarantined.
  Result<ScanContent> OpenForScan(std::string_view node_id);
  // Keeps the file queued, behind the others.
  Status PostponeScan(std::string_view node_id);
  // `status` is "clean", "error", "skipped" or "infected". The verdict is
  // the file's only while it still holds that content; "infected"
  // quarantines the content itself, in every file and version holding it.
  Status RecordScan(std::string_view node_id, std::string_view blob_id, std::string_view status,
                    std::string_view detail);
  // Each quarantined content under a file holding it (as its content or a
  // version), newest quarantine first, trashed files included.
  Result<std::vector<ScanItem>> Quarantined();
  // Releases every quarantined content the file holds; ErrNotFound when it
  // holds none. Succeeds once released, even when its audit row cannot be
  // written.
  Status ReleaseQuarantine(std::string_view actor_id, std::string_view node_id, std::string_view ip,
                           std::string_view user_agent);
  // Deletes a file holding quarantined content for good, whoever owns it;
  // ErrNotFound when it holds none.
  Status AdminDeleteQuarantined(std::string_view actor_id, std::string_view node_id, std::string_view ip,
                                std::string_view user_agent);
  Result<ScanSummary> ScanStats();

  // ---- inside a caller's transaction ----
  Result<Node> GetNode(db::Querier& q, std::string_view id);
  // As CheckCap, read through `q`, for capabilities that change the tree:
  // an administrator's access grant, which covers reading only (and counts
  // its use by a write of its own), is not consulted.
  // `known`: the node's row, read already.
  Status CheckCapIn(db::Querier& q, authz::Capability cap, std::string_view id, const authz::Subject& s,
                    const Node* known = nullptr);
  Status RequireFolderNode(db::Querier& q, std::string_view id, Node* out);
  Result<bool> IsDescendant(db::Querier& q, std::string_view id, std::string_view ancestor_id);
  Status ChargeQuota(db::Querier& q, std::string_view user_id, int64_t delta_bytes, int64_t delta_files);
  Status Touch(db::Querier& q, std::string_view id);
  // Keeps the file's previous content as a version, trimmed to the policy.
  Status RecordVersion(db::Querier& q, const Node& before, std::string_view reason, std::string_view user_id,
                       std::string_view valid_until);
  Status DropVersions(db::Querier& q, std::string_view node_id);
  // Removes the node and everything under it, children first.
  Status DeleteTree(db::Querier& q, const Node& node);

 private:
  std::string NowText() const { return db::FormatTime(clock_()); }
  Result<files::Share> GetShare(std::string_view id);
  // Points the file at another stored blob, keeping what it held as a version.
  Status SwapContent(db::Querier& q, const Node& node, const Version& target, std::string_view reason,
                     std::string_view user_id);
  struct VersionAtTime {
    std::string id{};
    std::string detail{};
  };
  // The version current at `at` (timestamp text); empty when none.
  VersionAtTime VersionAt(std::string_view node_id, std::string_view at);
  struct WalkedNode {
    Node node{};
    std::string path{};
  };
  Result<std::vector<WalkedNode>> WalkForRestore(const Node& folder, const authz::Subject& s);
  void ApplyRestorePlan(RestorePlan& plan, const authz::Subject& s, std::string_view ip, std::string_view user_agent);
  bool GrantCovers(authz::Capability cap, std::string_view id, const authz::Subject& s);
  // Whether the node lies in the trash (itself or below a trashed folder)
  // and the subject is not its owner: shares and links stop there.
  // `known`: the node's row, read already.
  bool HiddenInTrash(db::Querier& q, std::string_view id, const authz::Subject& s, const Node* known = nullptr);
  Result<authz::Capability> EngineEffective(db::Querier& q, std::string_view id, const authz::Subject& s,
                                            const Node* known = nullptr);
  // Sets the node's capabilities when `held` (or an administrator's access
  // grant) gives `cap` and view.
  Status Sufficient(authz::Capability cap, Node& node, authz::Capability held, const authz::Subject& s);
  // The node as Get gives it to a subject who may view it, read through
  // `q`; nullopt when the subject may not, where Get would still try an
  // administrator's access grant. `known`: the node as GetNode and FillHash
  // give it, read already.
  Result<std::optional<Node>> Viewed(db::Querier& q, std::string_view id, const authz::Subject& s,
                                     std::optional<Node> known = std::nullopt);
  // The folder a file is written into, open and, with `check_upload`, one
  // the subject may upload to.
  Status RequireUploadFolder(db::Querier& q, std::string_view id, bool check_upload, const authz::Subject& s,
                             Node* out);
  // A file's rows, new or replacing `existing`, inside its transaction;
  // the pending is aborted on every refusal before its commit.
  Result<std::string> WriteFileIn(db::Tx& tx, std::string_view parent_id, const std::string& name,
                                  const std::string& mime, blobs::Pending& pending,
                                  const std::optional<Node>& existing, bool check_upload, const authz::Subject& s,
                                  std::string_view ip, std::string_view user_agent, const Meta& meta);
  void FillHash(db::Querier& q, Node& node);
  void FillMeta(db::Querier& q, Node& node);
  Status ZipTree(zipstream::Archive& zip, const Node& folder, const std::string& path, int depth,
                 const authz::Subject& s, std::stop_token stop);
  Status ZipFile(zipstream::Archive& zip, const Node& file, const std::string& path);
  Result<int64_t> LimitOf(db::Querier& q, std::string_view user_id);
  // Checks each user's charged bytes and files against their file nodes.
  Result<std::vector<blobs::Miscount>> RecountUsage();
  // Charged bytes plus those reserved for uploads in flight.
  Result<int64_t> Taken(db::Querier& q, std::string_view user_id, int64_t charged);
  Status Observe(const authz::Subject& s, std::string_view kind, std::string_view detail);
  std::function<bool(const std::string&)> TakenIn(db::Querier& q, std::string_view folder_id);
  Result<Node> CopyTree(db::Querier& q, const Node& source, const Node& destination);
  void Audit(db::Querier& q, const authz::Subject& s, std::string action, std::string_view id, std::string_view ip,
             std::string_view user_agent, std::map<std::string, boost::json::value> details);

  db::Pool& db_;
  blobs::Store& store_;
  Clock clock_;
  authz::Engine engine_;
  std::unique_ptr<OwnedFileCache> owned_files_;
  bool scan_new_ = false;
  VersionPolicy versions_{};
  Guard* guard_ = nullptr;
  Reservations* reservations_ = nullptr;
  AdminAccess admin_access_{};
  log::Logger logger_{};
};

}  // namespace tallowmere::files
