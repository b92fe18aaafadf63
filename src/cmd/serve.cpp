#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/host.h"
#include "cmd/serve.h"
#include "db/migrations.h"

namespace tallowmere::cmd {

Result<MasterKey> ensureMasterKey(const config::Config& cfg) {
  std::filesystem::path path = keys::Path(cfg.data_dir);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return MasterKey{TRY(keys::Load(cfg.data_dir)), false};
  if (errno != ENOENT) return Fail(Error::Msg(fmt::format("stat {}: {}", path.string(), std::strerror(errno))));
  return MasterKey{TRY(keys::Generate(cfg.data_dir)), true};
}

Status serve(std::stop_token stop, const std::string& config_path, bool migrate, bool as_service,
             Writer& log_writer) {
  Opened opened = TRY(open(config_path));
  const config::Config& cfg = opened.cfg;
  db::Pool& pool = *opened.db;

  // Declared after the database so that it is closed first.
  std::unique_ptr<LogFile> service_log;
  Writer* log_out = &log_writer;
  if (as_service) {
    service_log = TRY(openServiceLog(cfg.data_dir));
    log_out = service_log.get();
  }
  log::Logger logger = newLogger(*log_out, cfg);

  if (migrate) {
    int applied = TRY(db::MigrateUp(pool));
    if (applied > 0) logger.Info("database migrated", {{"applied", applied}});
  }
  TRY(requireMigrated(pool));

  MasterKey key = TRY(ensureMasterKey(cfg));
  if (key.created) {
    logger.Warn("master key created; issue the Owner Recovery Kit in the setup wizard or with `admin recovery-kit`",
                {{"path", keys::Path(cfg.data_dir).string()}});
  }

  (void)stop;
  return Fail(Error::Msg("serve: the listeners are not available yet"));
}

Status cmdServe(const Args& args, Writer& log) {
  FlagSet flags("serve");
  std::string& config_path = configFlag(flags);
  bool& migrate = flags.Bool("migrate", false, "apply pending database migrations before starting (used by the installers)");
  TRY(flags.Parse(args));
  return hostServe(
      [&](std::stop_token stop, bool as_service) { return serve(stop, config_path, migrate, as_service, log); },
      log);
}

}  // namespace tallowmere::cmd
