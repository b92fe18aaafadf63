/*
 * Checks a complete Config against its rules and converts its day and hour counts to time spans.
 * Validate passes one Violations collector through the check functions, which add messages and
 * carry on, so a single call can report several problems. The order of the calls is the order of
 * the messages, and CheckServer has to come first because CheckSecurity needs the listen address
 * it splits. The span getters share the MaxCount bound with the checks, so a validated count
 * converts exactly and a larger one is capped.
 */
#include <fmt/format.h>

#include <filesystem>

#include "config/config.h"
#include "kernel/netaddr.h"
#include "kernel/text.h"
#include "outbound/outbound.h"

namespace tallowmere::config {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr nanoseconds kDay = 24h;
constexpr nanoseconds kHour = 1h;

// The longest counts whose span still fits in nanoseconds.
constexpr int64_t MaxCount(nanoseconds unit) { return nanoseconds::max().count() / unit.count(); }

// Compares before multiplying, because signed overflow is undefined. In days the bound is 106751:
// that count converts exactly, while 106752 gives the maximum span. Negative counts are not capped
// here; validation refuses them.
nanoseconds SaturatedSpan(int64_t count, nanoseconds unit) {
  if (count > MaxCount(unit)) return nanoseconds::max();
  return count * unit;
}

bool HasAnyPrefix(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// Both bounds are allowed values: with 3 and 100, the counts 3 and 100 pass, 2 and 101 do not.
bool Outside(int64_t value, int64_t low, int64_t high) { return value < low || value > high; }

bool IsAbsolute(const std::string& path) { return std::filesystem::path(path).is_absolute(); }

// Collects the violations in the order they are checked.
class Violations {
 public:
  void Add(std::string message) { errors_.push_back(Error::Msg(std::move(message))); }
  void AddIf(bool violated, std::string_view message) {
    if (violated) Add(std::string(message));
  }
  // The span rules' second check: a count too large for a span of time.
  void AddIfSpanOverflows(int64_t count, nanoseconds unit, std::string_view key) {
    // Catches only the upper end, so callers pair it with a rule for the lower one. A
    // versions_days of 200000 gives "storage.versions_days must be at most 106751".
    if (count > MaxCount(unit)) Add(fmt::format("{} must be at most {}", key, MaxCount(unit)));
  }
  // Callable only on an rvalue, since it moves the errors out and leaves the collector spent. With
  // nothing collected it returns success.
  Status Finish() && {
    if (errors_.empty()) return {};
    return Fail(Error::Join(std::move(errors_)));
  }

 private:
  std::vector<Error> errors_;
};

// Returns the split listen address for the cookie rule.
Result<HostPort> CheckServer(const Config& c, Violations& v) {
  // An empty path is not absolute either, so the else keeps it from being reported twice.
  if (c.data_dir.empty()) {
    v.Add("data_dir must be set");
  } else if (!IsAbsolute(c.data_dir)) {
    v.Add("data_dir must be an absolute path");
  }
  Result<HostPort> listen = SplitHostPort(c.listen);
  // A failed split is recorded here and still returned, so later checks can see that there is no
  // host to examine.
  if (!listen) v.Add("listen must be host:port: " + listen.error().Message());
  v.AddIf(!c.public_url.empty() && !c.public_url.starts_with("https://"), "public_url must start with https://");
  return listen;
}

void CheckSecurity(const Security& s, const Result<HostPort>& listen, Violations& v) {
  // Both ends are included: exactly 5m and exactly 720h pass.
  v.AddIf(s.session_ttl.span < 5min || s.session_ttl.span > 720h, "security.session_ttl must be between 5m and 720h");
  v.AddIf(Outside(s.login_max_failures, 3, 100), "security.login_max_failures must be between 3 and 100");
  v.AddIf(s.lockout_duration.span < 1min, "security.lockout_duration must be at least 1m");
  v.AddIf(s.login_rate_per_minute < 1, "security.login_rate_per_minute must be at least 1");
  v.AddIf(Outside(s.link_access_retention_days, 1, 3650),
          "security.link_access_retention_days must be between 1 and 3650");
  // Testing listen first protects the access to its host and avoids a second message about an
  // address already reported. An unset secure_cookies does not compare equal to false, so only an
  // explicit false can violate the rule.
  v.AddIf(listen && s.secure_cookies == false && !IsLoopback(listen->host),
          "security.secure_cookies may only be false when listen is a loopback address");
  for (const std::string& proxy : s.trusted_proxies) {
    if (!ParsePrefix(proxy)) v.Add(fmt::format("security.trusted_proxies: {} is not a CIDR", Quote(proxy)));
  }
  // The two emptiness tests differ exactly when one setting is given without the other; both set
  // or both empty passes.
  v.AddIf(s.passkeys.rp_id.empty() != s.passkeys.origins.empty(),
          "security.passkeys: rp_id and origins must be set together");
  for (const std::string& origin : s.passkeys.origins) {
    if (!HasAnyPrefix(origin, {"https://", "http://localhost", "http://127.0.0.1"})) {
      v.Add(fmt::format("security.passkeys.origins: {} must be https (or a loopback http origin)", Quote(origin)));
    }
  }
}

void CheckStorage(const StorageConfig& s, Violations& v) {
  // The constant is widened to 64 bits before shifting because the upper limit, 2^40, does not fit
  // in a 32-bit int.
  v.AddIf(s.max_simple_upload_bytes < (int64_t{1} << 20), "storage.max_simple_upload_bytes must be at least 1 MiB");
  // The store reads one byte past the limit, so it must stay a real number.
  v.AddIf(s.max_simple_upload_bytes > (int64_t{1} << 40), "storage.max_simple_upload_bytes must be at most 1 TiB");
  v.AddIf(s.default_quota_bytes < 0, "storage.default_quota_bytes must not be negative");
  v.AddIf(s.max_upload_bytes < 0, "storage.max_upload_bytes must not be negative");
  v.AddIf(Outside(s.trash_retention_days, 1, 3650), "storage.trash_retention_days must be between 1 and 3650");
  v.AddIf(!s.backup_target.empty() && !IsAbsolute(s.backup_target), "storage.backup_target must be an absolute path");
  // One message covers both settings, so breaking both still adds a single entry.
  v.AddIf(Outside(s.versions_keep, 0, 1000) || s.versions_days < 0,
          "storage.versions_keep must be 0 to 1000 and versions_days not negative");
  v.AddIfSpanOverflows(s.versions_days, kDay, "storage.versions_days");
  v.AddIf(s.backup_interval_hours < 1, "storage.backup_interval_hours must be at least 1");
  v.AddIf(s.backup_rehash_days < 0, "storage.backup_rehash_days must be 0 or more");
  v.AddIfSpanOverflows(s.backup_interval_hours, kHour, "storage.backup_interval_hours");
}

void CheckOutsideServices(const Config& c, Violations& v) {
  v.AddIf(c.updates.check_interval_hours < 1, "updates.check_interval_hours must be at least 1");
  v.AddIfSpanOverflows(c.updates.check_interval_hours, kHour, "updates.check_interval_hours");
  // An empty URL passes; only a non-empty one has to satisfy HttpsOrLoopback.
  const auto not_https = [](const std::string& url) { return !url.empty() && !outbound::HttpsOrLoopback(url); };
  v.AddIf(not_https(c.updates.manifest_url), "updates.manifest_url must be https");
  v.AddIf(not_https(c.network.ip_echo_url), "network.ip_echo_url must be https");
  v.AddIf(Outside(c.network.min_transfer_rate, 1, 1 << 30),
          "network.min_transfer_rate must be between 1 and 1073741824");
  v.AddIf(Outside(c.network.max_connections_per_address, 1, 8192),
          "network.max_connections_per_address must be between 1 and 8192");
  v.AddIf(Outside(c.network.max_connections_per_proxy, 1, 8192),
          "network.max_connections_per_proxy must be between 1 and 8192");
  v.AddIf(Outside(c.media.workers, 1, 32), "media.workers must be between 1 and 32");
  v.AddIf(Outside(c.media.streams, 1, 64), "media.streams must be between 1 and 64");
}

void CheckLog(const Log& log, Violations& v) {
  const std::string_view level = log.level;
  // The comparison is exact, so "INFO" is refused, and the message quotes the text as given.
  if (level != "debug" && level != "info" && level != "warn" && level != "error") {
    v.Add(fmt::format("log.level {} is not one of debug, info, warn, error", Quote(level)));
  }
  if (log.format != "json" && log.format != "text") {
    v.Add(fmt::format("log.format {} is not json or text", Quote(log.format)));
  }
}

}  // namespace

Status Config::Validate() const {
  Violations v;
  const Result<HostPort> listen = CheckServer(*this, v);
  CheckSecurity(security, listen, v);
  CheckStorage(storage, v);
  CheckOutsideServices(*this, v);
  CheckLog(log, v);
  // The move is required by Finish's rvalue qualifier; v must not be used after it.
  return std::move(v).Finish();
}

// These getters do not validate, so the cap also covers a Config that never went through Validate.
nanoseconds Config::VersionsRetention() const { return SaturatedSpan(storage.versions_days, kDay); }
nanoseconds Config::BackupInterval() const { return SaturatedSpan(storage.backup_interval_hours, kHour); }
nanoseconds Config::UpdateCheckInterval() const { return SaturatedSpan(updates.check_interval_hours, kHour); }

}  // namespace tallowmere::config
