#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "blobs/blobs.h"
#include "blobs/content.h"
#include "blobs/layout.h"
#include "blobs/sha256.h"
#include "blobs/tmb1.h"
#include "ids/ids.h"
#include "kernel/fs.h"
#include "kernel/text.h"

namespace tallowmere::blobs {

namespace {

// Streams at most `limit` bytes of `source` into `fd`, the hash and, up to
// kHeadBytes, `head`; with `flush`, the disk takes the content while it
// streams in. `size_hint`, when known, sizes the buffer.
Result<int64_t> CopyHashing(Reader& source, int fd, int64_t limit, int64_t size_hint, bool flush, Sha256& hash,
                            std::string& head, const std::filesystem::path& path) {
  constexpr int64_t kLargest = 1 << 20;
  // One byte more reads the end of a body of the size hinted in one go.
  const int64_t wanted = size_hint > 0 ? std::min(kLargest, size_hint + 1) : kLargest;
  const auto buffer_size = static_cast<size_t>(std::min(wanted, limit));
  // Left unfilled: zeroing a mebibyte cost more than a small upload's write.
  auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  FlushBehind flusher(fd);
  int64_t total = 0;
  while (total < limit) {
    if (flush) flusher.Wrote(total);
    auto want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer_size), limit - total));
    size_t n = TRY(source.Read(std::span<char>(buffer.get(), want)));
    if (n == 0) break;
    std::string_view chunk(buffer.get(), n);
    hash.Update(chunk);
    if (head.size() < kHeadBytes) head.append(chunk.substr(0, kHeadBytes - head.size()));
    TRY(WriteAll(fd, chunk, path));
    total += static_cast<int64_t>(n);
  }
  TRY(flusher.Finish(path));
  return total;
}

bool Exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves `from` to `to` unless `to` exists: 0, EEXIST when it did, or the
// errno of the failure.
int PlaceWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// `fn` once the caller's transaction has committed, or now outside one.
void AfterCommit(db::Querier& q, std::function<void()> fn) {
  if (auto* tx = dynamic_cast<db::Tx*>(&q)) {
    tx->AfterCommit(std::move(fn));
  } else {
    fn();
  }
}

Blob BlobFromRow(const db::Row& r) {
  Blob b{.id = r.Text(0),
         .volume_id = r.Text(1),
         .sha256 = r.Text(2),
         .size = r.Int(3),
         .encrypted = r.Int(4) == 1,
         .stored_sha256 = r.Text(6),
         .stored_size = r.OptInt(7).value_or(r.Int(3)),
         .key_wrapped = r.Bytes(5)};
  if (b.stored_sha256.empty()) b.stored_sha256 = b.sha256;
  return b;
}

constexpr std::string_view kBlobColumns =
    "b.id, b.volume_id, b.sha256, b.size, b.enc_version, b.key_wrapped, b.stored_sha256, b.stored_size";

}  // namespace

// ---- receiving ----

bool Store::KeepsReserve(const Volume& volume, int64_t more) const {
  auto usage = Disk(volume.root_path);
  return !usage || usage->free - more >= volume.reserved_bytes;
}

Status Store::CheckStillFits(const Volume& chosen, int64_t size, bool check_drive) {
  auto v = ReadVolume(chosen.id);
  if (!v) return Fail(ErrNoOnlineVolume);
  Sighting fresh{.volume = *v};
  if (check_drive) {
    // After the write: the received file already takes its room.
    fresh.drive_free = ReadDrive(fresh.volume);
    Remember(fresh);
  }
  if (v->state != "online" || v->free_bytes < size) return Fail(ErrNoOnlineVolume);
  if (fresh.drive_free && *fresh.drive_free < v->reserved_bytes) return Fail(ErrNoOnlineVolume);
  return {};
}

Status Store::CheckReserve(std::string_view volume_id, int64_t bytes) {
  const Volume volume = TRY(ReadVolume(volume_id));
  if (!KeepsReserve(volume, bytes)) return Fail(ErrNoOnlineVolume);
  return {};
}

