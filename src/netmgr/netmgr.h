// The listener manager owns the server's sockets: it opens the listeners of
// the effective network mode, serves the API handler on them, restarts them
// when the network settings change, falls back to one plain listener when
// the configured ones cannot start, and shuts them down on stop.
//
//   auto manager = TRY(netmgr::Manager::New(pool, &ring, logger, product, cfg));
//   manager->OnChange = [&](const netcfg::Effective& eff) { ... };
//   manager->ErrorLog = logger;
//   return manager->Run(stop, api->Handler());
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "http/response.h"
#include "http/server.h"
#include "kernel/error.h"
#include "kernel/netaddr.h"
#include "keys/keys.h"
#include "log/log.h"
#include "netcfg/netcfg.h"
#include "tlsca/tlsca.h"

namespace tallowmere::netmgr {

// A change whose listeners could not start here; nothing was stored.
inline const ErrorKind ErrListenersUnavailable{"netmgr: the new listeners cannot start"};

// Mode "https-domain" was asked for, but no ACME client was given.
inline const ErrorKind ErrNoCertificateManager{
    "netmgr: automatic certificates are not available: this server has no ACME client"};

// What an ACME client is set up with for mode "https-domain". It accepts
// the authority's terms of service and gets certificates for `domain` only.
struct CertificateManagerOptions {
  std::string domain;
  std::filesystem::path cache_dir;  // its account and certificates: the "acme" folder of the data folder
  std::string email;                // contact address; may be empty
  std::string directory_url;        // empty: the client's default authority
};

// The ACME client as the listeners use it.
class CertificateManager {
 public:
  virtual ~CertificateManager() = default;
  // The certificate for a TLS handshake; a handshake that offers only
  // "acme-tls/1" gets the authority's TLS-ALPN challenge certificate.
  virtual Result<std::shared_ptr<const http::Certificate>> Certificate(const http::ClientHello& hello) = 0;
  // Answers the authority's HTTP challenges and hands every other request
  // to `next`.
  virtual http::Handler HTTPHandler(http::Handler next) = 0;
};

using CertificateManagerFactory =
    std::function<Result<std::shared_ptr<CertificateManager>>(const CertificateManagerOptions&)>;

// The names and addresses that the local certificate covers.
struct LocalNameSet {
  std::vector<std::string> names;
  std::vector<IPAddress> addresses;
};

class Manager {
 public:
  // Loads the effective settings; a load error makes no manager. `db` and
  // `ring` (which may be null) must outlive the manager.
  static Result<std::unique_ptr<Manager>> New(db::Querier& db, const keys::Ring* ring, log::Logger logger,
                                              std::string product, const config::Config& cfg);

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  netcfg::Effective Effective() const;
  // The error of the last attempt to start the configured listeners; none
  // after a successful start.
  std::optional<Error> LastError() const;
  // The local certificate authority, loaded or created on first use and then
  // kept; a failure is tried again at the next call.
  Result<std::shared_ptr<tlsca::CA>> CA();
  // The authority when both of its files exist (loaded once, like CA);
  // null when they do not. It never writes key material.
  Result<std::shared_ptr<tlsca::CA>> ExistingCA();

  // Validates the settings, tries their listeners (ErrListenersUnavailable
  // when one cannot bind), stores them and reloads. After a failure nothing
  // has changed.
  Result<netcfg::Effective> Apply(const netcfg::Settings& settings);
  // Tries the configuration's listeners as Apply does, removes the stored
  // settings and reloads.
  Result<netcfg::Effective> Reset();
  // Loads the effective settings, asks Run to restart the listeners and calls
  // OnChange; a load error changes nothing.
  Result<netcfg::Effective> Reload();

  // The host name, host name + ".local", "localhost" and the configured
  // names (lower-cased); the loopback addresses, the configured addresses and
  // the IPv4 addresses of the network interfaces that are up.
  static LocalNameSet LocalNames(const netcfg::Effective& eff);

  // Serves until `stop` fires (no error) or a listener fails (its error).
  // Listeners that cannot start fall back to a plain one, then to the
  // configuration file's, then to those that served before the change;
  // only when none can start does Run end with the error.
  Status Run(std::stop_token stop, http::Handler handler);

