/*
 * Rebuilds a server's data folder and one volume from a backup folder, and checks backups without
 * changing them. Restore refuses unsuitable places and databases before it removes anything, then
 * installs the database copy, folds all volumes into the oldest one and copies the blobs, each
 * checked against its stored hash. The order matters: the blob rows are read from the restored
 * database after the fold. Blobs that fail do not end the restore; their hashes go into a setting,
 * from which StillUnrestored later reports those whose files are still absent. Verify re-hashes a
 * random sample in the backup itself.
 */
#include <boost/json.hpp>
#include <fmt/format.h>

#include "backup/backup.h"
#include "backup/layout.h"
#include "kernel/fs.h"
#include "settings/settings.h"

namespace tallowmere::backup {
namespace {

namespace fs = std::filesystem;

Error Prefixed(std::string_view prefix, const Error& cause) {
  return Error::Wrapped(std::string(prefix) + cause.Message(), cause);
}

// The backup's database, read-only: it must be SQLite with the blob and
// volume tables, and name files only by real content hashes.
Status CheckBackupDatabase(const fs::path& copy) {
  auto fail = [](const Error& e) { return Fail(Prefixed("backup: database: ", e)); };
  Result<std::unique_ptr<db::Pool>> db = db::OpenReadOnly(copy);
  if (!db) return fail(db.error());
  // The count itself is not used; the query fails when the table or its state column is missing.
  if (auto volumes = (*db)->QueryRow("SELECT COUNT(*) FROM volumes WHERE state <> 'removed'"); !volumes) {
    return fail(volumes.error());
  }
  Result<std::vector<db::Row>> hashes = (*db)->QueryAll("SELECT DISTINCT sha256 FROM blobs");
  if (!hashes) return fail(hashes.error());
  for (const db::Row& row : *hashes) {
    // BlobPath cuts the hash into folder names, so a value such as "../../x" must be refused
    // before it can become part of a path.
    if (!ValidHash(row.Text(0))) {
      // The value is arbitrary text here, so it is shortened and printed as a JSON string, which
      // escapes quotes and control characters.
      return Fail(Error::Msg(fmt::format("backup: restore blob {}: not a content hash",
                                         boost::json::serialize(boost::json::value(row.Text(0).substr(0, 12))))));
    }
  }
  return {};
}

// One content held by both the kept volume and a folded one: the row whose
// stored form the backup holds (the lower id) takes the other's references.
Status MergeDuplicate(db::Tx& tx, const std::string& keep, const std::string& drop) {
  TRY(tx.Exec("UPDATE nodes SET blob_id = ? WHERE blob_id = ?", keep, drop));
  TRY(tx.Exec("UPDATE node_versions SET blob_id = ? WHERE blob_id = ?", keep, drop));
  TRY(tx.Exec("UPDATE OR IGNORE media_metadata SET blob_id = ? WHERE blob_id = ?", keep, drop));
  TRY(tx.Exec("UPDATE OR IGNORE quarantined_blobs SET blob_id = ? WHERE blob_id = ?", keep, drop));
  TRY(tx.Exec("UPDATE blobs SET refcount = refcount + (SELECT refcount FROM blobs WHERE id = ?) WHERE id = ?", drop,
              keep));
  TRY(tx.Exec("DELETE FROM blobs WHERE id = ?", drop));
  return {};
}

// Every other volume's blobs join the kept one in one transaction, so that
// a failure leaves the restored rows as they were.
Status FoldVolumes(db::Pool& db, const std::string& kept, const std::vector<std::string>& others) {
  db::Tx tx = TRY(db.BeginWrite());
  for (const std::string& other : others) {
    std::vector<db::Row> pairs = TRY(tx.QueryAll(
        "SELECT k.id, o.id FROM blobs k JOIN blobs o ON o.sha256 = k.sha256 WHERE k.volume_id = ? AND o.volume_id = ?",
        kept, other));
    for (const db::Row& pair : pairs) {
      const std::string a = pair.Text(0);
      const std::string b = pair.Text(1);
      // The comparison must agree with MIN(id) in kKeptRows, because the backup holds the bytes of
      // that row only. The survivor may therefore belong to the other volume; the update after
      // this loop moves it to the kept one.
      if (a < b) {
        TRY(MergeDuplicate(tx, a, b));
      } else {
        TRY(MergeDuplicate(tx, b, a));
      }
    }
    // Runs after the merges, so that the shared contents do not arrive as second rows in the kept
    // volume.
    TRY(tx.Exec("UPDATE blobs SET volume_id = ? WHERE volume_id = ?", kept, other));
    TRY(tx.Exec("UPDATE volumes SET state = 'removed', updated_at = ? WHERE id = ?", db::Now(), other));
  }
  return tx.Commit();
}

// Oldest first, as Restore keeps the front one and folds the rest into it; the error on an empty
// list means that front exists.
Result<std::vector<std::string>> LiveVolumes(db::Pool& db) {
  std::vector<std::string> ids;
  for (const db::Row& row : TRY(db.QueryAll("SELECT id FROM volumes WHERE state <> 'removed' ORDER BY created_at"))) {
    ids.push_back(row.Text(0));
  }
  if (ids.empty()) return Fail(Error::Msg("backup: the backup has no volumes"));
  return ids;
}

// A file that holds the content, for telling a person what is missing.
std::string NameOf(db::Pool& db, const std::string& sha256) {
  // Looks at current files and at older versions, since a content may survive only as a version;
  // the result is empty when neither refers to it.
  Result<db::Row> row = db.QueryRow(
      "SELECT n.name FROM nodes n JOIN blobs b ON b.id = n.blob_id WHERE b.sha256 = ? "
      "UNION ALL SELECT n.name FROM node_versions v JOIN nodes n ON n.id = v.node_id JOIN blobs b ON b.id = v.blob_id "
      "WHERE b.sha256 = ? LIMIT 1",
      sha256, sha256);
  return row ? row->Text(0) : "";
}

// Copies every blob it can, each verified; a blob that fails is noted and
// the next one follows.
Result<Restored> CopyBlobs(std::stop_token stop, db::Pool& db, const fs::path& folder, const fs::path& volume) {
  Restored restored;
  for (const db::Row& row : TRY(db.QueryAll(kKeptRows))) {
    if (stop.stop_requested()) return Fail(Error::Msg("backup: cancelled"));
    const std::string sha256 = row.Text(2);
    const std::string stored = row.Text(4);
    const fs::path dst = BlobPath(volume, sha256);
    // Lets a repeated restore skip what an earlier one finished. A missing or unreadable file
    // hashes to empty text and so is copied. The comparison uses the stored hash, which can differ
    // from the content hash that names the file.
    if (hashFile(dst) == stored) continue;
    if (Status done = copyVerified(BlobPath(folder, sha256), dst, stored); !done) {
      restored.missing.push_back({.sha256 = sha256, .name = NameOf(db, sha256), .error = done.error().Message()});
      continue;
    }
    ++restored.copied;
  }
  return restored;
}

// The restored server names what it lacks until those files are back.
Status RememberMissing(db::Pool& db, const std::vector<Unrestored>& missing) {
  // A complete restore also clears a list that came along inside the database copy.
  if (missing.empty()) return settings::Delete(db, kUnrestoredKey);
  boost::json::array hashes;
  for (const Unrestored& blob : missing) hashes.emplace_back(blob.sha256);
  return settings::SetJSONValue(db, kUnrestoredKey, hashes);
}

// Neither folder of the restored server may share a place with the backup
// it reads.
Status CheckApart(const fs::path& folder, const fs::path& data_dir, const fs::path& volume) {
  const std::pair<std::string_view, const fs::path*> places[] = {{"data folder", &data_dir}, {"volume", &volume}};
  for (const auto& [what, path] : places) {
    // Both directions count: a place within the backup, and a backup within the place.
    if (blobs::Inside(*path, folder) || blobs::Inside(folder, *path)) {
      return Fail(Error(ErrOverlap, fmt::format("backup: the {} {} overlaps the backup {}; restore into a folder "
                                                "apart from it",
                                                what, path->string(), folder.string())));
    }
  }
  return {};
}

}  // namespace

Result<Restored> Restore(std::stop_token stop, const fs::path& folder, const fs::path& data_dir,
                         const fs::path& volume_dir, bool force) {
  TRY(CheckApart(folder, data_dir, volume_dir));
  const fs::path database = data_dir / "metadata.db";
  if (fs::exists(database) && !force) {
    return Fail(Error::Msg("backup: a database already exists in the data directory; pass force to overwrite"));
  }
  // Checked even with force, which only permits replacing a database that nobody has open.
  if (DatabaseInUse(data_dir)) {
    return Fail(Error::Msg("backup: a server is using the data directory; stop it before restoring"));
  }
  // Must come before the removal below, so that an unusable backup does not cost the existing
  // database.
  TRY(CheckBackupDatabase(folder / "metadata.db"));
  TRY(MakeFolders(data_dir));
  // The volume's row names it from wherever the server starts.
  const fs::path volume = blobs::CleanPath(fs::absolute(volume_dir));
  TRY(MakeFolders(volume / "blobs"));
  (void)MakeFolders(volume / "tmp");
  (void)MakeFolders(volume / "thumbs");

  std::error_code ignored;
  // The -wal and -shm files belong to the old database; SQLite could otherwise try to apply the
  // old log to the new file.
  for (std::string_view suffix : {"", "-wal", "-shm"}) fs::remove(database.string() + std::string(suffix), ignored);
  if (Status copied = copyPlain(folder / "metadata.db", database); !copied) {
    return Fail(Prefixed("backup: restore database: ", copied.error()));
  }
  std::unique_ptr<db::Pool> db = TRY(db::Open(database));
  std::vector<std::string> volumes = TRY(LiveVolumes(*db));
  const std::string& kept = volumes.front();
  // The kept volume's old path and health describe the server that was backed up, so both are
  // replaced before its blobs are copied.
  TRY(db->Exec("UPDATE volumes SET root_path = ?, state = 'online', health = 'unknown', updated_at = ? WHERE id = ?",
               volume.string(), db::Now(), kept));
  TRY(FoldVolumes(*db, kept, std::vector<std::string>(volumes.begin() + 1, volumes.end())));
  // The marker holds the kept volume's id, tying the folder to its row.
  TRY(ReplaceFile(volume, blobs::kMarkerName, kept + "\n", 0600));
  Restored restored = TRY(CopyBlobs(stop, *db, folder, volume));
  TRY(RememberMissing(*db, restored.missing));
  return restored;
}

// Any failure to read the list or the rows gives an empty result. A hash that no blob row holds
// any more drops out through the query.
std::vector<Unrestored> StillUnrestored(db::Pool& db) {
  Result<std::string> listed = settings::Get(db, kUnrestoredKey);
  if (!listed) return {};
  Result<std::vector<db::Row>> rows = db.QueryAll(
      "SELECT b.sha256, v.root_path FROM blobs b JOIN volumes v ON v.id = b.volume_id "
      "WHERE b.sha256 IN (SELECT value FROM json_each(?)) ORDER BY b.sha256",
      *listed);
  if (!rows) return {};
  std::vector<Unrestored> missing;
  for (const db::Row& row : *rows) {
    const std::string sha256 = row.Text(0);
    std::error_code ec;
    // Only the file's existence is tested, not its content, so this costs no hashing.
    if (!ValidHash(sha256) || fs::exists(BlobPath(row.Text(1), sha256), ec)) continue;
    // The rows are sorted by hash, so the same content on several volumes comes in a row and
    // comparing with the last entry is enough.
    if (!missing.empty() && missing.back().sha256 == sha256) continue;
    missing.push_back({.sha256 = sha256, .name = NameOf(db, sha256), .error = ""});
  }
  return missing;
}

// The manifest only has to be a JSON object; its counts are not compared. A sample of 0 checks no
// blobs, and a negative one checks all, as SQLite reads a negative LIMIT as none.
Result<Verification> Verify(std::stop_token stop, const fs::path& folder, int64_t sample) {
  Result<std::optional<std::string>> manifest = ReadFileIfExists(folder / "manifest.json");
  if (!manifest) return Fail(Prefixed("backup: manifest: ", manifest.error()));
  if (!*manifest) {
    return Fail(Error::Msg(fmt::format("backup: manifest: open {}: No such file or directory",
                                       (folder / "manifest.json").string())));
  }
  boost::system::error_code ec;
  boost::json::value decoded = boost::json::parse(**manifest, ec);
  if (ec || !decoded.is_object()) {
    return Fail(Error::Msg("backup: manifest: not a JSON object" + (ec ? ": " + ec.message() : std::string())));
  }
  // Read-only: a check must not turn the copy into a live WAL database.
  Result<std::unique_ptr<db::Pool>> db = db::OpenReadOnly(folder / "metadata.db");
  if (!db) return Fail(Prefixed("backup: database: ", db.error()));
  Verification result;
  db::Rows rows = TRY((*db)->Query(std::string(kKeptRows) + " ORDER BY RANDOM() LIMIT ?", sample));
  for (;;) {
    if (stop.stop_requested()) return Fail(Error::Msg("backup: cancelled"));
    std::optional<db::Row> row = TRY(rows.Next());
    if (!row) break;
    ++result.checked;
    const std::string sha256 = row->Text(2);
    // An invalid hash is reported as bad without touching a path, and a missing file hashes to
    // empty text, so it is listed as well.
    if (!ValidHash(sha256) || hashFile(BlobPath(folder, sha256)) != row->Text(4)) result.bad.push_back(sha256);
  }
  return result;
}

}  // namespace tallowmere::backup
