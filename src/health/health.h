// The health report: named checks of the machine and of the server's own
// state, each "ok", "warn", "fail" or "skip" with a plain-language detail
// and, where the reader can act, a hint.
//
//   health::Checker checker{.cfg = cfg, .db = &pool, .store = &store, .version = "0.13.1"};
//   health::Report report = checker.Run(stop, /*system_only=*/false, /*fast=*/true);
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "blobs/blobs.h"
#include "config/config.h"
#include "db/db.h"
#include "netcfg/netcfg.h"

namespace tallowmere::health {

inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kSkip = "skip";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kFail = "fail";

// "ok" 0, "skip" 1, "warn" 2, "fail" 3; anything else 0.
int rank(std::string_view status);

struct Check {
  std::string id{};
  std::string name{};
  std::string status{};
  std::string detail{};
  std::string hint{};  // left out of the JSON when empty
};

struct System {
  std::string os{};
  std::string arch{};  // "amd64", "arm64", "386", "arm" or the machine's own word
  std::string model{};
  std::string hostname{};
  int cpus = 0;
  int64_t memory_total = 0;      // 0: unknown
  int64_t memory_available = 0;  // 0: unknown
  double temperature_c = 0;      // 0: no sensor
  std::string uptime{};
  std::string runtime_version{};
};

struct Report {
  std::string status{};
  std::string checked_at{};
  std::string version{};
  System system{};
  std::vector<Check> checks{};
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Check& check);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const System& system);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Report& report);

// The last mail delivery that failed, while no later one succeeded.
struct MailFailure {
  std::string at{};  // timestamp text
  std::string reason{};
};

// Filled in by each caller; any field may be empty, and the checks that
// need it then skip or fall back. Not changed once a run has started.
struct Checker {
  config::Config cfg{};
  db::Pool* db = nullptr;
  blobs::Store* store = nullptr;
  std::string ffmpeg_path{};
  std::string version{};
  std::function<std::string(std::stop_token)> backup_target{};
  std::function<bool(std::stop_token)> mail_configured{};
  std::function<std::optional<MailFailure>(std::stop_token)> mail_failure{};
  // The network settings in force, when a network manager serves them: the
  // configuration's listen and public_url may no longer be what is served.
  std::function<netcfg::Effective()> network{};
  std::function<db::Instant()> now{};
  // The data folder's drive figures; default: blobs::DiskStat.
  std::function<Result<blobs::DiskUsage>(const std::filesystem::path&)> disk_stat{};

  // Never fails: every failure is the status of a check. system_only: the
  // five system checks only; fast: the clock reads "ok" rather than "skip"
  // and the drives are not examined.
  Report Run(std::stop_token stop, bool system_only, bool fast) const;
  // The backup_target hook's answer, else storage.backup_target.
  std::string BackupDestination(std::stop_token stop) const;
};

// "%.1f TB", "%.1f GB", "%.0f MB" or "%d bytes", in powers of 1,024.
std::string gib(int64_t bytes);
// "under a minute", "%d minute(s)", "%d hour(s)" below 48 hours, else "%d day(s)".
std::string humanDuration(std::chrono::nanoseconds d);

}  // namespace tallowmere::health
