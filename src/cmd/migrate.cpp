/*
 * Applies, reverts or lists the migrations of the configured database. The command parses its
 * flags, insists on one word, opens the database and passes its pool to the migration functions,
 * then prints the counts or the listing they return.
 */
#include <fmt/format.h>

#include "cmd/commands.h"
#include "db/migrations.h"

namespace tallowmere::cmd {
namespace {

const char* const kMigrateUsage = "usage: migrate up|down|status";

// RFC 3339 to the second, as the status listing shows applied times.
std::string SecondsText(db::Instant t) {
  // Going through whole seconds drops the fraction before formatting.
  std::string text = db::FormatTime(db::Instant::FromUnix(t.UnixSeconds()));
  return text;
}

Status PrintStatus(db::Pool& pool, Writer& out) {
  auto status = TRY(db::GetStatus(pool));
  std::string text;
  for (const auto& m : status.applied) {
    // Version 7 prints as 0007, and names are padded to 24 columns so that the times line up.
    text += fmt::format("applied  {:04d} {:<24} {}\n", m.version, m.name, SecondsText(m.applied_at));
  }
  for (const auto& m : status.pending) text += fmt::format("pending  {:04d} {}\n", m.version, m.name);
  if (text.empty()) text = "no migrations found\n";
  return out.Write(text);
}

}  // namespace

Status cmdMigrate(const Args& args, Writer& out) {
  FlagSet flags("migrate");
  std::string& config_path = configFlag(flags);
  int& steps = flags.Int("steps", 1, "number of migrations to revert (down only)");
  TRY(flags.Parse(args));
  // Checked before opening, so a missing or extra word touches no database; an unknown word is
  // refused only afterwards.
  if (flags.Args().size() != 1) return Fail(Error::Msg(kMigrateUsage));

  Opened opened = TRY(open(config_path));
  db::Pool& pool = *opened.db;
  const std::string& word = flags.Args().front();
  if (word == "up") {
    int applied = TRY(db::MigrateUp(pool));
    return out.Write(fmt::format("applied {} migration(s) to {}\n", applied, opened.cfg.DatabasePath()));
  }
  if (word == "down") {
    int reverted = TRY(db::MigrateDown(pool, steps));
    return out.Write(fmt::format("reverted {} migration(s)\n", reverted));
  }
  if (word == "status") return PrintStatus(pool, out);
  return Fail(Error::Msg(kMigrateUsage));
}

}  // namespace tallowmere::cmd
