/*
 * Keeps the network settings as one JSON record in the settings store and works out the values
 * that the server reads. Load begins with the configuration's defaults, lets a valid stored record
 * replace them, and then derives the host name, the HTTPS flag and the public URL. The change
 * stamp lives under a key of its own, so a writer that wants its change noticed calls Touch after
 * Save or Clear.
 */
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <climits>

#include "db/time.h"
#include "kernel/netaddr.h"
#include "netcfg/json.h"
#include "netcfg/netcfg.h"
#include "settings/settings.h"

namespace tallowmere::netcfg {
namespace {

// Empty when the machine's name cannot be read.
std::string MachineName() {
  // gethostname need not terminate a name that it cuts short; the zeroed array and the byte held
  // back guarantee an end.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return ShortHostname(name);
}

std::string HTTPSPublicURL(const Effective& eff) {
  auto split = SplitHostPort(eff.https_listen);
  std::string url = "https://" + eff.hostname + ".local";
  if (split && !split->port.empty() && split->port != "443") url += ":" + split->port;
  return url;
}

std::string PublicURL(const Effective& eff, const config::Config& cfg) {
  if (eff.mode == kModeProxy) {
    // A valid proxy record has a domain, so the fallback to the configured URL below serves the
    // defaults, which have none.
    if (!eff.domain.empty()) return "https://" + NormalDomain(eff.domain);
    std::string url = cfg.public_url;
    if (url.ends_with('/')) url.pop_back();
    return url;
  }
  if (eff.mode == kModeHTTPSLocal) return HTTPSPublicURL(eff);
  if (eff.mode == kModeHTTPSDomain) return "https://" + NormalDomain(eff.domain);
  return {};
}

// The stored record in force, or nothing when there is none or it is no
// longer valid (written by an older version, say).
Result<std::optional<Settings>> StoredSettings(db::Querier& q) {
  auto json = settings::GetJSONValue(q, kSettingsKey);
  if (!json) {
    if (json.error().Is(settings::ErrNotFound)) return std::nullopt;
    return Fail(json.error());
  }
  Settings stored = TRY_CTX(SettingsFromJSON(*json), "settings: decode " + std::string(kSettingsKey));
  // A record that decodes but breaks a rule counts as absent, whereas one that does not decode has
  // already returned an error.
  if (!Validate(stored)) return std::nullopt;
  return stored;
}

}  // namespace

config::RelyingParty Effective::Origins() const {
  if (public_url.empty()) return {};
  auto url = boost::urls::parse_uri_reference(public_url);
  // "/path/only" parses as a relative reference but has no host, so it gives no relying party.
  if (!url || url->host_address().empty()) return {};
  return config::RelyingParty{.id = std::string(url->host_address()), .origins = {public_url}, .offered = true};
}

Result<Effective> Load(db::Querier& q, const config::Config& cfg) {
  Effective eff;
  static_cast<Settings&>(eff) = Defaults(cfg);
  if (std::optional<Settings> stored = TRY(StoredSettings(q))) {
    // Replaces all the settings without merging: a key missing from the record ends up empty, not
    // at its default.
    static_cast<Settings&>(eff) = std::move(*stored);
    eff.saved = true;
  }
  eff.hostname = MachineName();
  eff.https_enabled = eff.mode != kModeHTTP;
  // Must come last, because PublicURL reads the mode, domain, listener and host name set above.
  eff.public_url = PublicURL(eff, cfg);
  return eff;
}

Status Save(db::Querier& q, Settings settings) {
  // Normalising first lets " Cloud.Example.com. " pass; ValidDomain does not trim and would refuse
  // the blanks.
  settings = Normalized(std::move(settings));
  TRY(Validate(settings));
  return settings::SetJSONValue(q, kSettingsKey, boost::json::value_from(settings));
}

Status Clear(db::Querier& q) { return settings::Delete(q, kSettingsKey); }

Status Touch(db::Querier& q) { return settings::Set(q, kChangedKey, db::Now()); }

Result<std::string> ChangedAt(db::Querier& q) {
  auto stamp = settings::Get(q, kChangedKey);
  // Only a missing key becomes an empty stamp; other errors go through to the caller.
  if (!stamp && stamp.error().Is(settings::ErrNotFound)) return std::string();
  return stamp;
}

}  // namespace tallowmere::netcfg
