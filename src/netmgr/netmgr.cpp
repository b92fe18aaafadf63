/*
 * Runs the listeners of the effective network settings and replaces them when those settings
 * change. Run loops: it starts a set of servers, or a fallback plan, gives each server a thread,
 * sleeps until a reload, a failed server or the stop token wakes it, then shuts the set down.
 * Apply and Reset try the new addresses, change the stored settings and call Reload, which swaps
 * the settings in and wakes Run; a watcher thread calls Reload too when the stored change stamp
 * moves. mu_ guards the state shared with callers, events_mu_ the wake-ups.
 */
#include "netmgr/netmgr.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "kernel/text.h"
#include "netmgr/interfaces.h"
#include "netmgr/redirect.h"

namespace tallowmere::netmgr {

using namespace std::chrono_literals;

namespace {

constexpr auto kWatchInterval = 5s;

// The http server names the address in its bind errors already; its other
// errors get it here.
Error ListenError(std::string_view address, const Error& error) {
  const std::string prefix = fmt::format("listen {}: ", address);
  return error.Message().starts_with(prefix) ? error : error.Wrap(fmt::format("listen {}", address));
}

Status Listen(http::Server& server, std::string_view address, std::optional<http::TlsOptions> tls = std::nullopt) {
  Status listening = tls ? server.ListenTls(address, std::move(*tls)) : server.Listen(address);
  if (!listening) return Fail(ListenError(address, listening.error()));
  return {};
}

// The listen addresses of a mode: the plain one, and the TLS one of the
// HTTPS modes.
std::vector<std::string> ListenersOf(const netcfg::Settings& settings) {
  // Must name the same addresses that Start opens for the mode, since TryListeners tests this list
  // and serving_asked_ records it.
  std::vector<std::string> addresses{settings.http_listen};
  if (settings.mode == netcfg::kModeHTTPSLocal || settings.mode == netcfg::kModeHTTPSDomain) {
    addresses.push_back(settings.https_listen);
  }
  return addresses;
}

std::optional<unsigned> PortNumber(std::string_view address) {
  auto split = SplitHostPort(address);
  if (!split) return std::nullopt;
  const std::string& port = split->port;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty()) return std::nullopt;
  return value;
}

// The host of `address` on a port the system picks: whether the host can be
// bound at all.
std::string AnyPortOf(std::string_view address) {
  const std::string host = SplitHostPort(address).value_or(HostPort{}).host;
  return host.find(':') == std::string::npos ? host + ":0" : "[" + host + "]:0";
}

bool AllInterfaces(std::string_view listen) {
  auto split = SplitHostPort(listen);
  return split && (split->host.empty() || split->host == "0.0.0.0" || split->host == "::");
}

// One thread per server, each reporting how its Serve ended.
class ServingThreads {
 public:
  // The threads keep plain pointers to the servers, so the servers must outlive this object.
  ServingThreads(const std::vector<std::unique_ptr<http::Server>>& servers, std::mutex& mu,
                 std::condition_variable_any& wake)
      : mu_(mu), wake_(wake) {
    for (const auto& server : servers) {
      threads_.emplace_back([this, s = server.get()] {
        Status served = s->Serve();
        std::lock_guard lock(mu_);
        // ErrServerClosed is the ordinary end after a Shutdown and is not recorded. value_or keeps
        // the first failure, so a later one cannot replace it.
        if (!served && !served.error().Is(http::ErrServerClosed)) failure_ = failure_.value_or(served.error());
        wake_.notify_all();
      });
    }
  }
  ~ServingThreads() {
    // Blocks until each Serve has returned, so shut the servers down first. The caller must not
    // hold `mu` here, because the threads lock it on their way out.
    for (std::thread& t : threads_) t.join();
  }

  // The first unexpected end of a server; read with `mu` held.
  const std::optional<Error>& Failure() const { return failure_; }

 private:
  std::mutex& mu_;
  std::condition_variable_any& wake_;
  std::vector<std::thread> threads_;
  std::optional<Error> failure_;
};

}  // namespace

Result<std::unique_ptr<Manager>> Manager::New(db::Querier& db, const keys::Ring* ring, log::Logger logger,
                                              std::string product, const config::Config& cfg) {
  netcfg::Effective eff = TRY(netcfg::Load(db, cfg));
  return std::unique_ptr<Manager>(new Manager(db, ring, std::move(logger), std::move(product), cfg, std::move(eff)));
}