  // Set before Run, not changed while it runs.
  std::function<void(const netcfg::Effective&)> OnChange;  // after every successful reload
  std::function<void()> OnListening;                       // once, when the first listeners are bound
  std::optional<log::Logger> ErrorLog;                     // the HTTP servers' own messages
  http::ProxyTrust Proxies;                                // whose connections count for a forwarded client
  std::function<void()> WhenQuiet;                         // see http::ServerOptions::when_quiet
  CertificateManagerFactory NewCertificateManager;         // none: mode "https-domain" cannot start
  // How long stopping waits for requests under way, and how long a client
  // may take to send its request headers.
  std::chrono::milliseconds ShutdownLimit = std::chrono::seconds(8);
  std::chrono::milliseconds HeaderLimit = std::chrono::seconds(10);

 private:
  using Servers = std::vector<std::unique_ptr<http::Server>>;
  // Listeners to start: settings, and whether the API stays with loopback
  // clients (a public server's plain fallback).
  struct Plan {
    netcfg::Effective eff;
    bool loopback_only = false;
    std::string reason;  // with loopback_only: why HTTPS is not available
  };

  Manager(db::Querier& db, const keys::Ring* ring, log::Logger logger, std::string product, config::Config cfg,
          netcfg::Effective eff);

  Result<Servers> Start(const http::Handler& handler, const netcfg::Effective& eff);
  Result<Servers> StartPlain(const http::Handler& handler, const netcfg::Effective& eff);
  Result<Servers> StartLocal(const http::Handler& handler, const netcfg::Effective& eff);
  Result<Servers> StartDomain(const http::Handler& handler, const netcfg::Effective& eff);
  // The TLS listener serving `handler` and the plain one serving `plain_handler`.
  Result<Servers> StartTLS(const http::Handler& handler, const netcfg::Effective& eff, http::TlsOptions tls,
                           http::Handler plain_handler, log::Attr detail);
  struct Fallback {
    Plan plan;
    std::string_view why;  // logged before it is tried
  };

  // One plain listener on `listen` in place of the settings' listeners,
  // which failed with `cause`.
  static Plan PlainPlan(const netcfg::Effective& eff, const std::string& listen, const Error& cause);
  // What Run tries, in order, when the listeners of `eff` failed with `cause`.
  std::vector<Fallback> Fallbacks(const netcfg::Effective& eff, const Error& cause,
                                  const std::optional<Plan>& last_good) const;
  Result<Servers> StartPlan(const http::Handler& handler, const Plan& plan);
  // The first of the plans (see Run) whose listeners start; `last_good` is
  // what served before, and becomes what serves now.
  Result<Servers> StartConfiguredOrFallback(const http::Handler& handler, std::optional<Plan>& last_good);
  // Binds each address for a moment, holding each until the next is tried.
  // One that the current listeners serve already is not tried; on a port
  // they hold, only its host is.
  Status TryListeners(const std::vector<std::string>& addresses) const;
  std::unique_ptr<http::Server> NewServer(http::Handler handler) const;
  void Shutdown(Servers& servers) const;
  // Reloads when the change stamp differs from the one remembered (none when
  // it could not be read at start).
  void WatchExternalChanges(std::stop_token stop, std::optional<std::string> remembered);
  void SignalReload();

  db::Querier& db_;
  const config::Config cfg_;
  const keys::Ring* const ring_;
  const log::Logger logger_;
  const std::string product_;

  mutable std::mutex mu_;  // guards eff_, ca_, last_err_ and the serving lists
  netcfg::Effective eff_;
  std::shared_ptr<tlsca::CA> ca_;
  std::optional<Error> last_err_;
  std::vector<std::string> serving_asked_;  // the listen addresses in use, as the settings give them
  std::vector<std::string> serving_bound_;  // and as bound ("ip:port")

  // Run's wake-ups: a pending reload (room for one) and finished servers.
  std::mutex events_mu_;
  std::condition_variable_any events_;
  bool reload_pending_ = false;
};

}  // namespace tallowmere::netmgr