Result<Pending> Store::Receive(Reader& source, int64_t max_bytes, int64_t size_hint,
                               std::string_view expected_sha256) {
  return ReceiveInto(source, max_bytes, size_hint, expected_sha256, nullptr);
}

Result<Pending> Store::ReceiveGrouped(Reader& source, int64_t max_bytes, int64_t size_hint, SyncGroup& group) {
  return ReceiveInto(source, max_bytes, size_hint, "", &group);
}

Status Store::SyncGrouped(SyncGroup& group) {
  std::erase_if(group.files, [](const std::filesystem::path& file) { return !Exists(file); });
  const std::vector<std::filesystem::path> folders(group.folders.begin(), group.folders.end());
  TRY(env_.sync_group(group.files, folders));
  group = {};
  return {};
}

Result<Pending> Store::ReceiveInto(Reader& source, int64_t max_bytes, int64_t size_hint,
                                   std::string_view expected_sha256, SyncGroup* group) {
  Volume volume = TRY(ChooseToReceive(std::max<int64_t>(0, size_hint)));
  auto path = std::filesystem::path(volume.root_path) / "tmp" / RandomName(std::string(kUploadTempPrefix));
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    Error opened = Errno("open", path).Wrap("storage: temp file");
    if (opened.Is(ErrReadOnlyDrive)) CheckAfterWriteFailed(volume);
    return Fail(std::move(opened));
  }
  auto remove_on_failure = [&](Error e) {
    ::unlink(path.c_str());
    return Fail(std::move(e));
  };
  // The temporary file holds the plain content until the commit, also when
  // the commit will encrypt it; then only the sealed copy is forced to disk.
  const bool synced = !Encrypting();
  Sha256 hash;
  std::string head;
  // One byte past the limit tells an over-long body; the largest limit has
  // no byte past it.
  const int64_t limit = std::clamp<int64_t>(max_bytes, 0, INT64_MAX - 1) + 1;
  auto received = CopyHashing(source, fd.get(), limit, size_hint, synced, hash, head, path);
  if (!received) {
    if (received.error().Is(ErrReadOnlyDrive)) CheckAfterWriteFailed(volume);
    return remove_on_failure(received.error().Wrap("storage: write"));
  }
  if (*received > max_bytes) return remove_on_failure(ErrTooLarge);
  std::string sha256 = hash.Hex();
  if (!expected_sha256.empty() && !EqualFold(expected_sha256, sha256)) return remove_on_failure(ErrHashMismatch);
  if (auto fits = CheckStillFits(volume, *received, true); !fits) return remove_on_failure(fits.error());
  Pending pending(this, std::move(volume), std::move(path), std::move(sha256), *received);
  pending.head_ = std::move(head);
  pending.synced_ = false;
  if (!synced || group) {
    if (::close(fd.Release()) != 0) {
      Error closed = Errno("close", pending.path_);
      pending.Abort();
      return Fail(std::move(closed));
    }
    // A group's sync comes later; until then a commit that must place the
    // file itself forces it to disk as always.
    if (group) {
      group->files.push_back(pending.path_);
      if (auto linked = PlaceEarly(pending, Later::kEntry)) {
        pending.placed_ = true;
        group->folders.insert(linked->begin(), linked->end());
      }
    }
    return pending;
  }
  std::vector<std::filesystem::path> folders;
  if (auto linked = PlaceEarly(pending, Later::kEntryAndFolders)) {
    pending.placed_ = true;
    folders = std::move(*linked);
  }
  Status durable = env_.sync_received(fd.get(), pending.path_, folders);
  if (durable && ::close(fd.Release()) != 0) durable = Fail(Errno("close", pending.path_));
  if (!durable) {
    pending.Abort();
    return Fail(durable.error().Wrap("storage: sync"));
  }
  pending.synced_ = true;
  if (pending.placed_) OnVolume(pending.volume_.root_path).folders.Synced(pending.sha256_);
  return pending;
}

