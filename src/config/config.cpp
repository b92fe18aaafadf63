/*
 * Supplies the built-in defaults and the values derived from a configuration record. Load starts
 * from Default, so a value set there holds unless the file or the environment replaces it. The
 * derived getters work from the current fields on each call and store nothing, so they follow
 * later changes to the record.
 */
#include "config/config.h"

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <filesystem>

#include "kernel/duration.h"
#include "kernel/netaddr.h"

namespace tallowmere::config {

using namespace std::chrono_literals;

Status Duration::UnmarshalText(std::string_view text) {
  // A parse error returns before the assignment, so span keeps its old value.
  span = TRY(ParseDuration(text));
  return {};
}

std::string Duration::String() const { return FormatDuration(span); }

std::string DefaultDataDir() {
  const char* program_data = std::getenv("ProgramData");
  // An empty ProgramData counts as unset; joined as it is, it would give the relative path
  // "tallowmere", which Validate refuses.
  if (program_data != nullptr && *program_data != '\0') {
    return (std::filesystem::path(program_data) / "tallowmere").string();
  }
  return "/var/lib/tallowmere";
}

Config Default() {
  Config c;
  c.data_dir = DefaultDataDir();
  c.listen = "127.0.0.1:8080";
  c.branding = branding::Default();

  c.security.session_ttl = Duration{12h};
  c.security.login_max_failures = 10;
  c.security.lockout_duration = Duration{15min};
  c.security.login_rate_per_minute = 20;
  c.security.link_access_retention_days = 90;

  // This is 2 GiB, 2147483648 bytes. The int64_t operand matters, as the result does not fit a
  // 32-bit int.
  c.storage.max_simple_upload_bytes = int64_t{2} << 30;
  c.storage.trash_retention_days = 30;
  c.storage.backup_interval_hours = 24;
  c.storage.backup_rehash_days = 30;
  c.storage.versions_keep = 10;
  c.storage.versions_days = 90;

  c.media.workers = 2;
  c.media.streams = 4;
  c.network.ip_echo_url = "https://ip-echo.fernholt.app/";
  c.network.min_transfer_rate = 512;
  c.network.max_connections_per_address = 256;
  c.network.max_connections_per_proxy = 4096;
  c.updates.manifest_url = "https://releases.fernholt.app/releases/manifest.json";
  c.updates.channel = "stable";
  c.updates.check_interval_hours = 24;
  c.apps.directory_url = "https://fernholt.app/";
  c.log.level = "info";
  c.log.format = "json";
  return c;
}

std::string Config::DatabasePath() const { return (std::filesystem::path(data_dir) / "metadata.db").string(); }

std::string_view Config::CookiePolicy() const {
  // Tests whether a value is present, not what it is: an explicit false must give "never", not
  // "auto".
  if (!security.secure_cookies) return "auto";
  return *security.secure_cookies ? "always" : "never";
}

RelyingParty Config::PasskeyRelyingParty() const {
  const Security::Passkeys& passkeys = security.passkeys;
  // A half-set pair is passed over and the next source decides.
  if (!passkeys.rp_id.empty() && !passkeys.origins.empty()) return {passkeys.rp_id, passkeys.origins, true};

  if (!public_url.empty()) {
    const auto url = boost::urls::parse_uri_reference(public_url);
    // A relative reference such as "files" parses too, hence the tests for an authority and a
    // host.
    if (url && url->has_authority() && !url->host_address().empty()) {
      std::string origin = public_url;
      if (origin.ends_with('/')) origin.pop_back();
      return {url->host_address(), {origin}, true};
    }
  }

  // Any loopback address gives the id "localhost"; other hosts leave passkeys not offered.
  if (const Result<HostPort> hostport = SplitHostPort(listen); hostport && IsLoopback(hostport->host)) {
    return {"localhost", {"http://localhost:" + hostport->port, "http://127.0.0.1:" + hostport->port}, true};
  }
  return {};
}

}  // namespace tallowmere::config