Manager::Manager(db::Querier& db, const keys::Ring* ring, log::Logger logger, std::string product, config::Config cfg,
                 netcfg::Effective eff)
    : db_(db),
      cfg_(std::move(cfg)),
      ring_(ring),
      logger_(std::move(logger)),
      product_(std::move(product)),
      eff_(std::move(eff)) {}

Manager::~Manager() = default;

netcfg::Effective Manager::Effective() const {
  std::lock_guard lock(mu_);
  return eff_;
}

std::optional<Error> Manager::LastError() const {
  std::lock_guard lock(mu_);
  return last_err_;
}

Result<std::shared_ptr<tlsca::CA>> Manager::CA() {
  std::lock_guard lock(mu_);
  // The lock is held through loading, so two callers at once cannot both create an authority. On
  // an error TRY returns before the assignment, which leaves ca_ null for the next call.
  if (!ca_) ca_ = TRY(tlsca::CA::LoadOrCreate(cfg_.data_dir, ring_, product_));
  return ca_;
}

Result<std::shared_ptr<tlsca::CA>> Manager::ExistingCA() {
  std::lock_guard lock(mu_);
  if (ca_) return ca_;
  const std::filesystem::path dir(cfg_.data_dir);
  std::error_code ec;
  // LoadOrCreate may make new files, so it is reached only when both exist. With `ec`, a path that
  // cannot be examined counts as missing instead of throwing.
  if (!std::filesystem::exists(dir / tlsca::kCertFile, ec) || !std::filesystem::exists(dir / tlsca::kKeyFile, ec)) {
    return std::shared_ptr<tlsca::CA>();
  }
  ca_ = TRY(tlsca::CA::LoadOrCreate(cfg_.data_dir, ring_, product_));
  return ca_;
}

Result<netcfg::Effective> Manager::Apply(const netcfg::Settings& settings) {
  const netcfg::Settings normal = netcfg::Normalized(settings);
  TRY(netcfg::Validate(normal));
  TRY(TryListeners(ListenersOf(normal)));
  TRY(netcfg::Save(db_, settings));
  return Reload();
}

Result<netcfg::Effective> Manager::Reset() {
  TRY(TryListeners(ListenersOf(netcfg::Defaults(cfg_))));
  TRY(netcfg::Clear(db_));
  return Reload();
}

Status Manager::TryListeners(const std::vector<std::string>& addresses) const {
  std::vector<std::string> asked, bound;
  {
    std::lock_guard lock(mu_);
    asked = serving_asked_;
    bound = serving_bound_;
  }
  std::vector<unsigned> held;
  for (const std::string& address : bound) {
    // Ports come from the bound addresses because an asked port 0 is known by its real number only
    // there.
    if (auto port = PortNumber(address)) held.push_back(*port);
  }
  http::ServerOptions options;
  options.io_threads = 1;
  std::vector<std::unique_ptr<http::Server>> trials;
  for (const std::string& address : addresses) {
    if (std::ranges::find(asked, address) != asked.end()) continue;  // freed and bound again at the restart
    const std::optional<unsigned> port = PortNumber(address);
    const bool ours = port && std::ranges::find(held, *port) != held.end();
    const std::string tried = ours ? AnyPortOf(address) : address;
    http::Server& trial = *trials.emplace_back(std::make_unique<http::Server>(http::Handler{}, options));
    if (Status listening = trial.Listen(tried); !listening) {
      // The server's own text names the address tried, which may be the host alone.
      std::string cause = listening.error().Message();
      if (const std::string named = fmt::format("listen {}: ", tried); cause.starts_with(named)) {
        cause.erase(0, named.size());
      }
      return Fail(Error(ErrListenersUnavailable,
                        fmt::format("{}: listen {}: {}", ErrListenersUnavailable.text, address, cause)));
    }
  }
  return {};
}

