// The doctor command: the effective configuration and the health checks
// with a verdict, also before any database exists.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>

#include "auth/password.h"
#include "blobs/blobs.h"
#include "cmd/commands.h"
#include "cmd/data_owner.h"
#include "cmd/host.h"
#include "health/health.h"
#include "kernel/text.h"
#include "keys/keys.h"
#include "mail/mail.h"
#include "media/media.h"
#include "setup/setup.h"
#include "users/users.h"

namespace tallowmere::cmd {
namespace {

namespace fs = std::filesystem;

// Works byte by byte. The cast to unsigned char is needed because `std::toupper` is undefined for
// negative values, which a plain char can hold.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// An unset option is a third state, distinct from false: it prints "auto", where false prints
// "never".
std::string SecureCookies(const std::optional<bool>& setting) {
  if (!setting) return "auto";
  return *setting ? "always" : "never";
}

// Labels are padded so that values start in the 18th column. The tests search for labels with
// their exact spacing, so a changed width has to be changed there too.
std::string ConfigurationReport(const config::Config& cfg) {
  std::string out = fmt::format("{} {}\n", kProgramName, kVersion);
  out += fmt::format("product name     {}\n", cfg.branding.product_name);
  if (!cfg.branding.support_url.empty()) out += fmt::format("support_url      {}\n", cfg.branding.support_url);
  out += fmt::format("data_dir         {}\n", cfg.data_dir);
  out += fmt::format("listen           {}\n", cfg.listen);
  out += fmt::format("public_url       {}\n", cfg.public_url.empty() ? "(not set)" : cfg.public_url);
  out += fmt::format("session_ttl      {}\n", cfg.security.session_ttl.String());
  out += fmt::format("lockout          {} failures for {}\n", cfg.security.login_max_failures,
                     cfg.security.lockout_duration.String());
  out += fmt::format("secure_cookies   {}\n", SecureCookies(cfg.security.secure_cookies));
  const config::RelyingParty rp = cfg.PasskeyRelyingParty();
  if (rp.offered) {
    out += fmt::format("passkeys         rp_id={} origins=[{}]\n", rp.id, fmt::join(rp.origins, " "));
  } else {
    out += "passkeys         disabled (set public_url or security.passkeys)\n";
  }
  out += fmt::format("log              {}/{}\n", cfg.log.level, cfg.log.format);
  return out;
}

// The status takes five columns and the name 38, so "OK" is followed by four blanks before the
// name. A longer name is not cut; it pushes its detail to the right.
std::string ChecksReport(const health::Report& report) {
  const health::System& sys = report.system;
  std::string out = fmt::format("\nsystem           {} {}, {} cpu, {}\n", sys.os, sys.arch, sys.cpus,
                                sys.model.empty() ? "generic" : sys.model);
  for (const health::Check& check : report.checks) {
    out += fmt::format("{:<5} {:<38} {}\n", Upper(check.status), check.name, check.detail);
    // Six blanks stand for the status column and its separator, which puts the arrow under the
    // detail of the line above.
    if (!check.hint.empty()) out += fmt::format("      {:<38} -> {}\n", "", check.hint);
  }
  return out;
}

// What the checks read of a server's state, when its database exists.
struct ServerState {
  // Declared first because the other services are built on it: members are destroyed in reverse
  // order, so the pool goes last.
  std::unique_ptr<db::Pool> db;
  std::unique_ptr<blobs::Store> store;
  std::optional<keys::Ring> ring;
  std::unique_ptr<mail::Service> mail;
  std::unique_ptr<setup::Service> setup;
};

// Uses `db::Open` without `requireMigrated`, so pending migrations are not refused at this point.
// Besides building the state, it fills in the checker's pointers and callbacks, which must happen
// before `Checker::Run`.
Result<ServerState> OpenServerState(const config::Config& cfg, health::Checker& checker, const blobs::Environment& drive) {
  ServerState state;
  state.db = TRY(db::Open(fs::path(cfg.data_dir) / "metadata.db"));
  state.store = std::make_unique<blobs::Store>(*state.db, blobs::CleanPath(cfg.data_dir), drive);
  // A key that cannot be loaded is no error here: the ring stays empty and the remaining services
  // are still built.
  if (auto ring = keys::Load(cfg.data_dir)) state.ring.emplace(std::move(*ring));
  const keys::Ring* ring = state.ring ? &*state.ring : nullptr;
  state.mail = std::make_unique<mail::Service>(*state.db, ring);
  // Setup points at the checker, and the checker later gets a callback into setup, so both must be
  // alive while the checks run.
  state.setup = std::make_unique<setup::Service>(
      setup::Deps{.db = *state.db, .ring = ring, .store = state.store.get(), .health = &checker,
                  .mail = state.mail.get(), .config = cfg});
  checker.db = state.db.get();
  checker.store = state.store.get();
  // The callbacks capture the service's address and not the local `state`, which is gone once this
  // function returns.
  checker.mail_configured = [mail = state.mail.get()](std::stop_token) { return mail->Configured(); };
  checker.mail_failure = [mail = state.mail.get()](std::stop_token) -> std::optional<health::MailFailure> {
    std::optional<mail::DeliveryFailure> failed = mail->LastFailure();
    if (!failed) return std::nullopt;
    return health::MailFailure{.at = failed->at, .reason = failed->error};
  };
  checker.backup_target = [setup = state.setup.get()](std::stop_token) { return setup->BackupTarget(); };
  return state;
}

}  // namespace

Status cmdDoctor(const Args& args, Writer& out, const blobs::Environment& drive) {
  FlagSet flags("doctor");
  std::string& config_path = configFlag(flags);
  bool& json = flags.Bool("json", false, "print the report as JSON");
  bool& fast = flags.Bool("fast", false, "skip checks that run external tools");
  TRY(flags.Parse(args));
  const config::Config cfg = TRY(config::Load(config_path));
  // The checks then see the data folder as the service does.
  TRY(ActAsDataOwner(cfg.data_dir));
  // Written ahead of the checks, so the configuration is visible even when opening the database
  // then fails. With -json it is left out, which keeps the output a single JSON document.
  if (!json) TRY(out.Write(ConfigurationReport(cfg)));

  // Declared before `state`, and so destroyed after it, because the setup service in `state` holds
  // the checker's address.
  health::Checker checker{.cfg = cfg, .version = kVersion, .disk_stat = drive.disk_stat};
  std::optional<ServerState> state;
  // Without a database file `state` stays empty, and the checker runs with no pool, store or
  // callbacks set.
  if (fs::exists(fs::path(cfg.data_dir) / "metadata.db")) state = TRY(OpenServerState(cfg, checker, drive));
  checker.ffmpeg_path = media::FindTools(cfg.media.ffmpeg_path, cfg.media.ffprobe_path).FFmpeg;
  const health::Report report = checker.Run({}, /*system_only=*/false, fast);

  if (json) {
    TRY(out.Write(IndentedJSON(boost::json::value_from(report)) + "\n"));
  } else {
    std::string text = ChecksReport(report);
    // A count that fails is taken as 1, so a database error does not produce the advice to create
    // an owner.
    if (state && users::CountOwners(*state->db).value_or(1) == 0) {
      text += fmt::format("\nNo owner yet: run `{} setup code` and open the address it prints.\n", kProgramName);
    }
    // Runs in text mode even with -fast; the line is left out when no suggestion comes back.
    if (auto suggested = auth::Calibrate(std::chrono::milliseconds(250))) {
      text += fmt::format("\nsuggested argon2 for this machine: memory_kib={} time={} threads={}\n",
                          suggested->memory_kib, suggested->time, static_cast<int>(suggested->threads));
    }
    text += fmt::format("overall: {}\n", Upper(report.status));
    TRY(out.Write(text));
  }
  // Only an overall fail makes the command fail, in both output modes; a warning still ends in
  // success.
  if (report.status == health::kFail) return Fail(Error::Msg("one or more checks failed"));
  return {};
}

}  // namespace tallowmere::cmd
