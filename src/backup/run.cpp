#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>

#include <map>
#include <set>

#include "backup/backup.h"
#include "backup/layout.h"
#include "kernel/fs.h"

namespace tallowmere::backup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNote =
    "Restore needs the Owner Recovery Kit to recover the master key; this backup intentionally does not contain it.";

constexpr size_t kDetailErrors = 5;

// "N of M blobs copied, B bytes", what the re-hash found, then the error
// that ended the run or the first few blob errors.
std::string Detail(const RunResult& r, const std::optional<Error>& err) {
  std::string detail = fmt::format("{} of {} blobs copied, {} bytes", r.blobs_copied, r.blobs_total, r.bytes_copied);
  if (r.rehashed > 0) detail += fmt::format("; {} present copy(ies) re-hashed, {} repaired", r.rehashed, r.repaired);
  if (err) return detail + ": " + err->Message();
  if (r.errors.empty()) return detail;
  const size_t shown = std::min(r.errors.size(), kDetailErrors);
  detail += "; " + fmt::format("{}", fmt::join(r.errors.begin(), r.errors.begin() + static_cast<long>(shown), "; "));
  if (r.errors.size() > shown) detail += fmt::format("; and {} more", r.errors.size() - shown);
  return detail;
}

// The run's row in backup_runs, written once the database copy was taken
// so that the copy never holds its own run as unfinished; closed once.
class RunRow {
 public:
  RunRow(db::Pool& db, const std::string& target, const std::string& started_at) : db_(db) {
    // A lost row must not stop the backup itself.
    if (auto inserted = db.Exec("INSERT INTO backup_runs (target, started_at) VALUES (?, ?)", target, started_at)) {
      id_ = inserted->last_insert_id;
    }
  }

  void Close(const RunResult& r, const std::optional<Error>& err) {
    const bool failed = err || !r.errors.empty();
    (void)db_.Exec(
        "UPDATE backup_runs SET finished_at = ?, result = ?, blobs_copied = ?, bytes_copied = ?, blobs_total = ?, "
        "detail = ? WHERE id = ?",
        db::Now(), failed ? "failure" : "success", r.blobs_copied, r.bytes_copied, r.blobs_total, Detail(r, err), id_);
  }

 private:
  db::Pool& db_;
  int64_t id_ = 0;
};

// Keeps a second run, of this process or another, off the same folder
// while this one writes to it.
class FolderLock {
 public:
  static Result<FolderLock> Take(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return Fail(FileError("open", folder, errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        return Fail(Error(ErrBusy, fmt::format("backup: another backup is writing to {}", folder.string())));
      }
      return Fail(FileError("lock", folder, errno));
    }
    return FolderLock(std::move(fd));
  }

 private:
  explicit FolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Whether the folder's last run ended well: a run only leaves blob part
// files when it failed or was stopped, and it has its row by then.
bool LastRunSucceeded(db::Pool& db, const std::string& target) {
  Result<db::Row> last = db.QueryRow("SELECT COALESCE(result, '') FROM backup_runs WHERE target = ? ORDER BY id DESC "
                                     "LIMIT 1",
                                     target);
  return last && last->Text(0) == "success";
}

// What a stopped run left behind: part files of the database copy and of
// the manifest, and with `blobs` those of blobs, a walk of the whole tree.
void RemoveLeftovers(const fs::path& target, bool blobs) {
  auto part = [](const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.path().extension() == ".part" && entry.is_regular_file(ec);
  };
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(target / "blobs", ec); blobs && !ec && it != fs::end(it);
       it.increment(ec)) {
    if (part(*it)) fs::remove(it->path(), ec);
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(target, ec)) {
    const std::string name = entry.path().filename().string();
    if ((name.starts_with("metadata.db.") || name.starts_with("manifest.json.")) && part(entry)) {
      fs::remove(entry.path(), ec);
    }
  }
}

// The server database as of one moment, in a new file of the target that
// only VACUUM INTO writes; removed unless installed.
class Snapshot {
 public:
  explicit Snapshot(const fs::path& target) : final_(target / "metadata.db"), part_(UniquePartPath(final_)) {}
  ~Snapshot() {
    std::error_code ignored;
    if (!installed_) fs::remove(part_, ignored);
  }

