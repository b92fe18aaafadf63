// The backup command: a backup into a folder, a check of one, and a data
// folder rebuilt from one. Only `run` opens the server's database.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "backup/backup.h"
#include "blobs/blobs.h"
#include "cmd/commands.h"
#include "cmd/data_owner.h"
#include "cmd/host.h"

namespace tallowmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Doubles as the error text of `cmdBackup` when the first word names no subcommand or there is
// none.
constexpr std::string_view kBackupUsage =
    "usage:\n"
    "  backup run -target DIR            copy the database and every blob to DIR (incremental)\n"
    "  backup verify -target DIR [-sample N]\n"
    "  backup restore -target DIR -volume DIR [-force]\n"
    "                                    rebuild a server from a backup; then run\n"
    "                                    admin recover-owner -recovery-key ... to restore the master key";

// The outcome's result and its error are looked at separately. A run that carries both prints its
// figures first and then fails, so the operator still sees what was copied.
Status cmdBackupRun(const Args& args, Writer& out) {
  FlagSet flags("backup run");
  std::string& config_path = configFlag(flags);
  std::string& target = flags.String("target", "", "backup directory (defaults to storage.backup_target)");
  TRY(flags.Parse(args));
  Opened opened = TRY(openMigrated(config_path));
  // A folder named here is chosen here, as on the Backups page.
  const bool chosen_here = !target.empty();
  // `target` refers to the flag's own value, so this assignment overwrites what was typed.
  // `chosen_here` has to be worked out before it: with no -target and a configured /mnt/b,
  // `target` becomes /mnt/b while `choose` stays false.
  if (target.empty()) target = opened.cfg.storage.backup_target;
  if (target.empty()) return Fail(Error::Msg("-target is required (or set storage.backup_target)"));
  blobs::Store store(*opened.db, blobs::CleanPath(opened.cfg.data_dir));
  backup::RunOutcome run = backup::Run({}, *opened.db, store, target,
                                       {.choose = chosen_here,
                                        .rehash_days = opened.cfg.storage.backup_rehash_days,
                                        .interval_hours = opened.cfg.storage.backup_interval_hours});
  if (run.result) {
    std::string text = fmt::format("backup to {}: {} of {} blobs copied ({} bytes), database copied\n",
                                   run.result->target, run.result->blobs_copied, run.result->blobs_total,
                                   run.result->bytes_copied);
    if (run.result->rehashed > 0) {
      text += fmt::format("  {} present copy(ies) re-hashed, {} repaired\n", run.result->rehashed, run.result->repaired);
    }
    // These errors are printed but do not decide the exit status here; `run.err` alone does that.
    for (const std::string& error : run.result->errors) text += "  error: " + error + "\n";
    TRY(out.Write(text));
  }
  if (run.err) return Fail(std::move(*run.err));
  return {};
}

// Works from the backup folder alone. There is no -config flag and no database is opened, so a
// backup can be checked on a machine without the server's data folder.
Status cmdBackupVerify(const Args& args, Writer& out) {
  FlagSet flags("backup verify");
  std::string& target = flags.String("target", "", "backup directory");
  int& sample = flags.Int("sample", 50, "number of blobs to re-hash");
  TRY(flags.Parse(args));
  if (target.empty()) return Fail(Error::Msg("-target is required"));
  backup::Verification verified = TRY(backup::Verify({}, target, sample));
  std::string text = fmt::format("verified {} blob(s), {} bad\n", verified.checked, verified.bad.size());
  for (const std::string& sha256 : verified.bad) text += "  corrupt or missing: " + sha256 + "\n";
  // Written before the verdict, so the list of digests reaches the operator on failure too. With
  // 50 checked and 2 bad, the output is the count line, two digest lines and then the error.
  TRY(out.Write(text));
  if (!verified.bad.empty()) return Fail(Error::Msg("backup verification failed"));
  return {};
}

// Loads the configuration without opening the database, because the data folder may not hold one
// yet. The steps run in a fixed order: take the owner's identity, refuse when a server answers,
// restore, report.
Status cmdBackupRestore(const Args& args, Writer& out) {
  FlagSet flags("backup restore");
  std::string& config_path = configFlag(flags);
  std::string& target = flags.String("target", "", "backup directory");
  std::string& volume = flags.String("volume", "", "directory that will hold the restored blobs (becomes the volume)");
  bool& force = flags.Bool("force", false, "overwrite an existing database in data_dir");
  TRY(flags.Parse(args));
  if (target.empty() || volume.empty()) return Fail(Error::Msg("-target and -volume are required"));
  config::Config cfg = TRY(config::Load(config_path));
  // Has to precede `backup::Restore`, which writes into the data folder. The change of identity
  // lasts for the rest of the process.
  TRY(ActAsDataOwner(cfg.data_dir));
  // A server that answers on its address still has the database open,
  // whatever its locks show.
  std::error_code unreadable;  // an unreadable folder is the restore's own error to give
  // The server is asked only when -force is given and a database file is present; otherwise the
  // condition stops early and no request is made. Any HTTP status counts as an answer, even an
  // error status, since `askHealth` fails only when none came.
  if (force && fs::exists(fs::path(cfg.data_dir) / "metadata.db", unreadable) &&
      askHealth(localURL(cfg.listen), 2s).has_value()) {
    return Fail(Error::Msg("backup: a server is using the data directory; stop it before restoring"));
  }
  const backup::Restored restored = TRY(backup::Restore({}, target, cfg.data_dir, volume, force));
  std::string text = fmt::format("restored database and {} blob(s) into {}\n", restored.copied, volume);
  constexpr size_t kListed = 10;
  // At most ten blobs are listed. With 12 missing, ten lines appear and then "and 2 more"; with
  // exactly ten, there is no closing line.
  for (size_t i = 0; i < std::min(restored.missing.size(), kListed); ++i) {
    const backup::Unrestored& blob = restored.missing[i];
    text += fmt::format("  not restored: {} {}: {}\n", blob.sha256,
                        blob.name.empty() ? "(no file names it)" : fmt::format("\"{}\"", blob.name), blob.error);
  }
  // The comparison also keeps the unsigned subtraction from wrapping around.
  if (restored.missing.size() > kListed) text += fmt::format("  and {} more\n", restored.missing.size() - kListed);
  text += fmt::format(
      "next: {} admin recover-owner -recovery-key \"XXXX-...\" -password-stdin   (restores the master key from the "
      "Recovery Kit)\n",
      kProgramName);
  TRY(out.Write(text));
  // Missing blobs make the command fail even though the restore itself returned normally. The
  // listing and the next step are already written by then.
  if (restored.missing.empty()) return {};
  return Fail(Error::Msg(fmt::format("backup: {} blob(s) could not be restored; the server will start with those files "
                                     "missing, and its health report names them",
                                     restored.missing.size())));
}

}  // namespace

// For `backup run -target /mnt/b`, `word` is "run" and `rest` holds the two remaining words. The
// empty case is handled apart because `front()` and `begin() + 1` need at least one element.
Status cmdBackup(const Args& args, Writer& out) {
  const std::string word = args.empty() ? "" : args.front();
  const Args rest = args.empty() ? Args{} : Args(args.begin() + 1, args.end());
  if (word == "run") return cmdBackupRun(rest, out);
  if (word == "verify") return cmdBackupVerify(rest, out);
  if (word == "restore") return cmdBackupRestore(rest, out);
  return Fail(Error::Msg(std::string(kBackupUsage)));
}

}  // namespace tallowmere::cmd