// Folder fsyncs are the slowest steps of a small upload; done here they
// stay off the write lock, and the link is on disk before any row naming
// it can be. A link never replaces: a file already at the path is left to
// the commit, which also checks under the lock that the link is still ours.
std::optional<std::vector<std::filesystem::path>> Store::PlaceEarly(const Pending& pending, Later later) {
  const auto blob_path = BlobPath(pending.volume_.root_path, pending.sha256_);
  std::vector<std::filesystem::path> left;
  auto linked = IntoBlobFolder(
      pending.volume_.root_path, pending.sha256_,
      [&] {
        auto guard = LockPlacement(pending.sha256_);
        return ::link(pending.path_.c_str(), blob_path.c_str()) == 0 ? 0 : errno;
      },
      later, &left);
  if (!linked || *linked != 0) return std::nullopt;
  return left;
}

Result<int> Store::IntoBlobFolder(const std::filesystem::path& root, std::string_view sha256,
                                  const std::function<int()>& place, Later later,
                                  std::vector<std::filesystem::path>* left) {
  BlobFolders& folders = OnVolume(root).folders;
  auto ensure = [&]() -> Status {
    if (later != Later::kEntryAndFolders) return folders.Ensure(sha256);
    *left = TRY(folders.EnsureUnsynced(sha256));
    return {};
  };
  TRY(ensure());
  int err = place();
  if (err == ENOENT) {
    // Removed behind our back.
    folders.Forget(sha256);
    TRY(ensure());
    err = place();
  }
  const auto folder = BlobPath(root, sha256).parent_path();
  if (err == 0 && later == Later::kNothing) TRY(SyncFolder(folder));
  if (err == 0 && later != Later::kNothing) left->push_back(folder);
  return err;
}

PerVolume& Store::OnVolume(const std::filesystem::path& root) {
  std::lock_guard lock(volumes_mu_);
  auto& on_volume = volumes_[root.string()];
  if (!on_volume) on_volume = std::make_unique<PerVolume>(root);
  return *on_volume;
}

void Store::DropEarlyLink(const Pending& pending) {
  const auto blob_path = BlobPath(pending.volume_.root_path, pending.sha256_);
  auto guard = LockPlacement(pending.sha256_);
  std::error_code ec;
  if (std::filesystem::equivalent(blob_path, pending.path_, ec)) ::unlink(blob_path.c_str());
}

Result<Pending> Store::Adopt(std::string_view volume_id, const std::filesystem::path& file,
                             std::string_view expected_sha256) {
  Volume volume = TRY(ReadVolume(volume_id));
  auto tmp = std::filesystem::path(volume.root_path) / "tmp";
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(file, ec);
  if (ec || !Inside(resolved, tmp) || CleanPath(resolved) == CleanPath(std::filesystem::weakly_canonical(tmp, ec))) {
    return Fail(Error::Msg("storage: adopt: file is not in the volume's tmp directory"));
  }
  auto digest = TRY(HashFile(resolved));
  if (!expected_sha256.empty() && !EqualFold(expected_sha256, digest.sha256)) {
    ::unlink(resolved.c_str());
    return Fail(ErrHashMismatch);
  }
  if (auto fits = CheckStillFits(volume, digest.size, false); !fits) {
    ::unlink(resolved.c_str());
    return Fail(fits.error());
  }
  Pending pending(this, std::move(volume), resolved, std::move(digest.sha256), digest.size);
  pending.synced_ = false;  // written by someone else
  return pending;
}

Status Pending::Sync() {
  if (!synced_) TRY(SyncFile(path_));
  synced_ = true;
  return {};
}

void Pending::Abort() {
  if (done_) return;
  if (placed_) store_->DropEarlyLink(*this);
  ::unlink(path_.c_str());
  done_ = true;
}

Result<PutResult> Pending::Commit(db::Querier& q) {
  if (done_) return Fail(Error::Msg("storage: pending already finished"));
  return store_->CommitPending(*this, q);
}

