// Backups: the database and every stored blob copied into a folder,
// incrementally; a check that re-hashes a sample; and a data folder rebuilt
// from a backup. The master key is never part of one.
//
// The folder: metadata.db (a VACUUM INTO snapshot), manifest.json, and
// blobs/<hash[0:2]>/<hash[2:4]>/<hash> holding each content's stored bytes
// (sealed when encrypted), one stored form per content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "blobs/blobs.h"
#include "db/db.h"
#include "kernel/error.h"

namespace tallowmere::backup {

struct RunResult {
  std::string target{};  // cleaned
  int64_t blobs_total = 0;
  int64_t blobs_copied = 0;
  int64_t bytes_copied = 0;  // plain sizes of the blobs copied
  std::vector<std::string> errors{};  // one per blob that could not be copied
};

// `result` is set on every way out once the run's row exists; `err` whenever
// the run was not fully successful.
struct RunOutcome {
  std::optional<RunResult> result{};
  std::optional<Error> err{};
};

RunOutcome Run(std::stop_token stop, db::Pool& db, blobs::Store& store, const std::filesystem::path& target);

struct Verification {
  int64_t checked = 0;
  std::vector<std::string> bad{};  // content hashes whose file is missing or wrong
};

// Re-hashes `sample` blobs picked at random; a negative sample checks all.
Result<Verification> Verify(std::stop_token stop, const std::filesystem::path& folder, int64_t sample);

// Rebuilds `data_dir` from the backup, with `volume_dir` as its one volume;
// gives the number of blobs copied. Refuses an existing database without
// `force`, and always while another process has it open.
Result<int64_t> Restore(std::stop_token stop, const std::filesystem::path& folder,
                        const std::filesystem::path& data_dir, const std::filesystem::path& volume_dir, bool force);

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
