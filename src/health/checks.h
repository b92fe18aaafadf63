// The checks of a health run one by one, and the machine's description,
// for Run and for the tests that give them their inputs.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "health/health.h"

namespace tallowmere::health {

using DiskStatFn = std::function<Result<blobs::DiskUsage>(const std::filesystem::path&)>;

// The last good backup and the latest finished one, as read from
// backup_runs, with the state of the chosen drive and of its copies.
struct BackupRuns {
  std::optional<std::string> last_good_finished_at{};
  std::optional<std::string> latest_result{};
  std::string latest_detail{};
  std::string drive_error{};  // set while the chosen drive is not there
  std::string covered_at{};   // when every copy was last re-hashed in full
  std::vector<std::string> unrepaired{};
};

Check checkPlatform(const System& system);
Check checkMemory(const System& system);
Check checkTemperature(const System& system);
Check checkClock(db::Instant now, bool fast);
Check checkDataDir(const std::string& data_dir, const DiskStatFn& disk_stat);
Check checkDatabase(db::Pool* db);
Check checkMasterKey(const std::string& data_dir);
Check checkOwner(db::Pool* db);
Check checkRecoveryKit(db::Pool* db);
Check checkOwnerMFA(db::Pool* db);
// `db` set: also the files a restore could not bring back.
Check checkStorage(blobs::Store* store, db::Pool* db = nullptr);
Check checkSMART(bool fast, bool has_store);
// `effective` set: the network settings in force rather than the configuration's.
Check checkTLS(std::string_view public_url, std::string_view listen, const netcfg::Effective* effective);
Check checkBackup(const std::string& destination, db::Pool* db, int64_t interval_hours, db::Instant now);
BackupRuns readBackupRuns(db::Pool& db, const std::string& destination);
Check checkBackupRuns(const std::string& destination, const BackupRuns& runs, int64_t interval_hours,
                      db::Instant now);
Check checkMail(const std::function<bool(std::stop_token)>& configured,
                const std::function<std::optional<MailFailure>(std::stop_token)>& last_failure, std::stop_token stop);
Check checkMediaTools(const std::string& ffmpeg_path);
Check checkUpdates(const std::string& version, const config::UpdatesConfig& updates);

// The build target, the host name, the usable processors and the run-time
// version, then what the platform reading adds.
System describeSystem();
// Memory, uptime, model and the hottest thermal zone, read below `root`
// ("/" on a live machine); what cannot be read stays zero or empty.
void fillPlatform(System& system, const std::filesystem::path& root);
// The uname machine word as the report names processor families.
std::string archOf(std::string_view machine);

}  // namespace tallowmere::health