// ---- committing ----
//
// Every file placement follows a write to the blob's row in the caller's
// transaction, so it happens under SQLite's write lock; the removal of an
// unreferenced file takes that lock too. A placement and a removal of the
// same content therefore never interleave. The one exception, the early
// link of a received file, replaces nothing, and its commit checks under
// the lock that the link is still there.

std::optional<Blob> Store::FindBlob(db::Querier& q, std::string_view volume_id, std::string_view sha256,
                                    Error* error) {
  auto row = q.QueryRow(fmt::format("SELECT {} FROM blobs b WHERE b.volume_id = ? AND b.sha256 = ?", kBlobColumns),
                        volume_id, sha256);
  if (row) return BlobFromRow(*row);
  if (!row.error().Is(db::ErrNoRows)) *error = row.error();
  return std::nullopt;
}

Result<PutResult> Store::CommitPending(Pending& pending, db::Querier& q) {
  const Volume& volume = pending.volume_;
  const auto blob_path = BlobPath(volume.root_path, pending.sha256_);
  Error lookup_error = Error::Msg("");
  // Plain content is looked for only when its row's insert meets the unique
  // index; content to seal is looked for first, since sealing costs more.
  if (Encrypting()) {
    if (auto found = FindBlob(q, volume.id, pending.sha256_, &lookup_error)) {
      return Reuse(pending, q, std::move(*found));
    }
    if (!lookup_error.Message().empty()) return Fail(lookup_error);
  }

  Blob blob{.id = ids::New(),
            .volume_id = volume.id,
            .sha256 = pending.sha256_,
            .size = pending.size_,
            .stored_sha256 = pending.sha256_,
            .stored_size = pending.size_};
  std::filesystem::path file = pending.path_;
  if (Encrypting()) {
    auto prepared = TRY(PrepareEncrypted(pending.path_, ""));
    file = prepared.path;
    blob.encrypted = true;
    blob.key_wrapped = prepared.key_wrapped;
    blob.stored_sha256 = prepared.stored_sha256;
    blob.stored_size = prepared.stored_size;
  }
  auto drop_prepared = [&] {
    if (file != pending.path_) ::unlink(file.c_str());
  };
  auto inserted = q.Exec(
      "INSERT INTO blobs (id, volume_id, sha256, size, refcount, created_at, enc_version, key_wrapped, "
      "stored_sha256, stored_size) VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?, ?)",
      blob.id, blob.volume_id, blob.sha256, blob.size, NowText(), blob.encrypted ? 1 : 0,
      blob.encrypted ? std::optional<db::Blob>(db::Blob{blob.key_wrapped}) : std::nullopt, blob.stored_sha256,
      blob.stored_size);
  if (!inserted) {
    drop_prepared();
    // Another commit of the same content won the unique index: join it.
    if (inserted.error().Is(db::ErrUnique)) {
      if (auto found = FindBlob(q, volume.id, pending.sha256_, &lookup_error)) {
        return Reuse(pending, q, std::move(*found));
      }
    }
    return Fail(inserted.error());
  }
  // With our row in place no other row names this content, so a file at the
  // path is our early link or a leftover of a rolled-back commit, possibly
  // under a lost key: ours replaces a leftover.
  auto placed = [&]() -> Status {
    std::error_code ec;
    if (pending.placed_ && std::filesystem::equivalent(blob_path, file, ec)) return {};
    if (!blob.encrypted) TRY(pending.Sync());
    const int err = TRY(IntoBlobFolder(volume.root_path, pending.sha256_, [&] {
      auto guard = LockPlacement(pending.sha256_);
      if (::rename(file.c_str(), blob_path.c_str()) != 0) return errno;
      ::chmod(blob_path.c_str(), 0600);
      return 0;
    }));
    if (err != 0) return Fail(Errno("rename", blob_path, err));
    return {};
  }();
  if (!placed) {
    drop_prepared();
    (void)q.Exec("DELETE FROM blobs WHERE id = ?", blob.id);
    return Fail(placed.error().Wrap("storage: place blob"));
  }
  Finish(pending, q);
  return PutResult{.blob = std::move(blob), .reused = false, .path = blob_path};
}