  Status Take(db::Pool& db) {
    // VACUUM INTO takes an empty file, which keeps the mode given here.
    UniqueFd fd(::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return Fail(FileError("create", part_, errno));
    TRY(db.Exec("VACUUM INTO ?", part_.generic_string()));
    return {};
  }

  const fs::path& Path() const { return part_; }

  Status Install() {
    UniqueFd fd(::open(part_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return Fail(FileError("fsync", part_, errno));
    installed_ = true;  // InstallPart removes it on failure
    return InstallPart(part_, final_);
  }

 private:
  fs::path final_;
  fs::path part_;
  bool installed_ = false;
};

// The rows to copy, one per content, read from the snapshot so that the
// database copy names exactly these.
Result<std::vector<BlobRow>> ReadRows(const fs::path& snapshot) {
  std::unique_ptr<db::Pool> copy = TRY(db::OpenReadOnly(snapshot));
  std::set<std::string> several;
  for (const db::Row& r : TRY(copy->QueryAll("SELECT sha256 FROM blobs GROUP BY sha256 HAVING "
                                             "COUNT(DISTINCT COALESCE(stored_sha256, sha256)) > 1"))) {
    several.insert(r.Text(0));
  }
  std::vector<BlobRow> rows;
  db::Rows result = TRY(copy->Query(kKeptRows));
  for (;;) {
    Result<std::optional<db::Row>> next = result.Next();
    if (!next) return Fail(next.error());
    if (!*next) break;
    const db::Row& r = **next;
    rows.push_back({.volume_id = r.Text(1), .sha256 = r.Text(2), .size = r.Int(3), .stored_sha256 = r.Text(4),
                    .stored_size = r.Int(5), .several_forms = several.contains(r.Text(2))});
  }
  return rows;
}

std::string ManifestText(const RunResult& r, int64_t blob_bytes, const std::vector<std::string>& labels) {
  auto quoted = [](std::string_view text) { return boost::json::serialize(boost::json::value(text)); };
  std::string volumes = "null";
  if (!labels.empty()) {
    volumes = "[";
    for (size_t i = 0; i < labels.size(); ++i) volumes += (i ? ",\n    " : "\n    ") + quoted(labels[i]);
    volumes += "\n  ]";
  }
  return fmt::format(
      "{{\n  \"version\": 1,\n  \"created_at\": {},\n  \"database\": \"metadata.db\",\n  \"blob_count\": {},\n"
      "  \"blob_bytes\": {},\n  \"volumes\": {},\n  \"note\": {}\n}}",
      quoted(db::Now()), r.blobs_total, blob_bytes, volumes, quoted(kNote));
}

Status WriteManifest(const fs::path& target, const std::string& text) {
  const fs::path final = target / "manifest.json";
  return InstallPart(TRY(WriteUniquePartFile(final, text, 0600)), final);
}

// A blob already in the folder at its stored size counts as present; where
// volumes hold the content as different bytes of one size, only its hash
// tells which form the file is.
bool Present(const fs::path& dst, const BlobRow& row) {
  std::error_code ec;
  const auto size = fs::file_size(dst, ec);
  if (ec || static_cast<int64_t>(size) != row.stored_size || fs::is_symlink(dst)) return false;
  return !row.several_forms || hashFile(dst) == row.stored_sha256;
}

// Copies the blob unless the folder has it.
void CopyIfMissing(const Roots& roots, BlobRow& blob, const fs::path& target, RunResult& r) {
  if (!ValidHash(blob.sha256)) {
    blob.failed_now = true;
    r.errors.push_back(fmt::format("blob {}: not a content hash", blob.sha256.substr(0, 12)));
    return;
  }
  if (Present(BlobPath(target, blob.sha256), blob)) return;
  if (Status copied = CopyFromStore(roots, blob, target); !copied) {
    blob.failed_now = true;
    r.errors.push_back(fmt::format("blob {}: {}", blob.sha256.substr(0, 12), copied.error().Message()));
    return;
  }
  blob.copied_now = true;
  ++r.blobs_copied;
  r.bytes_copied += blob.size;
}

// Copies every blob the folder lacks; the progress counts each once it is
// done with.
void CopyMissing(std::stop_token stop, const Roots& roots, std::vector<BlobRow>& rows, const fs::path& target,
                 RunResult& r, Progress* progress) {
  for (BlobRow& blob : rows) {
    if (stop.stop_requested()) return;
    CopyIfMissing(roots, blob, target, r);
    if (progress) progress->Advance(blob.size);
  }
}

}  // namespace

Status CopyFromStore(const Roots& roots, const BlobRow& blob, const fs::path& target) {
  auto root = roots.find(blob.volume_id);
  if (root == roots.end()) return Fail(Error::Msg(fmt::format("volume {} is not listed", blob.volume_id)));
  return copyVerified(BlobPath(root->second, blob.sha256), BlobPath(target, blob.sha256), blob.stored_sha256);
}

RunOutcome Run(std::stop_token stop, db::Pool& db, blobs::Store& store, const fs::path& target_path,
               const RunOptions& options) {
  const fs::path target = blobs::CleanPath(target_path);
  if (!target.is_absolute()) return {.result = {}, .err = Error::Msg("backup: target must be an absolute path")};
  Result<std::vector<blobs::Volume>> volumes = store.ListVolumes();
  if (!volumes) return {.result = {}, .err = volumes.error()};
  if (Status apart = CheckDestination(store, target); !apart) return {.result = {}, .err = apart.error()};

  const std::string started_at = db::Now();
  RunOutcome out{.result = RunResult{.target = target.string()}, .err = {}};
  RunResult& r = *out.result;
  Status drive = options.choose || !Chosen(db, target) ? Choose(db, target) : CheckDrive(db, target);
  if (!drive && drive.error().Is(ErrDriveNotConnected)) {
    // Recorded for the history and the health report, with nothing made.
    RunRow(db, r.target, started_at).Close(r, drive.error());
    return {.result = {}, .err = drive.error()};
  }
  if (!drive) return {.result = {}, .err = drive.error()};
  Result<FolderLock> lock = FolderLock::Take(target);
  if (!lock) return {.result = {}, .err = lock.error()};
  if (Status made = MakeFolders(target / "blobs"); !made) return {.result = {}, .err = made.error()};
  RemoveLeftovers(target, !LastRunSucceeded(db, r.target));

  if (options.progress) options.progress->Start(r.target);
  Roots roots;
  std::vector<std::string> labels;
  for (const blobs::Volume& v : *volumes) {
    roots[v.id] = v.root_path;
    labels.push_back(v.label);
  }

  // The snapshot comes first: a blob committed after it is not in the
  // database copy, so the copy never names a blob the folder lacks.
  Snapshot snapshot(target);
  Status taken = snapshot.Take(db);
  RunRow row(db, r.target, started_at);
  // The row records `err`; the caller gets `returned` when given.
  auto finish = [&](Error err, std::optional<Error> returned = std::nullopt) {
    row.Close(r, err);
    out.err = returned ? std::move(*returned) : std::move(err);
    return out;
  };
  if (!taken) {
    return finish(taken.error(), Error::Wrapped("backup: database copy: " + taken.error().Message(), taken.error()));
  }
  Result<std::vector<BlobRow>> rows = ReadRows(snapshot.Path());
  if (!rows) return finish(rows.error());
  r.blobs_total = static_cast<int64_t>(rows->size());
  int64_t blob_bytes = 0;
  for (const BlobRow& blob : *rows) blob_bytes += blob.size;

  if (options.progress) {
    options.progress->Totals(r.blobs_total, blob_bytes);
    options.progress->Phase("copying");
  }
  CopyMissing(stop, roots, *rows, target, r, options.progress);
  if (stop.stop_requested()) return finish(Error::Msg("backup: cancelled"));
  if (options.progress) options.progress->Phase("checking");
  Rehashed found = RehashSlice(stop, db, target, *rows, roots,
                               SliceSize(r.blobs_total, options.rehash_days, options.interval_hours));
  r.rehashed = found.rehashed;
  r.repaired = found.repaired;
  r.errors.insert(r.errors.end(), found.errors.begin(), found.errors.end());
  if (stop.stop_requested()) return finish(Error::Msg("backup: cancelled"));

  if (options.progress) options.progress->Phase("finishing");
  if (Status installed = snapshot.Install(); !installed) {
    return finish(installed.error(),
                  Error::Wrapped("backup: database copy: " + installed.error().Message(), installed.error()));
  }
  if (Status written = WriteManifest(target, ManifestText(r, blob_bytes, labels)); !written) {
    return finish(written.error());
  }
  row.Close(r, std::nullopt);
  if (!r.errors.empty()) out.err = Error::Msg(fmt::format("backup: {} blob(s) could not be copied", r.errors.size()));
  return out;
}

int CloseInterrupted(db::Pool& db) {
  Result<db::ExecResult> closed = db.Exec(
      "UPDATE backup_runs SET finished_at = ?, result = 'failure', detail = "
      "printf('%d of %d blobs copied, %d bytes: interrupted', blobs_copied, blobs_total, bytes_copied) "
      "WHERE finished_at IS NULL",
      db::Now());
  return closed ? static_cast<int>(closed->rows_affected) : 0;
}

}  // namespace tallowmere::backup
