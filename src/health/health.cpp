/*
 * Runs the checks one after another against what the Checker holds and folds their statuses into a
 * single worst one. A run first describes the machine and hands that description to the checks
 * that judge it. Unless limited to the system, it goes on to the server's own state, where a null
 * pointer or an unset mail hook is passed to the check as it is. The JSON conversions at the end
 * serialise the finished report, and the two formatters word sizes and durations.
 */
#include "health/health.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "health/checks.h"

namespace tallowmere::health {

int rank(std::string_view status) {
  if (status == kSkip) return 1;
  if (status == kWarn) return 2;
  if (status == kFail) return 3;
  return 0;
}

// The unit is chosen from the exact byte count before rounding, so 1073741823, one byte short of
// the GB branch, prints as "1024 MB".
std::string gib(int64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes >= int64_t{1} << 40) return fmt::format("{:.1f} TB", b / static_cast<double>(int64_t{1} << 40));
  if (bytes >= int64_t{1} << 30) return fmt::format("{:.1f} GB", b / static_cast<double>(int64_t{1} << 30));
  if (bytes < int64_t{1} << 20) return fmt::format("{} bytes", bytes);
  return fmt::format("{:.0f} MB", b / static_cast<double>(int64_t{1} << 20));
}

// Units are cut off, not rounded: 47 h 59 min gives "47 hour(s)" and 71 h gives "2 day(s)". A
// negative span, as from a timestamp in the future, reads "under a minute".
std::string humanDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < minutes(1)) return "under a minute";
  if (d < hours(1)) return fmt::format("{} minute(s)", duration_cast<minutes>(d).count());
  const int64_t h = duration_cast<hours>(d).count();
  if (h < 48) return fmt::format("{} hour(s)", h);
  return fmt::format("{} day(s)", h / 24);
}

Report Checker::Run(std::stop_token stop, bool system_only, bool fast) const {
  auto clock = now ? now : [] { return db::Instant(std::chrono::system_clock::now()); };
  Report report{.status = std::string(kOK),
                .checked_at = {},
                .version = version,
                .system = describeSystem(),
                .checks = {}};
  report.checked_at = db::FormatTime(clock());
  std::vector<Check>& c = report.checks;
  c.push_back(checkPlatform(report.system));
  c.push_back(checkMemory(report.system));
  c.push_back(checkTemperature(report.system));
  c.push_back(checkClock(clock(), fast));
  c.push_back(checkDataDir(cfg.data_dir, disk_stat ? disk_stat : blobs::DiskStat));
  if (!system_only) {
    c.push_back(checkDatabase(db));
    c.push_back(checkMasterKey(cfg.data_dir));
    c.push_back(checkOwner(db));
    c.push_back(checkRecoveryKit(db));
    c.push_back(checkOwnerMFA(db));
    c.push_back(checkStorage(store, db));
    c.push_back(checkSMART(fast, store != nullptr));
    // Held in a local so that the pointer given to checkTLS stays valid during the call; without a
    // network hook the pointer is null and the configuration's addresses count.
    const std::optional<netcfg::Effective> effective = network ? std::optional(network()) : std::nullopt;
    c.push_back(checkTLS(cfg.public_url, cfg.listen, effective ? &*effective : nullptr));
    const std::string destination = BackupDestination(stop);
    // The age of a backup is measured on the system clock, like its rows.
    c.push_back(checkBackup(destination, db, cfg.storage.backup_interval_hours,
                            db::Instant(std::chrono::system_clock::now())));
    c.push_back(checkMail(mail_configured, mail_failure, stop));
    c.push_back(checkMediaTools(ffmpeg_path));
    c.push_back(checkUpdates(version, cfg.updates));
  }
  // The status starts at "ok" and takes the highest rank met, so a single skipped check among good
  // ones already makes the whole report "skip".
  for (const Check& check : c) {
    if (rank(check.status) > rank(report.status)) report.status = check.status;
  }
  return report;
}

// An empty answer from the hook counts as no answer. The result is still empty when the
// configuration names no target either.
std::string Checker::BackupDestination(std::stop_token stop) const {
  std::string destination = backup_target ? backup_target(stop) : "";
  return destination.empty() ? cfg.storage.backup_target : destination;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Check& check) {
  boost::json::object o{{"id", check.id}, {"name", check.name}, {"status", check.status}, {"detail", check.detail}};
  if (!check.hint.empty()) o["hint"] = check.hint;
  out = std::move(o);
}

// Unknown memory is written as 0, while a zero temperature, an empty model and an empty uptime are
// left out.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const System& s) {
  boost::json::object o{{"os", s.os}, {"arch", s.arch}};
  if (!s.model.empty()) o["model"] = s.model;
  o["hostname"] = s.hostname;
  o["cpus"] = s.cpus;
  o["memory_total_bytes"] = s.memory_total;
  o["memory_available_bytes"] = s.memory_available;
  if (s.temperature_c != 0) o["temperature_c"] = s.temperature_c;
  if (!s.uptime.empty()) o["uptime"] = s.uptime;
  o["runtime_version"] = s.runtime_version;
  out = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Report& r) {
  out = boost::json::object{{"status", r.status},
                            {"checked_at", r.checked_at},
                            {"version", r.version},
                            {"system", boost::json::value_from(r.system)},
                            {"checks", boost::json::value_from(r.checks)}};
}

}  // namespace tallowmere::health