Result<netcfg::Effective> Manager::Reload() {
  netcfg::Effective eff = TRY(netcfg::Load(db_, cfg_));
  {
    std::lock_guard lock(mu_);
    // Stored before the signal, because Run reads eff_ after it wakes.
    eff_ = eff;
  }
  SignalReload();
  // Called on the thread that reloads, which may be the watcher's, and with neither mutex held, so
  // it may call Effective or CA.
  if (OnChange) OnChange(eff);
  return eff;
}

void Manager::SignalReload() {
  std::lock_guard lock(events_mu_);
  // A flag, not a count: several reloads before Run wakes lead to one restart with the newest
  // settings. It also keeps a signal sent while Run is not waiting.
  reload_pending_ = true;
  events_.notify_all();
}

LocalNameSet Manager::LocalNames(const netcfg::Effective& eff) {
  LocalNameSet out;
  out.names = {eff.hostname, eff.hostname + ".local", "localhost"};
  out.addresses = {*ParseIP("127.0.0.1"), *ParseIP("::1")};
  for (const std::string& name : eff.local_names) {
    if (auto ip = ParseIP(name))
      out.addresses.push_back(*ip);
    else
      out.names.push_back(netcfg::NormalDomain(name));
  }
  std::ranges::copy(InterfaceIPv4Addresses(), std::back_inserter(out.addresses));
  return out;
}

std::unique_ptr<http::Server> Manager::NewServer(http::Handler handler) const {
  http::ServerOptions options;
  options.read_header_timeout = HeaderLimit;
  options.read_timeout = 60s;
  options.idle_timeout = 120s;
  options.max_header_bytes = 32'768;
  options.min_transfer_rate = static_cast<size_t>(cfg_.network.min_transfer_rate);
  options.max_connections_per_address = static_cast<size_t>(cfg_.network.max_connections_per_address);
  options.max_connections_per_proxy = static_cast<size_t>(cfg_.network.max_connections_per_proxy);
  options.proxies = Proxies;
  options.when_quiet = WhenQuiet;
  if (ErrorLog) options.error_log = [log = *ErrorLog](std::string_view message) { log.Warn(message); };
  return std::make_unique<http::Server>(std::move(handler), std::move(options));
}

Result<Manager::Servers> Manager::StartPlain(const http::Handler& handler, const netcfg::Effective& eff) {
  Servers servers;
  http::Server& server = *servers.emplace_back(NewServer(handler));
  TRY(Listen(server, eff.http_listen));
  logger_.Info("listening", {{"mode", eff.mode}, {"http", server.LocalAddress()}});
  // Mode proxy gets no warning. A plain fallback arrives here with mode http, so it is warned
  // about too.
  if (eff.mode == netcfg::kModeHTTP && AllInterfaces(eff.http_listen)) {
    logger_.Warn(
        "listening on the network without HTTPS; enable it under Administration → Network, or keep this server on "
        "the home network only",
        {{"listen", eff.http_listen}});
  }
  return servers;
}

Result<Manager::Servers> Manager::StartLocal(const http::Handler& handler, const netcfg::Effective& eff) {
  std::shared_ptr<tlsca::CA> ca = TRY(CA());
  LocalNameSet local = LocalNames(eff);
  const std::string names = fmt::format("{}", fmt::join(local.names, ","));
  return StartTLS(handler, eff, ca->TLSConfig(std::move(local.names), std::move(local.addresses)),
                  RedirectHandler(handler, eff), {"names", names});
}

Result<Manager::Servers> Manager::StartDomain(const http::Handler& handler, const netcfg::Effective& eff) {
  if (!NewCertificateManager) return Fail(ErrNoCertificateManager);
  std::shared_ptr<CertificateManager> acme = TRY(NewCertificateManager(CertificateManagerOptions{
      .domain = eff.domain,
      .cache_dir = std::filesystem::path(cfg_.data_dir) / "acme",
      .email = eff.acme_email,
      .directory_url = eff.acme_directory,
  }));
  http::TlsOptions tls;
  tls.certificates = [acme](const http::ClientHello& hello) { return acme->Certificate(hello); };
  tls.handshake_only_protocols = {"acme-tls/1"};
  // Both listeners keep the manager alive for as long as they serve.
  http::Handler challenges = [acme, next = acme->HTTPHandler(RedirectHandler(handler, eff))](
                                 http::Request& req, http::ResponseWriter& w) { next(req, w); };
  return StartTLS(handler, eff, std::move(tls), std::move(challenges), {"domain", eff.domain});
}

