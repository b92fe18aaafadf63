// The blob store: every file's content stored once per SHA-256 on one of
// several storage volumes, one `blobs` row per (volume, hash) with a
// reference count, optionally encrypted at rest (format in tmb1.h).
//
//   auto pending = TRY(store.Receive(body, limit, length_hint, expected_sha256));
//   auto tx = TRY(pool.BeginWrite());
//   auto put = TRY(pending.Commit(tx));        // new or reused blob, in the caller's transaction
//   TRY(tx.Exec("UPDATE nodes SET blob_id = ? WHERE id = ?", put.blob.id, node_id));
//   TRY(tx.Commit());
//
// No user input ever reaches a path: a blob's file is
// <root>/blobs/<hash[0:2]>/<hash[2:4]>/<hash>.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "blobs/disk.h"
#include "blobs/locks.h"
#include "db/db.h"
#include "kernel/error.h"
#include "kernel/io.h"
#include "keys/keys.h"

namespace tallowmere::blobs {

inline const ErrorKind ErrBlobAuth{"storage: encrypted blob failed authentication"};
inline const ErrorKind ErrNoOnlineVolume{"storage: no online volume with enough space"};
inline const ErrorKind ErrVolumeNotFound{"storage: volume not found"};
inline const ErrorKind ErrTooLarge{"storage: content exceeds the size limit"};
inline const ErrorKind ErrHashMismatch{"storage: content hash mismatch"};
inline const ErrorKind ErrBlobMissing{"storage: blob file missing from volume"};
inline const ErrorKind ErrInvalidRoot{"storage: invalid volume root"};
inline const ErrorKind ErrVolumeExists{"storage: a volume with that root already exists"};

inline constexpr std::string_view kMarkerName = ".tallowmere-volume";
// What a received file keeps of its first bytes, for sniffing its type.
inline constexpr size_t kHeadBytes = 512;

// A running total that disagreed with a full recount, which replaced it.
struct Miscount {
  std::string what{};  // "volume <id>", "user <id> bytes"
  int64_t recorded = 0;
  int64_t counted = 0;
};

struct Volume {
  std::string id{};
  std::string label{};
  std::string root_path{};
  std::string filesystem{};
  std::string state{};  // "online", "degraded", "read_only", "evacuating", "removed"
  int64_t capacity_bytes = 0;
  int64_t reserved_bytes = 0;
  int64_t allocation_cap = 0;
  int64_t used_bytes = 0;  // content bytes of the volume's blobs
  int64_t free_bytes = 0;  // allocation cap minus used bytes, at least 0: placement goes by this
  std::string health{};      // "unknown", "good", "warning", "critical"
  std::string health_detail{};
  std::string last_check_at{};
  std::string created_at{};
  int64_t free_on_device_now = 0;  // free to this account on the drive at reading time; 0 when unknown
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Volume& volume);

struct AddVolumeInput {
  std::string root{};
  std::string label{};
  int64_t allocation_cap = 0;  // 0 or less: nine tenths of the drive
  int64_t reserved = 0;        // 0 or less: a twentieth of the drive, at least 1 GiB
  bool allow_system_drive = false;
};

struct Blob {
  std::string id{};
  std::string volume_id{};
  std::string sha256{};  // of the plain content
  int64_t size = 0;    // plain content bytes
  bool encrypted = false;
  std::string stored_sha256{};  // of the bytes on disk
  int64_t stored_size = 0;
  std::string key_wrapped{};  // internal: the data key sealed by the ring
};

// Content being read: the plain blob file, or the decrypting reader of an
// encrypted one. One task at a time.
class Content : public Reader, public ReaderAt {
 public:
  // whence 0 from the start, 1 from the current position, 2 from the end.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual Status Close() = 0;
};

struct Opened {
  std::unique_ptr<Content> content{};
  Blob blob{};
};

struct Access {
  Blob blob{};
  std::filesystem::path path{};  // the blob file, only for a plain blob
  bool encrypted = false;
  std::function<Result<Opened>()> open{};
};

struct PutResult {
  Blob blob{};
  bool reused = false;
  std::filesystem::path path{};
};

struct EncryptionStats {
  bool enabled = false;
  int64_t encrypted = 0;
  int64_t encrypted_bytes = 0;
  int64_t plain = 0;
  int64_t plain_bytes = 0;
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const EncryptionStats& stats);

// A blob whose file a conversion could not read; it stays plain.
struct Unreadable {
  std::string blob_id{};
  Error error;
};

// What a conversion run did; `error` set when it ended early.
struct Conversion {
  int converted = 0;
  int64_t remaining = 0;
  std::vector<Unreadable> unreadable{};
  std::optional<Error> error{};
};

class Store;

// Content received or adopted into a volume's tmp folder, not yet a blob.
// Neither Commit nor Abort: the temporary-file clean-up removes it.
class Pending {
 public:
  Pending(Pending&&) = default;
  Pending& operator=(Pending&&) = default;

