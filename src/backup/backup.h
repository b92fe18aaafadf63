// Backups: the database and every stored blob copied into a folder,
// incrementally; a check that re-hashes a sample; and a data folder rebuilt
// from a backup. The master key is never part of one.
//
// The folder: metadata.db (a VACUUM INTO snapshot), manifest.json, and
// blobs/<hash[0:2]>/<hash[2:4]>/<hash> holding each content's stored bytes
// (sealed when encrypted), one stored form per content; and a marker that
// ties the folder to the server that chose it.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "blobs/blobs.h"
#include "db/db.h"
#include "kernel/error.h"

namespace tallowmere::backup {

inline const ErrorKind ErrOverlap{"backup: the destination overlaps the data it protects"};
inline const ErrorKind ErrDriveNotConnected{"backup drive not connected"};
inline const ErrorKind ErrBusy{"backup: another backup is writing to the destination"};

inline constexpr std::string_view kMarkerName = ".tallowmere-backup";
// Set in a restored database: JSON list of the content hashes the restore
// could not bring back.
inline constexpr std::string_view kUnrestoredKey = "backup.unrestored";
// Every copy is re-hashed within this many days unless configured otherwise.
inline constexpr int64_t kDefaultRehashDays = 30;

// Where a destination meets the data it would protect.
struct Overlap {
  enum class Relation { kSame, kInside, kContains };
  Relation relation = Relation::kSame;
  bool volume = false;  // else the data folder
  std::string what{};   // "the data folder /srv/data", "storage volume \"main\" (/mnt/a)"
};
// The first of the data folder and the volumes that `destination` is, lies
// inside or contains, links resolved.
std::optional<Overlap> FindOverlap(const std::filesystem::path& destination, const std::filesystem::path& data_dir,
                                   const std::vector<blobs::Volume>& volumes);
// ErrOverlap naming the conflict, for a destination of `store`'s data.
Status CheckDestination(blobs::Store& store, const std::filesystem::path& destination);

// Marks `target` (made when missing) as this server's backup folder and
// remembers the drive it lies on: choosing a destination, or moving to a
// new drive.
Status Choose(db::Pool& db, const std::filesystem::path& target);
// Whether `target` is the destination last chosen.
bool Chosen(db::Pool& db, const std::filesystem::path& target);
// ErrDriveNotConnected, with the reason, unless the chosen `target` holds
// this server's marker on the drive remembered for it.
Status CheckDrive(db::Pool& db, const std::filesystem::path& target);

// What a run is doing, for a page that shows it while it goes on.
struct ProgressView {
  bool running = false;
  std::string target{};
  std::string started_at{};
  std::string phase{};  // "database", "copying", "checking", "finishing"
  int64_t blobs_done = 0;
  int64_t blobs_total = 0;
  int64_t bytes_done = 0;
  int64_t bytes_total = 0;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const ProgressView& view);

// Who starts a run with a progress finishes it, on every way out.
class Progress {
 public:
  void Start(const std::string& target);
  void Phase(std::string_view phase);
  void Totals(int64_t blobs, int64_t bytes);
  void Advance(int64_t bytes);
  void Finish();
  ProgressView View() const;

 private:
  mutable std::mutex mu_;
  ProgressView view_;
};

struct RunOptions {
  // The destination is being chosen now (a new drive): mark it.
  bool choose = false;
  // Each run re-hashes a slice of the copies so that all are covered in
  // this many days of runs every interval_hours; 0 or less: none.
  int64_t rehash_days = kDefaultRehashDays;
  int64_t interval_hours = 24;
  Progress* progress = nullptr;
};

struct RunResult {
  std::string target{};  // cleaned
  int64_t blobs_total = 0;
  int64_t blobs_copied = 0;
  int64_t bytes_copied = 0;  // plain sizes of the blobs copied
  int64_t rehashed = 0;      // copies already present whose bytes were re-hashed
  int64_t repaired = 0;      // of those, damaged ones copied again from the live store
  std::vector<std::string> errors{};  // one per blob that could not be copied or repaired
};

// `result` is set on every way out once the run began to write; `err`
// whenever the run was not fully successful.
struct RunOutcome {
  std::optional<RunResult> result{};
  std::optional<Error> err{};
};

RunOutcome Run(std::stop_token stop, db::Pool& db, blobs::Store& store, const std::filesystem::path& target,
               const RunOptions& options = {});

// What the re-hashing of copies found for a destination, as health shows it.
struct CopyChecks {
  std::string covered_at{};             // when every copy was last re-hashed in full; empty: not yet
  std::vector<std::string> unrepaired{};  // content hashes of damaged copies the live store could not mend
};
CopyChecks ReadCopyChecks(db::Pool& db, const std::filesystem::path& target);

// Closes the rows of runs that a stopped process left open; for start-up.
int CloseInterrupted(db::Pool& db);

struct Verification {
  int64_t checked = 0;
  std::vector<std::string> bad{};  // content hashes whose file is missing or wrong
};

// Re-hashes `sample` blobs picked at random; a negative sample checks all.
Result<Verification> Verify(std::stop_token stop, const std::filesystem::path& folder, int64_t sample);

// A blob the restore could not bring back, with a file that holds it.
struct Unrestored {
  std::string sha256{};
  std::string name{};  // empty when no file names it
  std::string error{};
};

struct Restored {
  int64_t copied = 0;
  std::vector<Unrestored> missing{};
};

// Rebuilds `data_dir` from the backup, with `volume_dir` as its one volume,
// copying every blob it can. Refuses an existing database without `force`,
// always while another process has it open, and folders that overlap the
// backup.
Result<Restored> Restore(std::stop_token stop, const std::filesystem::path& folder,
                         const std::filesystem::path& data_dir, const std::filesystem::path& volume_dir, bool force);

// The blobs a restore could not bring back whose files are still missing,
// named by a file that holds each.
std::vector<Unrestored> StillUnrestored(db::Pool& db);

// Copies through a unique ".part" file that becomes `dst` only once its
// bytes hashed to `expected_sha256` and reached the disk.
Status copyVerified(const std::filesystem::path& src, const std::filesystem::path& dst,
                    std::string_view expected_sha256);
// Copies and forces to disk under a ".part" name, then renames into place.
Status copyPlain(const std::filesystem::path& src, const std::filesystem::path& dst);
// The file's SHA-256 in lower-case hex; empty when it cannot be read.
std::string hashFile(const std::filesystem::path& path);

// Another process (a running server) has the data folder's database open.
// Only for a process that has not opened that database itself: closing the
// probe would drop this process's own SQLite locks on it.
bool DatabaseInUse(const std::filesystem::path& data_dir);

}  // namespace tallowmere::backup