Result<Manager::Servers> Manager::StartTLS(const http::Handler& handler, const netcfg::Effective& eff,
                                           http::TlsOptions tls, http::Handler plain_handler, log::Attr detail) {
  Servers servers;
  http::Server& https = *servers.emplace_back(NewServer(handler));
  TRY(Listen(https, eff.https_listen, std::move(tls)));
  // `https` stays valid as the vector grows, since the vector holds pointers. If this listener
  // cannot bind, returning destroys the TLS one too, so a start opens both or neither.
  http::Server& plain = *servers.emplace_back(NewServer(std::move(plain_handler)));
  TRY(Listen(plain, eff.http_listen));
  logger_.Info(
      "listening",
      {{"mode", eff.mode}, {"https", https.LocalAddress()}, {"http", plain.LocalAddress()}, std::move(detail)});
  return servers;
}

Result<Manager::Servers> Manager::Start(const http::Handler& handler, const netcfg::Effective& eff) {
  if (eff.mode == netcfg::kModeHTTP || eff.mode == netcfg::kModeProxy) return StartPlain(handler, eff);
  if (eff.mode == netcfg::kModeHTTPSLocal) return StartLocal(handler, eff);
  if (eff.mode == netcfg::kModeHTTPSDomain) return StartDomain(handler, eff);
  return Fail(Error::Msg(fmt::format("unknown network mode {}", Quote(eff.mode))));
}

Result<Manager::Servers> Manager::StartPlan(const http::Handler& handler, const Plan& plan) {
  if (!plan.loopback_only) return Start(handler, plan.eff);
  // A public server never serves sign-ins and files in the clear.
  logger_.Warn("https is not available; only loopback clients reach the api over the plain listener");
  return Start(HTTPSUnavailableHandler(handler, plan.reason), plan.eff);
}

// Only the listeners fall back; the effective settings keep the configured
// mode.
Manager::Plan Manager::PlainPlan(const netcfg::Effective& eff, const std::string& listen, const Error& cause) {
  // Read from `eff`, since the copy's mode is overwritten next. Only https-domain sets the flag; a
  // fallback from https-local serves the API to other clients as well.
  Plan plan{.eff = eff, .loopback_only = eff.mode == netcfg::kModeHTTPSDomain, .reason = cause.Message()};
  plan.eff.mode = netcfg::kModeHTTP;
  plan.eff.https_enabled = false;
  plan.eff.public_url.clear();
  plan.eff.http_listen = listen;
  return plan;
}

std::vector<Manager::Fallback> Manager::Fallbacks(const netcfg::Effective& eff, const Error& cause,
                                                  const std::optional<Plan>& last_good) const {
  std::vector<Fallback> fallbacks{
      {PlainPlan(eff, eff.http_listen, cause), "listeners failed to start; falling back to the plain listener"}};
  // Stored settings must never keep the server from starting: the
  // configuration file's listener is the operator's.
  if (eff.saved && cfg_.listen != eff.http_listen) {
    fallbacks.push_back({PlainPlan(eff, cfg_.listen, cause),
                         "the stored network settings cannot start; serving the configuration file's listener"});
  }
  if (last_good) {
    fallbacks.push_back({*last_good, "no new listener can start; serving the ones from before the change"});
  }
  return fallbacks;
}

Result<Manager::Servers> Manager::StartConfiguredOrFallback(const http::Handler& handler,
                                                            std::optional<Plan>& last_good) {
  const netcfg::Effective eff = Effective();
  const Plan configured{.eff = eff, .loopback_only = false, .reason = {}};
  Result<Servers> started = StartPlan(handler, configured);
  {
    std::lock_guard lock(mu_);
    // Set from the configured attempt alone, so LastError keeps reporting it while a fallback
    // serves.
    last_err_ = started ? std::nullopt : std::optional<Error>(started.error());
  }
  const Plan* serving = &configured;
  const std::vector<Fallback> fallbacks =
      started ? std::vector<Fallback>{} : Fallbacks(eff, started.error(), last_good);
  for (const Fallback& fallback : fallbacks) {
    logger_.Error(fallback.why,
                  {{"err", started.error()}, {"mode", eff.mode}, {"listen", fallback.plan.eff.http_listen}});
    started = StartPlan(handler, fallback.plan);
    if (started) {
      serving = &fallback.plan;
      break;
    }
  }
  if (!started) return started;
  // Copied, because `serving` points to a local. A fallback is recorded too, so a later change
  // that fails can return to it.
  last_good = *serving;
  std::vector<std::string> bound;
  for (const auto& server : *started) bound.push_back(server->LocalAddress());
  std::lock_guard lock(mu_);
  // Taken from the plan that serves, not from the settings. After a plain fallback the TLS address
  // is absent, so applying the same settings again really tries it.
  serving_asked_ = ListenersOf(serving->eff);
  serving_bound_ = std::move(bound);
  return started;
}

