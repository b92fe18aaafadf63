// The process's configuration: built-in defaults, then an optional TOML
// file, then a few TALLOWMERE_ environment variables, validated as a whole.
// Loaded once at start and copied to every service that needs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "branding/branding.h"
#include "kernel/error.h"

namespace tallowmere::config {

// A span of time, written in TOML as a text with units ("12h", "1h30m").
struct Duration {
  std::chrono::nanoseconds span{0};

  // A TOML integer or a number without a unit is refused.
  Status UnmarshalText(std::string_view text);
  // Hours, minutes and seconds: "12h0m0s", "15m0s".
  std::string String() const;

  friend auto operator<=>(const Duration&, const Duration&) = default;
};

struct Security {
  // All zero: the built-in password-hash parameters apply.
  struct Argon2 {
    uint32_t memory_kib = 0;
    uint32_t time = 0;
    uint8_t threads = 0;
  };
  struct Passkeys {
    std::string rp_id;
    std::vector<std::string> origins;
  };

  Duration session_ttl;
  int64_t login_max_failures = 0;
  Duration lockout_duration;
  // Absent: decided per request; true or false forces the Secure attribute.
  std::optional<bool> secure_cookies;
  std::vector<std::string> trusted_proxies;  // CIDR prefixes
  Argon2 argon2;
  int64_t login_rate_per_minute = 0;
  Passkeys passkeys;
  std::string clamav;  // daemon address; empty: no scanning
  int64_t scan_max_bytes = 0;
  int64_t link_access_retention_days = 0;  // a share link's access history is kept this long
};

struct StorageConfig {
  int64_t max_simple_upload_bytes = 0;
  int64_t max_upload_bytes = 0;     // 0 or less: no limit
  int64_t default_quota_bytes = 0;  // 0: no limit
  int64_t trash_retention_days = 0;
  std::string backup_target;
  int64_t backup_interval_hours = 0;
  int64_t backup_rehash_days = 0;  // every backup copy re-hashed within this many days; 0: never
  int64_t versions_keep = 0;
  int64_t versions_days = 0;  // 0: no removal by age
};

struct MediaConfig {
  std::string ffmpeg_path;  // empty paths: look the tools up
  std::string ffprobe_path;
  int64_t workers = 0;  // slots of thumbnails, posters and previews
  int64_t streams = 0;  // remuxed or converted streams at once
  std::string soffice_path;
};

struct NetworkConfig {
  std::string ip_echo_url;
  // Bytes per second an upload body or a response must keep while it waits
  // for its client, over 30 s windows; below it the request is cut.
  int64_t min_transfer_rate = 0;
  // Open connections per client address (behind a trusted proxy, the
  // forwarded one), and per trusted proxy; beyond them a connection is
  // answered 503.
  int64_t max_connections_per_address = 0;
  int64_t max_connections_per_proxy = 0;
};

struct UpdatesConfig {
  std::string manifest_url;
  std::string public_key;  // empty: the built-in verification key
  std::string channel;
  int64_t check_interval_hours = 0;
};

struct AppsConfig {
  std::string directory_url;
};

struct Log {
  std::string level;
  std::string format;
};

// Who passkeys are registered for, and whether they can be offered at all.
struct RelyingParty {
  std::string id;
  std::vector<std::string> origins;
  bool offered = false;
};

struct Config {
  std::string data_dir;
  std::string listen;
  std::string public_url;
  branding::Branding branding;
  Security security;
  StorageConfig storage;
  MediaConfig media;
  NetworkConfig network;
  UpdatesConfig updates;
  AppsConfig apps;
  Log log;

  // Every violated rule, one message per line in a fixed order.
  Status Validate() const;
  RelyingParty PasskeyRelyingParty() const;
  std::string DatabasePath() const;
  // "auto", "always" or "never".
  std::string_view CookiePolicy() const;

  // The day and hour counts as spans; Validate refuses counts whose span
  // does not fit, so on a validated record these never saturate.
  std::chrono::nanoseconds VersionsRetention() const;
  std::chrono::nanoseconds BackupInterval() const;
  std::chrono::nanoseconds UpdateCheckInterval() const;
};

Config Default();

// Loads from `path` (empty: no file) over the defaults, applies the
// environment and validates.
Result<Config> Load(std::string_view path);

// $ProgramData/tallowmere when ProgramData is set, else /var/lib/tallowmere.
std::string DefaultDataDir();

}  // namespace tallowmere::config