  const std::filesystem::path& Path() const { return path_; }
  const std::string& SHA256() const { return sha256_; }
  int64_t Size() const { return size_; }
  // The first kHeadBytes as received; none for an adopted file.
  const std::optional<std::string>& Head() const { return head_; }

  // Removes the temporary file; once, and only while not committed.
  void Abort();
  // Turns the content into a new or reused blob inside the caller's
  // transaction. A failure leaves the pending open.
  Result<PutResult> Commit(db::Querier& q);

 private:
  friend class Store;
  Pending(Store* store, Volume volume, std::filesystem::path path, std::string sha256, int64_t size)
      : store_(store), volume_(std::move(volume)), path_(std::move(path)), sha256_(std::move(sha256)), size_(size) {}

  // Forces the content to disk once, unless Receive did.
  Status Sync();

  Store* store_;
  Volume volume_;
  std::filesystem::path path_{};
  std::string sha256_{};
  int64_t size_;
  std::optional<std::string> head_{};
  bool done_ = false;
  bool synced_ = true;
  bool placed_ = false;  // also linked at its blob path, and that on disk
};

struct PerVolume;

struct Environment {
  std::function<db::Instant()> clock{};                                        // default: the system clock
  std::function<Result<DiskUsage>(const std::filesystem::path&)> disk_stat{};  // default: DiskStat
  // Makes a plain receive durable: its open file and the folders its link
  // relies on.
  std::function<Status(int, const std::filesystem::path&, std::span<const std::filesystem::path>)>
      sync_received{};  // default: SyncTogether
  // Makes a group's files and their links' folders durable.
  std::function<Status(std::span<const std::filesystem::path>, std::span<const std::filesystem::path>)>
      sync_group{};  // default: SyncTogether
};

// What a writer received without forcing it to disk: one SyncGrouped makes
// all of it durable, and must come before the commit of any row that names
// it.
struct SyncGroup {
  std::vector<std::filesystem::path> files{};    // the received files
  std::set<std::filesystem::path> folders{};     // where their links are
};

class Store {
 public:
  // Encryption starts off and without a ring.
  Store(db::Pool& db, const std::filesystem::path& data_dir, Environment env = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  const std::filesystem::path& DataDir() const { return data_dir_; }

  Result<Volume> AddVolume(AddVolumeInput input);
  // A volume in any state, or ErrVolumeNotFound.
  Result<Volume> GetVolume(std::string_view id);
  // Every volume not removed, oldest first.
  Result<std::vector<Volume>> ListVolumes();
  // Re-checks marker, writability and free space of every volume not
  // removed, records the outcome and gives the updated list.
  Result<std::vector<Volume>> CheckHealth();
  // The online volume with the most free allocation that takes `size` bytes
  // and keeps its drive above the reserve; ErrNoOnlineVolume, or
  // ErrReadOnlyDrive when a read-only volume is what is missing. A volume
  // marked read-only whose drive takes writes again is online at once.
  Result<Volume> ChooseVolume(int64_t size);

  // Streams at most max_bytes of `source` into a chosen volume's tmp folder
  // while hashing it, and makes it durable. `expected_sha256` may be empty.
  Result<Pending> Receive(Reader& source, int64_t max_bytes, int64_t size_hint, std::string_view expected_sha256);
  // As Receive, but the content and its early link are left for
  // SyncGrouped(group): for a writer that commits many in one transaction.
  Result<Pending> ReceiveGrouped(Reader& source, int64_t max_bytes, int64_t size_hint, SyncGroup& group);
  // Syncs the group's files and links together and empties it; a file
  // aborted meanwhile is no longer there and names no row, so it is skipped.
  Status SyncGrouped(SyncGroup& group);
  Result<std::filesystem::path> TempDir(std::string_view volume_id);
  // ErrNoOnlineVolume unless the volume's drive keeps its reserve with
  // `bytes` more written to it (resumable chunks, written in place).
  Status CheckReserve(std::string_view volume_id, int64_t bytes);
  // A finished file inside the volume's tmp folder.
  Result<Pending> Adopt(std::string_view volume_id, const std::filesystem::path& file,
                        std::string_view expected_sha256);

  // Drop or add one reference inside the caller's transaction. The file of
  // the last reference goes only once the transaction has committed.
  Status Release(db::Querier& q, std::string_view blob_id);
  Status AddRef(db::Querier& q, std::string_view blob_id);

  Result<Opened> Open(std::string_view blob_id);
  Result<blobs::Access> Access(std::string_view blob_id);
  // Re-hashes the stored bytes: ErrBlobMissing or ErrHashMismatch.
  Status Verify(std::string_view blob_id);
  // Removes entries of every tmp folder last modified before now - age.
  int CleanTemp(std::chrono::nanoseconds age);
  // Removes what simple uploads left in every tmp folder; only safe while
  // none can be in flight, at start before listening. Sessions' files stay.
  int RemoveUploadTemps();
  // Checks each volume's used bytes against the sum of its blob rows.
  Result<std::vector<Miscount>> RecountVolumes();

  // Called with a volume root and content hash once that content's plain
  // bytes are gone (its file removed after the last release, or sealed), so
  // that copies derived from them go too. Set before use.
  using DerivedCleanup = std::function<void(const std::filesystem::path&, std::string_view)>;
  void SetDerivedCleanup(DerivedCleanup hook) { derived_cleanup_ = std::move(hook); }

  // On only with a ring, which must outlive the store.
  void SetEncryption(const keys::Ring* ring, bool on);
  bool Encrypting() const;
  Result<EncryptionStats> Stats();
  // Encrypts at most `limit` plain blobs of online volumes, passing over
  // those whose files cannot be read.
  Conversion EncryptExisting(std::stop_token stop, int limit);
  // After a crash during a conversion: puts back the plain bytes of a blob
  // whose row was not committed, and removes those no longer needed. Gives
  // how many blobs were put back. For start-up, before any job runs.
  int RecoverConversions();

 private:
  friend class Pending;
  // Removes the entries of every tmp folder that `stale` picks.
  int RemoveTempEntries(const std::function<bool(const std::filesystem::directory_entry&)>& stale);
  struct Located {
    Blob blob{};
    std::filesystem::path file{};
  };
  // An encrypted copy of a plain file, not yet in place.
  struct Prepared {
    std::filesystem::path path{};
    std::string key_wrapped{};
    std::string stored_sha256{};
    int64_t stored_size = 0;
  };

  // A volume as last seen, with its drive's free bytes when they were read.
  struct Sighting {
    Volume volume{};
    std::optional<int64_t> drive_free{};
  };

  // Checks one volume as CheckHealth does, recording the outcome.
  void CheckOne(Volume& volume, const std::string& now);
  // After a write refused as read-only: the volume is marked so at once.
  void CheckAfterWriteFailed(const Volume& volume);
  // Brings back online the read-only volumes whose drives take writes
  // again; whether any came back.
  bool HealReadOnly(std::vector<Sighting>& seen);
  // The rows alone, without a look at the drives.
  Result<std::vector<Volume>> QueryVolumes(std::string_view condition, std::string_view id);
  Result<Volume> ReadVolume(std::string_view id);
  // Fills in the drive's free bytes, and gives them; nullopt when they cannot be read.
  std::optional<int64_t> ReadDrive(Volume& volume) const;
  Result<DiskUsage> Disk(const std::filesystem::path& path) const { return env_.disk_stat(path); }
  std::string NowText() const;
  // ChooseVolume's rule.
  static std::optional<Volume> Pick(const std::vector<Sighting>& seen, int64_t size);
  // Chooses from the last sightings while they are recent.
  Result<Volume> ChooseToReceive(int64_t size);
  void Remember(const Sighting& fresh);
  void ForgetSightings();
  // Reads the row again and, with `check_drive`, looks at the drive: ErrNoOnlineVolume
  // unless the volume is still online with room and keeps its reserve.
  Status CheckStillFits(const Volume& chosen, int64_t size, bool check_drive);
  // Whether the drive keeps the volume's reserve with `more` bytes on it;
  // true when its figures cannot be read.
  bool KeepsReserve(const Volume& volume, int64_t more) const;
  Result<Pending> ReceiveInto(Reader& source, int64_t max_bytes, int64_t size_hint,
                              std::string_view expected_sha256, SyncGroup* group);
  Result<PutResult> CommitPending(Pending& pending, db::Querier& q);
  Result<PutResult> Reuse(Pending& pending, db::Querier& q, Blob blob);
  // The temporary file goes once the caller's transaction has committed.
  void Finish(Pending& pending, db::Querier& q);
  // What a placement leaves for later, naming it in `left` for the caller
  // to sync with the file: nothing, the link's entry, or the entry and the
  // folders it made.
  enum class Later { kNothing, kEntry, kEntryAndFolders };
  // Once linked, the folders the link left to its caller.
  std::optional<std::vector<std::filesystem::path>> PlaceEarly(const Pending& pending, Later later);
  // Puts a file into its blob's folder with `place` (a link or rename that
  // gives 0 or an errno), making the folder unless known, and once more
  // after making it again when it was gone. Gives place's errno.
  Result<int> IntoBlobFolder(const std::filesystem::path& root, std::string_view sha256,
                             const std::function<int()>& place, Later later = Later::kNothing,
                             std::vector<std::filesystem::path>* left = nullptr);
  PerVolume& OnVolume(const std::filesystem::path& root);
  void DropEarlyLink(const Pending& pending);
  // Held while a file is put at a blob path, or an early link taken away.
  KeyedLocks::Guard LockPlacement(std::string_view sha256) { return blob_locks_.Lock("place:" + std::string(sha256)); }
  Result<Prepared> PrepareEncrypted(const std::filesystem::path& plain, std::string_view key_wrapped);
  void RemoveOnceUnreferenced(std::string volume_id, std::string sha256, std::filesystem::path file);
  Result<Located> Locate(std::string_view blob_id);
  Result<Opened> OpenLocated(const Located& located);
  Result<bool> EncryptOne(const Blob& blob, const std::filesystem::path& file, const std::filesystem::path& kept);
  std::optional<Blob> FindBlob(db::Querier& q, std::string_view volume_id, std::string_view sha256, Error* error);

  void CleanDerived(const std::filesystem::path& blob_file, std::string_view sha256) const;

  db::Pool& db_;
  std::filesystem::path data_dir_{};
  Environment env_;
  DerivedCleanup derived_cleanup_{};
  std::atomic<const keys::Ring*> ring_{nullptr};
  std::atomic<bool> encrypting_{false};
  // Held by Open and Access while they read a row and open its file, and by
  // the conversion while it commits and renames, so no reader ever pairs a
  // plain row with an encrypted file.
  KeyedLocks blob_locks_;
  std::mutex seen_mu_;
  std::vector<Sighting> seen_;
  std::chrono::steady_clock::time_point seen_at_{};
  std::mutex volumes_mu_;
  std::map<std::string, std::unique_ptr<PerVolume>, std::less<>> volumes_;
};

}  // namespace tallowmere::blobs