Result<PutResult> Store::Reuse(Pending& pending, db::Querier& q, Blob blob) {
  const auto blob_path = BlobPath(pending.volume_.root_path, blob.sha256);
  auto counted = TRY(q.Exec("UPDATE blobs SET refcount = refcount + 1 WHERE id = ?", blob.id));
  if (counted.rows_affected == 0) return Fail(Error::Msg("storage: blob " + blob.id + " vanished while committing"));
  // Our early link stands in for a lost file; plain bytes, where the row
  // may want them sealed.
  if (pending.placed_ && blob.encrypted) DropEarlyLink(pending);
  if (!Exists(blob_path)) {
    auto restored = [&]() -> Status {
      std::filesystem::path file = pending.path_;
      if (blob.encrypted) {
        file = TRY(PrepareEncrypted(pending.path_, blob.key_wrapped)).path;
      } else {
        TRY(pending.Sync());
      }
      auto placed = IntoBlobFolder(pending.volume_.root_path, blob.sha256, [&] {
        auto guard = LockPlacement(blob.sha256);
        const int err = PlaceWithoutReplacing(file, blob_path);
        if (err == 0) ::chmod(blob_path.c_str(), 0600);
        return err;
      });
      if (!placed || *placed != 0) {
        if (file != pending.path_) ::unlink(file.c_str());
        if (!placed) return Fail(placed.error());
        if (*placed != EEXIST) return Fail(Errno("rename", blob_path, *placed));
      }
      return {};
    }();
    if (!restored) {
      (void)q.Exec("UPDATE blobs SET refcount = refcount - 1 WHERE id = ?", blob.id);
      return Fail(restored.error().Wrap("storage: place blob"));
    }
  }
  Finish(pending, q);
  blob.key_wrapped.clear();
  return PutResult{.blob = std::move(blob), .reused = true, .path = blob_path};
}

void Store::Finish(Pending& pending, db::Querier& q) {
  pending.done_ = true;
  // Off the write lock; a crash before it leaves a temporary file that
  // start-up removes.
  AfterCommit(q, [path = pending.path_] { ::unlink(path.c_str()); });
}

// ---- references ----

Status Store::AddRef(db::Querier& q, std::string_view blob_id) {
  TRY(q.Exec("UPDATE blobs SET refcount = refcount + 1 WHERE id = ?", blob_id));
  return {};
}

Status Store::Release(db::Querier& q, std::string_view blob_id) {
  auto row = q.QueryRow("SELECT refcount, volume_id, sha256 FROM blobs WHERE id = ?", blob_id);
  if (!row) return row.error().Is(db::ErrNoRows) ? Status{} : Fail(row.error());
  if (row->Int(0) > 1) {
    TRY(q.Exec("UPDATE blobs SET refcount = refcount - 1 WHERE id = ?", blob_id));
    return {};
  }
  TRY(q.Exec("DELETE FROM blobs WHERE id = ?", blob_id));
  auto volume = q.QueryRow("SELECT root_path FROM volumes WHERE id = ?", row->Text(1));
  if (!volume) return {};
  // A rollback must find the file still there.
  AfterCommit(q, [this, volume_id = row->Text(1), sha256 = row->Text(2), file = BlobPath(volume->Text(0), row->Text(2))] {
    RemoveOnceUnreferenced(volume_id, sha256, file);
  });
  return {};
}

void Store::RemoveOnceUnreferenced(std::string volume_id, std::string sha256, std::filesystem::path file) {
  // Under the write lock no commit can be placing this content meanwhile;
  // alone, the absence of its row is committed and on disk, not an earlier
  // writer's delete that may still roll back.
  auto tx = db_.BeginWriteAlone();
  if (!tx) return;
  auto row = tx->QueryRow("SELECT 1 FROM blobs WHERE volume_id = ? AND sha256 = ?", volume_id, sha256);
  if (!row && row.error().Is(db::ErrNoRows)) {
    ::unlink(file.c_str());
    CleanDerived(file, sha256);
  }
}