void Manager::Shutdown(Servers& servers) const {
  // One deadline for all: with 8 seconds, a first server that takes 5 leaves 3 for the second.
  // Keep-alives go off everywhere before the first wait.
  const auto deadline = std::chrono::steady_clock::now() + ShutdownLimit;
  for (auto& server : servers) server->SetKeepAlivesEnabled(false);
  // A server still busy at the deadline is closed by its Shutdown.
  for (auto& server : servers) (void)server->Shutdown(deadline);
}

void Manager::WatchExternalChanges(std::stop_token stop, std::optional<std::string> remembered) {
  std::mutex sleep_mu;
  std::condition_variable_any sleeping;
  while (true) {
    {
      std::unique_lock lock(sleep_mu);
      // The predicate is never true and nobody notifies, so the wait ends by time or at once on a
      // stop request.
      sleeping.wait_for(lock, stop, kWatchInterval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    // A stamp that cannot be read is no change; the first one read after a
    // failed start is only remembered.
    Result<std::string> stamp = netcfg::ChangedAt(db_);
    if (!stamp) continue;
    if (!remembered) {
      remembered = *stamp;
      continue;
    }
    if (*stamp == *remembered) continue;
    // Remembered before the reload, so a failing one is logged once per change and not retried at
    // each turn.
    remembered = *stamp;
    if (auto reloaded = Reload(); !reloaded) {
      logger_.Error("network reload after external change", {{"err", reloaded.error()}});
    }
  }
}

Status Manager::Run(std::stop_token stop, http::Handler handler) {
  // Taken before any listener starts, so that every later change counts.
  std::optional<std::string> stamp;
  if (auto read = netcfg::ChangedAt(db_)) stamp = *read;
  std::jthread watcher([this, stamp](std::stop_token watch_stop) { WatchExternalChanges(watch_stop, stamp); });
  // The watcher has a stop source of its own, so this passes the caller's request on. When Run
  // returns for another reason, the jthread's destructor stops and joins it.
  std::stop_callback stop_watcher(stop, [&watcher] { watcher.request_stop(); });
  std::optional<Plan> last_good;
  for (bool first = true;; first = false) {
    Servers servers = TRY(StartConfiguredOrFallback(handler, last_good));
    // Declared after `servers`, so its destructor joins the threads before the servers are freed.
    ServingThreads serving(servers, events_mu_, events_);
    if (first && OnListening) OnListening();
    std::optional<Error> failure;
    bool stopping = false;
    {
      std::unique_lock lock(events_mu_);
      events_.wait(lock, stop, [&] { return reload_pending_ || serving.Failure().has_value(); });
      failure = serving.Failure();
      stopping = !failure && stop.stop_requested();
      // Cleared before the next turn reads the settings, so a reload that comes during the
      // shutdown sets it again and causes another restart.
      if (!failure && !stopping) reload_pending_ = false;
    }
    if (failure) {
      // Another server may still be in Serve, and joining its thread would block without this.
      Shutdown(servers);
      return Fail(*failure);
    }
    if (stopping) {
      logger_.Info("shutdown requested");
      Shutdown(servers);
      return {};
    }
    logger_.Info("network settings changed; restarting listeners");
    const auto began = std::chrono::steady_clock::now();
    // The old listeners must be closed before the next turn, which may bind the same addresses
    // again.
    Shutdown(servers);
    logger_.Info("listeners stopped", {{"took", std::chrono::steady_clock::now() - began}});
  }
}

}  // namespace tallowmere::netmgr
