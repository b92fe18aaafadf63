// The network settings: the mode the server runs in, its listen addresses,
// its public name and how it gets certificates. They start from the
// configuration file and can be replaced at run time by one stored record,
// which an offline writer announces by renewing a change stamp.
//
//   netcfg::Effective eff = TRY(netcfg::Load(pool, cfg));
//   TRY(netcfg::Save(pool, settings));   // validates first
//   TRY(netcfg::Touch(pool));            // a running server restarts its listeners
#pragma once

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "kernel/error.h"

namespace tallowmere::netcfg {

// Every validation failure is of this kind; its message always begins
// "network settings invalid: ".
inline const ErrorKind ErrInvalid{"network settings invalid"};

inline constexpr std::string_view kModeHTTP = "http";                 // one plain listener
inline constexpr std::string_view kModeProxy = "proxy";               // plain, behind an HTTPS proxy or tunnel
inline constexpr std::string_view kModeHTTPSLocal = "https-local";    // certificates of the local authority
inline constexpr std::string_view kModeHTTPSDomain = "https-domain";  // ACME certificates for a public domain

inline constexpr std::string_view kSettingsKey = "network.settings";
inline constexpr std::string_view kChangedKey = "network.changed";

// The stored record. Its JSON keys are the member names, in this order;
// acme_directory, local_names and updated_at are left out when empty.
struct Settings {
  std::string mode{};
  std::string http_listen{};               // host:port of the plain listener, such as ":8080"
  std::string https_listen{};              // host:port of the TLS listener of the HTTPS modes
  std::string domain{};                    // the public DNS name of "proxy" and "https-domain"
  std::string acme_email{};                // contact given to the ACME authority; may be empty
  std::string acme_directory{};            // another ACME authority than the default one
  std::vector<std::string> local_names{};  // extra names and addresses of the local certificate
  std::string updated_at{};                // as the writer gave it; never set here

  friend bool operator==(const Settings&, const Settings&) = default;
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (mode, http_listen, https_listen, domain, acme_email, acme_directory, local_names, updated_at))

// What everyone reads. In JSON the fields of Settings come first at the top
// level, then these; public_url is left out when empty.
struct Effective : Settings {
  bool saved = false;  // the stored record is in force rather than the defaults
  std::string public_url{};
  bool https_enabled = false;
  std::string hostname{};  // the machine's name up to its first ".", lower-cased

  // The passkey relying party that the public URL gives: its host without
  // the port and the URL as the one origin; not offered without a public
  // URL that has a host.
  config::RelyingParty Origins() const;

  friend bool operator==(const Effective&, const Effective&) = default;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Settings& settings);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Effective& effective);

// The first rule that `settings` breaks, as an ErrInvalid error.
Status Validate(const Settings& settings);

// The settings that follow from the configuration alone.
Settings Defaults(const config::Config& cfg);

// The defaults, replaced by the stored record when it is valid. A stored
// record that fails validation is ignored; a read or decoding error is
// returned.
Result<Effective> Load(db::Querier& q, const config::Config& cfg);

// Normalises the domain and the e-mail, validates and stores. It does not
// renew the change stamp.
Status Save(db::Querier& q, Settings settings);

// Removes the stored record, so the configuration's defaults apply again.
Status Clear(db::Querier& q);

// Renews the change stamp with the current time.
Status Touch(db::Querier& q);

// The change stamp; empty when none was ever written. A failed read is an
// error, never an empty stamp, so that a watcher does not take it for a
// change.
Result<std::string> ChangedAt(db::Querier& q);

// A listen address: "host:port" whose host is empty, an IP address or
// "localhost", and whose port is neither empty nor "0".
Status CheckListen(std::string_view address);

// A DNS name of at least two labels of letters, digits and inner hyphens;
// letter case and one trailing "." do not matter.
bool ValidDomain(std::string_view name);

// The TLS listener that goes with a plain one: port 80 becomes 443, any
// other port 8443, on the same host.
std::string HTTPSDefault(std::string_view listen);

// Trimmed, lower-cased, without one trailing ".".
std::string NormalDomain(std::string_view domain);

// The record as Save stores it: the domain normalised, the e-mail trimmed.
Settings Normalized(Settings settings);

// The short, lower-cased form of a host name ("Studio-Box.lan" gives
// "studio-box").
std::string ShortHostname(std::string_view name);

}  // namespace tallowmere::netcfg