void Store::CleanDerived(const std::filesystem::path& blob_file, std::string_view sha256) const {
  // <root>/blobs/<aa>/<bb>/<hash>
  if (derived_cleanup_) derived_cleanup_(blob_file.parent_path().parent_path().parent_path().parent_path(), sha256);
}

// ---- reading ----

Result<Store::Located> Store::Locate(std::string_view blob_id) {
  auto row = db_.QueryRow(fmt::format("SELECT {}, v.root_path, v.state FROM blobs b JOIN volumes v "
                                      "ON v.id = b.volume_id WHERE b.id = ?",
                                      kBlobColumns),
                          blob_id);
  if (!row) return Fail(row.error().Is(db::ErrNoRows) ? Error(ErrBlobMissing) : row.error());
  const std::string state = row->Text(9);
  if (state == "degraded" || state == "removed") return Fail(Error(ErrBlobMissing).WithDetail("volume " + state));
  Blob blob = BlobFromRow(*row);
  auto file = BlobPath(row->Text(8), blob.sha256);
  return Located{std::move(blob), std::move(file)};
}

Result<Opened> Store::OpenLocated(const Located& located) {
  const Blob& blob = located.blob;
  UniqueFd fd(::open(located.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error(ErrBlobMissing).WithDetail(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(Error(ErrBlobMissing).WithDetail("not a file"));
  if (!blob.encrypted) {
    // An encrypted file's records prove their own length; a plain one has
    // only its size.
    if (st.st_size != blob.size) {
      return Fail(Error(ErrBlobMissing).WithDetail(fmt::format("file holds {} bytes, {} expected", st.st_size, blob.size)));
    }
    return Opened{std::make_unique<FileContent>(std::move(fd), st.st_size), blob};
  }
  const keys::Ring* ring = ring_.load();
  if (!ring) return Fail(Error::Msg("storage: blob is encrypted but no key ring is loaded"));
  auto key = ring->Decrypt(keys::kPurposeBlobKey, blob.key_wrapped);
  if (!key || key->size() != tmb1::DataKey().size()) {
    Error cause = key ? Error::Msg("wrong key length") : key.error();
    return Fail(cause.Wrap("storage: unwrap blob key"));
  }
  tmb1::DataKey data_key{};
  std::copy(key->begin(), key->end(), data_key.begin());
  auto content = TRY(tmb1::OpenDecrypting(std::move(fd), data_key));
  if (content->Size() != blob.size) return Fail(Error(ErrBlobAuth).WithDetail("length differs from the row"));
  return Opened{std::move(content), blob};
}

Result<Opened> Store::Open(std::string_view blob_id) {
  auto guard = blob_locks_.Lock(blob_id);
  auto located = TRY(Locate(blob_id));
  return OpenLocated(located);
}

Result<blobs::Access> Store::Access(std::string_view blob_id) {
  auto guard = blob_locks_.Lock(blob_id);
  auto located = TRY(Locate(blob_id));
  blobs::Access access{.blob = located.blob, .encrypted = located.blob.encrypted};
  if (!located.blob.encrypted) access.path = located.file;
  access.open = [this, id = std::string(blob_id)] { return Open(id); };
  return access;
}

Status Store::Verify(std::string_view blob_id) {
  auto guard = blob_locks_.Lock(blob_id);
  auto located = TRY(Locate(blob_id));
  auto digest = HashFile(located.file);
  if (!digest) return Fail(Error(ErrBlobMissing).WithDetail(digest.error().Message()));
  if (digest->sha256 != located.blob.stored_sha256 || digest->size != located.blob.stored_size) {
    return Fail(ErrHashMismatch);
  }
  return {};
}

}  // namespace tallowmere::blobs
