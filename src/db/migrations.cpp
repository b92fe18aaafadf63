/*
 * Turns a set of named script files into checked migrations and moves a database up or down
 * through them. The loader groups files by version, rejects a malformed set, and yields a list
 * where version v sits at index v - 1. The status query joins that list with the rows of
 * schema_migrations to tell applied from pending. Up and down both start from that status and run
 * one transaction per migration, so script and row change together.
 */
#include "db/migrations.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "kernel/text.h"

namespace tallowmere::db {
namespace {

Error Problem(std::string message) { return Error::Msg("migrations: " + message); }

// A decimal version such as "0001"; nullopt for anything else.
std::optional<int64_t> ParseVersion(std::string_view text) {
  int64_t version = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
  // from_chars alone would accept a leading minus and stop quietly at the first non-digit, so "-1"
  // and "12x" need the extra tests. Overflow arrives through ec. The emptiness test comes first
  // because front() needs a character.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || text.front() == '-') {
    return std::nullopt;
  }
  return version;
}

// Files "<version>_<name>.up.sql" and "<version>_<name>.down.sql", by version.
Result<std::map<int64_t, Migration>> GroupByVersion(std::vector<MigrationFile> files) {
  // Sorting makes the outcome, including which error is reported first, independent of the order
  // the caller passes.
  std::ranges::sort(files, {}, &MigrationFile::name);
  std::map<int64_t, Migration> byVersion;
  for (const MigrationFile& file : files) {
    if (!file.name.ends_with(".sql")) continue;
    std::string_view base = file.name.substr(0, file.name.size() - 4);
    // The first underscore splits, so the name may hold more of them: "0002_keys_mfa_authz.up.sql"
    // gives version 2 and name "keys_mfa_authz".
    size_t underscore = base.find('_');
    if (underscore == std::string_view::npos) return Fail(Problem("bad file name " + Quote(file.name)));
    auto version = ParseVersion(base.substr(0, underscore));
    if (!version) return Fail(Problem("bad version in " + Quote(file.name)));
    std::string_view rest = base.substr(underscore + 1);
    bool up = rest.ends_with(".up");
    if (!up && !rest.ends_with(".down")) {
      return Fail(Problem(Quote(file.name) + " must end in .up.sql or .down.sql"));
    }
    std::string name(rest.substr(0, rest.size() - (up ? 3 : 5)));
    // The first file of a version fixes its name and the other must agree. The key is the parsed
    // number, so "1_a" and "0001_a" form one pair.
    auto [it, first] = byVersion.try_emplace(*version, Migration{*version, name, {}, {}});
    if (!first && it->second.name != name) {
      return Fail(Problem(fmt::format("version {} has two names: {} and {}", *version, Quote(it->second.name),
                                      Quote(name))));
    }
    (up ? it->second.up : it->second.down) = std::string(file.text);
  }
  return byVersion;
}

// Runs a migration script and its bookkeeping statement as one transaction.
template <typename... Args>
Status RunStep(Pool& pool, std::string_view script, std::string_view bookkeeping, const Args&... args) {
  // An early return from either statement skips Commit, so a script never takes effect without its
  // row change.
  Tx tx = TRY(pool.BeginWrite());
  TRY(tx.ExecScript(script));
  TRY(tx.Exec(bookkeeping, args...));
  return tx.Commit();
}

std::string StepName(const Migration& m, std::string_view direction) {
  return fmt::format("migration {:04d}_{} {}", m.version, m.name, direction);
}

}  // namespace

Result<std::vector<Migration>> LoadMigrations(std::span<const MigrationFile> files) {
  auto byVersion = TRY(GroupByVersion({files.begin(), files.end()}));
  std::vector<Migration> migrations;
  for (auto& [version, m] : byVersion) {
    // An empty script counts the same as an absent file.
    if (m.up.empty() || m.down.empty()) {
      return Fail(Problem(fmt::format("version {} ({}) needs both up and down files", version, m.name)));
    }
    migrations.push_back(std::move(m));
  }
  for (size_t i = 0; i < migrations.size(); ++i) {
    // MigrateDown relies on this to index by version. Versions 1 and 3 fail at i = 1, where 2 is
    // expected.
    if (migrations[i].version != static_cast<int64_t>(i + 1)) {
      return Fail(Problem(fmt::format("versions must be contiguous from 1; found {} at position {}",
                                      migrations[i].version, i + 1)));
    }
  }
  return migrations;
}

Result<MigrationStatus> GetStatus(Pool& pool, std::span<const MigrationFile> files) {
  // Loading comes first, so a bad folder fails before the database is touched.
  std::vector<Migration> migrations = TRY(LoadMigrations(files));
  TRY(pool.Exec(
      "CREATE TABLE IF NOT EXISTS schema_migrations ("
      "version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL)"));
  auto rows = TRY(pool.QueryAll("SELECT version, name, applied_at FROM schema_migrations ORDER BY version"));
  MigrationStatus status;
  for (const Row& row : rows) status.applied.push_back({row.Int(0), row.Text(1), row.Time(2)});
  for (Migration& m : migrations) {
    // Only the version is compared; a differing name in the row goes unnoticed.
    bool applied = std::ranges::any_of(status.applied, [&](const auto& a) { return a.version == m.version; });
    if (!applied) status.pending.push_back(std::move(m));
  }
  return status;
}

Result<int> MigrateUp(Pool& pool, std::span<const MigrationFile> files) {
  MigrationStatus status = TRY(GetStatus(pool, files));
  int applied = 0;
  for (const Migration& m : status.pending) {
    TRY_CTX(RunStep(pool, m.up, "INSERT INTO schema_migrations (version, name, applied_at) VALUES (?, ?, ?)",
                    m.version, m.name, Now()),
            StepName(m, "up"));
    ++applied;
  }
  return applied;
}

Result<int> MigrateDown(Pool& pool, int steps, std::span<const MigrationFile> files) {
  if (steps <= 0) return Fail(Error::Msg("migrate down: steps must be positive"));
  // Loaded separately because the status carries scripts for pending migrations only, and
  // reverting needs those of applied ones.
  std::vector<Migration> migrations = TRY(LoadMigrations(files));
  MigrationStatus status = TRY(GetStatus(pool, files));
  int reverted = 0;
  for (auto it = status.applied.rbegin(); it != status.applied.rend() && reverted < steps; ++it) {
    // Checked before indexing: with 15 migrations, a row of version 16 would read past the end.
    // Steps already reverted in this call stay reverted.
    if (it->version < 1 || it->version > static_cast<int64_t>(migrations.size())) {
      return Fail(Error::Msg(fmt::format("migrate down: applied version {} has no file", it->version)));
    }
    const Migration& m = migrations[static_cast<size_t>(it->version - 1)];
    TRY_CTX(RunStep(pool, m.down, "DELETE FROM schema_migrations WHERE version = ?", m.version), StepName(m, "down"));
    ++reverted;
  }
  return reverted;
}

}  // namespace tallowmere::db
