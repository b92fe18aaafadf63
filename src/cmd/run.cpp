/*
 * Routes the first command-line word to the function that carries it out, and opens the
 * configuration, data folder and database that commands work on. The run function answers the
 * version and help words itself, looks other words up in one table and passes on the arguments
 * after the word. Opening goes in steps that build on each other: load the configuration, call
 * ActAsDataOwner, create the data folder, open the database in it and, for openMigrated, refuse a
 * schema with pending migrations. Failures travel back as results, so a later step never runs
 * after a failed one.
 */
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "cmd/commands.h"
#include "cmd/data_owner.h"
#include "cmd/host.h"
#include "cmd/usage.h"
#include "db/migrations.h"

namespace tallowmere::cmd {
namespace {

using Command = std::function<Status(const Args&, Reader&, Writer&, Writer&)>;

const std::map<std::string, Command, std::less<>>& Commands() {
  // Each lambda fits a command with its own parameter list to the one signature that run calls.
  // The map is built on the first call and then kept.
  static const std::map<std::string, Command, std::less<>> commands = {
      {"serve", [](const Args& a, Reader&, Writer&, Writer& err) { return cmdServe(a, err); }},
      {"migrate", [](const Args& a, Reader&, Writer& out, Writer&) { return cmdMigrate(a, out); }},
      {"admin", [](const Args& a, Reader& in, Writer& out, Writer&) { return cmdAdmin(a, in, out); }},
      {"storage", [](const Args& a, Reader&, Writer& out, Writer&) { return cmdStorage(a, out); }},
      {"backup", [](const Args& a, Reader&, Writer& out, Writer&) { return cmdBackup(a, out); }},
      {"doctor", [](const Args& a, Reader&, Writer& out, Writer&) { return cmdDoctor(a, out); }},
      {"ping", [](const Args& a, Reader&, Writer&, Writer&) { return cmdPing(a); }},
      {"setup", [](const Args& a, Reader&, Writer& out, Writer&) { return cmdSetup(a, out); }},
      {"network", [](const Args& a, Reader&, Writer& out, Writer&) { return cmdNetwork(a, out); }},
      {"update", [](const Args& a, Reader&, Writer& out, Writer&) { return cmdUpdate(a, out); }},
      {"release", [](const Args& a, Reader&, Writer& out, Writer&) { return cmdRelease(a, out); }},
      {"service", [](const Args& a, Reader&, Writer& out, Writer&) { return cmdService(a, out); }},
  };
  return commands;
}

}  // namespace

Status run(const Args& args, Reader& in, Writer& out, Writer& err) {
  // Must come before front(), which is undefined on an empty list.
  if (args.empty()) return usage(err);
  const std::string& word = args.front();
  if (word == "version") {
    (void)out.Write(fmt::format("{} {}\n", kProgramName, kVersion));
    return {};
  }
  if (word == "-h" || word == "help" || word == "--help") {
    (void)out.Write(UsageText());
    return {};
  }
  // The match is exact and case-sensitive, so "Serve" ends in the usage text.
  auto command = Commands().find(word);
  if (command == Commands().end()) return usage(err);
  Args rest(args.begin() + 1, args.end());
  return command->second(rest, in, out, err);
}

std::string& configFlag(FlagSet& flags) {
  // The environment value is just the flag's default, so a -config on the command line wins, even
  // an empty one. An unset variable gives a null pointer, which must not become a string.
  const char* env = std::getenv("TALLOWMERE_CONFIG");
  return flags.String("config", env ? env : "", "path to TOML configuration file");
}

Result<Opened> open(const std::string& config_path) {
  config::Config cfg = TRY(config::Load(config_path));
  // The folder's path is known only from the configuration, and this has to run before
  // openConfigured creates anything there.
  TRY(ActAsDataOwner(cfg.data_dir));
  return openConfigured(std::move(cfg));
}

Result<Opened> openConfigured(config::Config cfg) {
  Opened opened{.cfg = std::move(cfg), .db = nullptr};
  std::error_code ec;
  // An existing folder is no error here, and the error code form reports failure without throwing.
  std::filesystem::create_directories(opened.cfg.data_dir, ec);
  if (ec) return Fail(Error::Msg(fmt::format("data_dir {}: {}", opened.cfg.data_dir, ec.message())));
  opened.db = TRY(db::Open(opened.cfg.DatabasePath()));
  return opened;
}

log::Logger newLogger(Writer& out, const config::Config& cfg) {
  return log::New(out, cfg.log.level, cfg.log.format);
}

Status requireMigrated(db::Pool& pool) {
  auto status = TRY(db::GetStatus(pool));
  if (!status.pending.empty()) {
    return Fail(Error::Msg(
        fmt::format("{} database migrations pending; run: {} migrate up", status.pending.size(), kProgramName)));
  }
  return {};
}

Result<Opened> openMigrated(const std::string& config_path) {
  Opened opened = TRY(open(config_path));
  TRY(requireMigrated(*opened.db));
  return opened;
}

void warnIfSchemaNewer(db::Pool& pool, const log::Logger& logger) {
  // Both are read only to warn; a failure here shows again where it matters.
  auto status = db::GetStatus(pool);
  auto known = db::LoadMigrations();
  // Guards the two back() calls below against empty lists.
  if (!status || !known || status->applied.empty() || known->empty()) return;
  const int64_t applied = status->applied.back().version;
  const int64_t executable = known->back().version;
  // The last entry of each list stands for its highest version: a database at 12 with an
  // executable at 11 warns, 11 with 11 does not.
  if (applied > executable) {
    logger.Warn("database schema is newer than this executable",
                {{"database_version", applied}, {"executable_version", executable}});
  }
}

}  // namespace tallowmere::cmd
