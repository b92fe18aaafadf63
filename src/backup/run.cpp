#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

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

struct Row {
  std::string volume_id;
  std::string sha256;
  int64_t size = 0;
  std::string stored_sha256;
  int64_t stored_size = 0;
  bool several_forms = false;  // other volumes hold this content as other bytes
};

// The run's row in backup_runs, opened at the start and closed once.
class RunRow {
 public:
  RunRow(db::Pool& db, const std::string& target) : db_(db) {
    // A lost row must not stop the backup itself.
    if (auto inserted = db.Exec("INSERT INTO backup_runs (target, started_at) VALUES (?, ?)", target, db::Now())) {
      id_ = inserted->last_insert_id;
    }
  }

  void Close(const RunResult& r, const std::optional<Error>& err) {
    std::string detail = fmt::format("{} of {} blobs copied, {} bytes", r.blobs_copied, r.blobs_total, r.bytes_copied);
    std::string result = "success";
    if (err) {
      detail += ": " + err->Message();
      result = "failure";
    } else if (!r.errors.empty()) {
      detail += "; " + fmt::format("{}", fmt::join(r.errors, "; "));
      result = "failure";
    }
    (void)db_.Exec(
        "UPDATE backup_runs SET finished_at = ?, result = ?, blobs_copied = ?, bytes_copied = ?, blobs_total = ?, "
        "detail = ? WHERE id = ?",
        db::Now(), result, r.blobs_copied, r.bytes_copied, r.blobs_total, detail, id_);
  }

 private:
  db::Pool& db_;
  int64_t id_ = 0;
};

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
Result<std::vector<Row>> ReadRows(const fs::path& snapshot) {
  std::unique_ptr<db::Pool> copy = TRY(db::OpenReadOnly(snapshot));
  std::set<std::string> several;
  for (const db::Row& r : TRY(copy->QueryAll("SELECT sha256 FROM blobs GROUP BY sha256 HAVING "
                                             "COUNT(DISTINCT COALESCE(stored_sha256, sha256)) > 1"))) {
    several.insert(r.Text(0));
  }
  std::vector<Row> rows;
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
bool Present(const fs::path& dst, const Row& row) {
  std::error_code ec;
  const auto size = fs::file_size(dst, ec);
  if (ec || static_cast<int64_t>(size) != row.stored_size || fs::is_symlink(dst)) return false;
  return !row.several_forms || hashFile(dst) == row.stored_sha256;
}

}  // namespace

RunOutcome Run(std::stop_token stop, db::Pool& db, blobs::Store& store, const fs::path& target_path) {
  const fs::path target = blobs::CleanPath(target_path);
  if (!target.is_absolute()) return {.result = {}, .err = Error::Msg("backup: target must be an absolute path")};
  if (Status made = MakeFolders(target / "blobs"); !made) return {.result = {}, .err = made.error()};

  RunOutcome out{.result = RunResult{.target = target.string()}, .err = {}};
  RunResult& r = *out.result;
  RunRow row(db, r.target);
  // The row records `err`; the caller gets `returned` when given.
  auto finish = [&](Error err, std::optional<Error> returned = std::nullopt) {
    row.Close(r, err);
    out.err = returned ? std::move(*returned) : std::move(err);
    return out;
  };

  Result<std::vector<blobs::Volume>> volumes = store.ListVolumes();
  if (!volumes) return finish(volumes.error());
  std::map<std::string, fs::path> roots;
  std::vector<std::string> labels;
  for (const blobs::Volume& v : *volumes) {
    roots[v.id] = v.root_path;
    labels.push_back(v.label);
  }

  // The snapshot comes first: a blob committed after it is not in the
  // database copy, so the copy never names a blob the folder lacks.
  Snapshot snapshot(target);
  if (Status taken = snapshot.Take(db); !taken) {
    return finish(taken.error(), Error::Wrapped("backup: database copy: " + taken.error().Message(), taken.error()));
  }
  Result<std::vector<Row>> rows = ReadRows(snapshot.Path());
  if (!rows) return finish(rows.error());
  r.blobs_total = static_cast<int64_t>(rows->size());
  int64_t blob_bytes = 0;
  for (const Row& blob : *rows) blob_bytes += blob.size;

  for (const Row& blob : *rows) {
    if (stop.stop_requested()) return finish(Error::Msg("backup: cancelled"));
    const std::string short_hash = blob.sha256.substr(0, 12);
    if (!ValidHash(blob.sha256)) {
      r.errors.push_back(fmt::format("blob {}: not a content hash", short_hash));
      continue;
    }
    const fs::path dst = BlobPath(target, blob.sha256);
    if (Present(dst, blob)) continue;
    auto root = roots.find(blob.volume_id);
    Status copied = root == roots.end()
                        ? Status(Fail(Error::Msg(fmt::format("volume {} is not listed", blob.volume_id))))
                        : copyVerified(BlobPath(root->second, blob.sha256), dst, blob.stored_sha256);
    if (!copied) {
      r.errors.push_back(fmt::format("blob {}: {}", short_hash, copied.error().Message()));
      continue;
    }
    ++r.blobs_copied;
    r.bytes_copied += blob.size;
  }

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

}  // namespace tallowmere::backup
