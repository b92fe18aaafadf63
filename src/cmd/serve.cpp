/*
 * Starts the server, runs it and takes it down again. Start-up goes from the configuration through
 * the data folder, log, schema check and master key to the accounts service, network manager,
 * other services and background jobs, and each step uses what the earlier ones made. The HTTP
 * interface is built last, from pointers to these objects, and the network manager then serves it
 * until it returns. Because so much is shared by pointer or reference, the order of the local
 * variables matters: they are destroyed in reverse, so users go before what they use. When the
 * network changes, a callback configures the passkeys again and passes the result to the
 * interface.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>

#include "acme/acme.h"
#include "cmd/commands.h"
#include "cmd/data_owner.h"
#include "cmd/host.h"
#include "cmd/serve.h"
#include "cmd/services.h"
#include "db/migrations.h"
#include "httpapi/manager_network.h"
#include "httpapi/server.h"
#include "jobs/jobs.h"
#include "netmgr/netmgr.h"
#include "users/users.h"
#include "web/handler.h"
#include "web/tree.h"

namespace tallowmere::cmd {

Result<std::unique_ptr<auth::Service>> authServiceWithRing(db::Pool& db, const keys::Ring& ring,
                                                           const config::Config& cfg) {
  return auth::Service::New(db, {.argon2 = auth::Argon2FromConfig(cfg.security.argon2),
                                 .session_ttl = cfg.security.session_ttl.span,
                                 .login_max_failures = cfg.security.login_max_failures,
                                 .lockout_duration = cfg.security.lockout_duration.span,
                                 .ring = &ring});
}

namespace {

// Passkeys need the relying party of the configuration, or else the origins
// of the effective network settings.
config::RelyingParty PasskeyRelyingParty(const config::Config& cfg, const netcfg::Effective& eff) {
  config::RelyingParty rp = cfg.PasskeyRelyingParty();
  // A configured rp_id settles the choice. Without one, the network's origins win if they can
  // offer passkeys; otherwise the configuration's answer stands, whether offered or not.
  if (cfg.security.passkeys.rp_id.empty()) {
    config::RelyingParty network = eff.Origins();
    if (network.offered) return network;
  }
  return rp;
}

// Configures the accounts service's passkeys; whether they can be offered.
// A failed configuration keeps the relying party in place, and the answer
// says whether there is one, so that the version endpoint never promises
// passkeys that the ceremonies would refuse, nor hides ones they accept.
bool ConfigurePasskeys(auth::Service& accounts, const config::Config& cfg, const netcfg::Effective& eff,
                       const log::Logger& logger) {
  config::RelyingParty rp = PasskeyRelyingParty(cfg, eff);
  if (!rp.offered) {
    // This also runs after a network change, when passkeys may still be on from the earlier
    // settings.
    accounts.DisablePasskeys();
    logger.Warn(
        "passkeys disabled: enable HTTPS under Administration \u2192 Network (or set public_url) to use passkeys "
        "from other devices");
    return false;
  }
  if (Status configured = accounts.ConfigurePasskeys(rp.id, cfg.branding.product_name, rp.origins); !configured) {
    logger.Error("passkeys", {{"err", configured.error()}});
    return accounts.PasskeysConfigured();
  }
  logger.Info("passkeys enabled", {{"rp_id", rp.id}, {"origins", fmt::format("{}", fmt::join(rp.origins, ","))}});
  return true;
}

// An HTTPS address is named only in a mode that listens on one (behind a
// proxy the proxy holds it).
void logStarting(const log::Logger& logger, const config::Config& cfg, const netcfg::Effective& eff) {
  const bool listens = eff.mode == netcfg::kModeHTTPSLocal || eff.mode == netcfg::kModeHTTPSDomain;
  // The extra field goes on a derived logger, so later lines from the caller's logger do not carry
  // it.
  const log::Logger line = listens ? logger.With({{"https", eff.https_listen}}) : logger;
  line.Info("server starting", {{"product", cfg.branding.product_name},
                                {"internal", kProgramName},
                                {"version", kVersion},
                                {"mode", eff.mode},
                                {"http", eff.http_listen},
                                {"public_url", eff.public_url},
                                {"data_dir", cfg.data_dir}});
}

}  // namespace

Status serve(const RunContext& run, const std::string& config_path, bool migrate, Writer& log_writer) {
  const std::stop_token& stop = run.stop;
  config::Config loaded = TRY(config::Load(config_path));
  // A server started by root would write what the service cannot read.
  TRY(RefuseForeignDataFolder(loaded.data_dir));
  Opened opened = TRY(openConfigured(std::move(loaded)));
  // These references point into opened, which therefore has to stay in this function until the
  // end.
  const config::Config& cfg = opened.cfg;
  db::Pool& pool = *opened.db;

  // Declared after the database so that it is closed first.
  std::unique_ptr<LogFile> service_log;
  Writer* log_out = &log_writer;
  if (run.file_log) {
    service_log = TRY(openServiceLog(cfg.data_dir));
    log_out = service_log.get();
  }
  log::Logger logger = newLogger(*log_out, cfg);

  // Migrating comes before the check below, so a start with -migrate passes it, while one without
  // it stops at pending migrations.
  if (migrate) {
    int applied = TRY(db::MigrateUp(pool));
    if (applied > 0) logger.Info("database migrated", {{"applied", applied}});
  }
  TRY(requireMigrated(pool));
  warnIfSchemaNewer(pool, logger);

  // Needs the current schema, because the database is searched for traces of an earlier key before
  // a new one may be made.
  MasterKey key = TRY(ensureMasterKey(cfg, pool));
  if (key.created) {
    logger.Warn("master key created; issue the Owner Recovery Kit in the setup wizard or with `admin recovery-kit`",
                {{"path", keys::Path(cfg.data_dir).string()}});
  }
  // The accounts service, the network manager and the HTTP interface get the address of this ring,
  // so key must stay in place while they live.
  keys::Ring& ring = key.ring;

  std::unique_ptr<auth::Service> accounts = TRY(authServiceWithRing(pool, ring, cfg));

  auto network = TRY(netmgr::Manager::New(pool, &ring, logger, cfg.branding.product_name, cfg));
  network->ErrorLog = logger;
  network->NewCertificateManager = acme::NewFactory(logger);
  // Readiness is handed to the network manager as a callback and not signalled here, because
  // nothing listens yet at this point.
  network->OnListening = run.ready;
  bool passkeys = ConfigurePasskeys(*accounts, cfg, network->Effective(), logger);

  Services services = BuildServices(cfg, pool, ring, *accounts, logger);
  network->WhenQuiet = [&pool, &files = *services.files] {
    pool.ReleaseCaches();
    files.ReleaseCaches();
  };
  // Asks the manager on each call and keeps no copy, so a changed network setting shows at once.
  services.health->network = [&network] { return network->Effective(); };
  services.setup->SetNetwork([&network] { return network->Effective(); });
  if (services.setup->BackupTarget().empty()) {
    logger.Warn("no backup destination configured; choose one in the setup wizard, under Administration, or with "
                "storage.backup_target");
  }
  TRY(BuildAppServices(services, cfg, ring, [&network] { return network->Effective(); }, logger));
  ConfirmUpdate(cfg, PostUpdateCheck(*services.health), logger);

  // Declared after the database so that its threads end before it closes.
  jobs::Runner runner(pool, logger);
  // Divides the delays and intervals below: a speedup of 60 turns an hour into a minute. A value
  // that JobSpeedup rejects ends the start.
  const int64_t speedup = TRY(JobSpeedup(std::getenv("TALLOWMERE_TEST_JOB_SPEEDUP")));
  if (speedup > 1) logger.Warn("job timetable sped up for a test", {{"speedup", speedup}});
  for (jobs::Job& job : PeriodicJobs(services, cfg, *accounts, logger)) {
    job.initial_delay /= speedup;
    job.interval /= speedup;
    runner.Add(std::move(job));
  }
  runner.Start(stop);
  importer::Limits import_limits;
  import_limits.batch_files = TRY(ImportBatchFiles(std::getenv("TALLOWMERE_TEST_IMPORT_BATCH_FILES")));
  // A default-built Limits gives the normal size to compare with, so the warning appears only when
  // the size really differs.
  if (import_limits.batch_files != importer::Limits{}.batch_files) {
    logger.Warn("import batches resized for a test", {{"files", static_cast<int64_t>(import_limits.batch_files)}});
  }
  services.importer->SetLimits(import_limits);
  services.importer->Start();

  // Named and kept here because the interface receives its address.
  httpapi::ManagerNetwork network_view(*network);
  httpapi::Deps deps{
      .config = cfg,
      .db = &pool,
      .auth = accounts.get(),
      .logger = logger,
      .version = kVersion,
      .passkeys_enabled = passkeys,
      .files = services.files.get(),
      .uploads = services.uploads.get(),
      .media = services.media.get(),
      .jobs = &runner,
      .backup_progress = services.backup_progress.get(),
      .links = services.links.get(),
      .setup = services.setup.get(),
      .health = services.health.get(),
      .mail = services.mail.get(),
      .network = &network_view,
      .exposure = &services.exposure,
      .updates = services.updates.get(),
      .alerts = services.alerts.get(),
      .identity = services.identity.get(),
      .directory = services.directory.get(),
      .scanner = &services.scanner,
      .ring = &ring,
      .guard = services.guard.get(),
      .importer = services.importer.get(),
      .web = web::Handler(web::EmbeddedTree()),
  };
  auto api = TRY(httpapi::New(std::move(deps)));
  // Set only now, as both callbacks call into the interface, which did not exist when the manager
  // was made.
  network->Proxies = {.is_proxy = [&api](std::string_view ip) { return api->IsTrustedProxy(ip); },
                      .client_of = [&api](const http::Request& req) { return api->ClientIP(req); }};
  network->OnChange = [&](const netcfg::Effective& eff) {
    // The answer of ConfigurePasskeys goes straight to the interface, so that what it announces
    // follows what the accounts service accepts.
    api->SetPasskeys(ConfigurePasskeys(*accounts, cfg, eff, logger));
    RepublishInBackground(services);
  };

  // A setup code is issued only when the count succeeded and is zero. Neither a failed count nor a
  // failed code stops the server from starting.
  if (Result<int64_t> owners = users::CountOwners(pool); owners && *owners == 0) {
    if (Result<std::string> code = services.setup->IssueCode(); code) {
      (void)printSetupBanner(*log_out, *services.setup, *code);
    } else {
      logger.Error("setup code", {{"err", code.error()}});
    }
  }

  logStarting(logger, cfg, network->Effective());
  // The result is kept and not returned at once, so that the importer and the jobs are stopped
  // after a failed run too.
  Status result = network->Run(stop, api->Handler());
  // Saves its cursor before it ends, while the database is still open.
  services.importer->Stop();
  runner.Stop();
  return result;
}

Status cmdServe(const Args& args, Writer& log) {
  // The two references are bound before parsing and read afterwards. The lambda captures this
  // function's locals by reference, so it must not be called after cmdServe has returned.
  FlagSet flags("serve");
  std::string& config_path = configFlag(flags);
  bool& migrate = flags.Bool("migrate", false, "apply pending database migrations before starting (used by the installers)");
  TRY(flags.Parse(args));
  return hostServe([&](const RunContext& run) { return serve(run, config_path, migrate, log); });
}

}  // namespace tallowmere::cmd
