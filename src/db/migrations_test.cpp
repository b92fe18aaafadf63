/*
 * Exercises loading, status, up and down, partly on the embedded migrations and partly on small
 * folders written inline. The loader tests need no database, while the others each run on a fresh
 * one made by the fixture. Expected counts and names are spelled out, so adding an embedded
 * migration means updating them here.
 */
#include "db/migrations.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace tallowmere::db {
namespace {

using testutil::TempDir;

// Reduces the rows to their versions, so one comparison checks content, order and count together.
std::vector<int64_t> Versions(const std::vector<AppliedMigration>& applied) {
  std::vector<int64_t> out;
  for (const auto& a : applied) out.push_back(a.version);
  return out;
}

TEST(LoadMigrations, EmbeddedFolderHoldsFifteenPairs) {
  // Two files for each of 15 versions; this counts raw entries, before the loader skips or pairs
  // anything.
  EXPECT_EQ(EmbeddedMigrations().size(), 30u);
  auto migrations = LoadMigrations();
  ASSERT_TRUE(migrations) << migrations.error().Message();
  std::vector<std::string> names;
  for (const Migration& m : *migrations) {
    names.push_back(m.name);
    EXPECT_FALSE(m.up.empty());
    EXPECT_FALSE(m.down.empty());
  }
  // The position in this list is the version minus one, so the comparison also pins the order.
  EXPECT_EQ(names, (std::vector<std::string>{"init", "keys_mfa_authz", "files", "uploads_media_jobs", "share_links",
                                             "encryption_scan_devices", "versions_guard_access_invites",
                                             "import_meta", "content_quarantine", "sibling_name_fold",
                                             "second_factor_failures", "volume_totals", "import_duplicates",
                                             "link_visits", "children_order"}));
}

TEST(LoadMigrations, ChecksTheFolder) {
  struct Case {
    std::vector<MigrationFile> files;
    std::string error;  // empty: loads
  };
  // Each folder breaks one rule, in the order the loader checks them: separator, version,
  // direction, one name per version, both scripts present and non-empty, no gaps. The last two
  // must load: a file without the .sql ending is skipped, "1_a" pairs with "0001_a", and an empty
  // folder gives an empty list.
  const Case cases[] = {
      {{{"0001init.up.sql", "x"}}, R"(migrations: bad file name "0001init.up.sql")"},
      {{{"one_init.up.sql", "x"}}, R"(migrations: bad version in "one_init.up.sql")"},
      {{{"-001_init.up.sql", "x"}}, R"(migrations: bad version in "-001_init.up.sql")"},
      {{{"0001_init.sql", "x"}}, R"(migrations: "0001_init.sql" must end in .up.sql or .down.sql)"},
      {{{"0001_init.up.sql", "x"}, {"0001_other.down.sql", "y"}},
       R"(migrations: version 1 has two names: "init" and "other")"},
      {{{"0001_init.up.sql", "x"}}, "migrations: version 1 (init) needs both up and down files"},
      {{{"0001_init.up.sql", ""}, {"0001_init.down.sql", "y"}},
       "migrations: version 1 (init) needs both up and down files"},
      {{{"0001_a.up.sql", "x"}, {"0001_a.down.sql", "y"}, {"0003_c.up.sql", "x"}, {"0003_c.down.sql", "y"}},
       "migrations: versions must be contiguous from 1; found 3 at position 2"},
      {{{"0002_b.up.sql", "x"}, {"0002_b.down.sql", "y"}},
       "migrations: versions must be contiguous from 1; found 2 at position 1"},
      {{{"README.md", "notes"}, {"0001_a.down.sql", "y"}, {"1_a.up.sql", "x"}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    auto loaded = LoadMigrations(c.files);
    if (c.error.empty()) {
      EXPECT_TRUE(loaded) << loaded.error().Message();
    } else {
      // ASSERT rather than EXPECT, since reading the error of a result that loaded would be
      // invalid.
      ASSERT_FALSE(loaded) << c.error;
      EXPECT_EQ(loaded.error().Message(), c.error);
    }
  }
}

TEST(LoadMigrations, PairsFilesInAnyOrder) {
  // Neither the versions nor the directions are in order, so a loader that relied on neighbouring
  // files would mix up the scripts.
  const MigrationFile files[] = {
      {"0002_b.down.sql", "drop b"}, {"0001_a.up.sql", "make a"}, {"0002_b.up.sql", "make b"},
      {"0001_a.down.sql", "drop a"}};
  auto loaded = LoadMigrations(files);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].version, 1);
  EXPECT_EQ((*loaded)[0].up, "make a");
  EXPECT_EQ((*loaded)[1].name, "b");
  EXPECT_EQ((*loaded)[1].down, "drop b");
}

class MigrateTest : public ::testing::Test {
 protected:
  // Declared before the pool because members are destroyed in reverse: the pool closes its
  // database file before the folder object goes.
  TempDir dir_;
  std::unique_ptr<Pool> pool_ = std::move(Open(dir_ / "metadata.db").value());
};

TEST_F(MigrateTest, UpAppliesEverythingOnceWithItsRow) {
  auto before = GetStatus(*pool_);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->applied.empty());
  EXPECT_EQ(before->pending.size(), 15u);

  // Taken before the run, so that with a second reading afterwards it brackets each applied_at
  // value.
  Instant start = std::chrono::system_clock::now();
  EXPECT_EQ(MigrateUp(*pool_).value(), 15);
  // The second run finds nothing pending and reports 0 instead of failing on tables that exist
  // already.
  EXPECT_EQ(MigrateUp(*pool_).value(), 0);

  auto after = GetStatus(*pool_);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->pending.empty());
  EXPECT_EQ(Versions(after->applied), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(after->applied[1].name, "keys_mfa_authz");
  for (const auto& a : after->applied) {
    EXPECT_GE(a.applied_at, start);
    EXPECT_LE(a.applied_at, Instant(std::chrono::system_clock::now()));
  }
}

TEST_F(MigrateTest, DownRevertsTheNewestFirst) {
  ASSERT_EQ(MigrateUp(*pool_).value(), 15);
  // 15 - 7 leaves versions 1 to 8 applied, and 9 becomes the first pending one.
  EXPECT_EQ(MigrateDown(*pool_, 7).value(), 7);
  auto status = GetStatus(*pool_);
  EXPECT_EQ(Versions(status->applied), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_EQ(status->pending.size(), 7u);
  EXPECT_EQ(status->pending[0].version, 9);
  // The rows alone would not prove that the down scripts ran, so a table from each side of the
  // boundary is queried.
  EXPECT_FALSE(pool_->Exec("SELECT 1 FROM quarantined_blobs"));  // 0009 is gone
  EXPECT_TRUE(pool_->Exec("SELECT 1 FROM node_meta"));  // 0008 stays

  // Asking for more steps than remain is not an error: 20 are allowed, 8 are done. With nothing
  // applied the answer is 0.
  EXPECT_EQ(MigrateDown(*pool_, 20).value(), 8);
  EXPECT_TRUE(GetStatus(*pool_)->applied.empty());
  EXPECT_EQ(MigrateDown(*pool_, 1).value(), 0);

  // Going up again works only if the down scripts removed whatever the up scripts create, so this
  // checks the embedded pairs against each other.
  EXPECT_EQ(MigrateUp(*pool_).value(), 15);
  EXPECT_EQ(MigrateDown(*pool_, 20).value(), 15);
}

// A volume's used bytes start from its existing blob rows, and follow every
// later insert, move and removal of a row.
TEST_F(MigrateTest, VolumeTotalsStartFromTheRowsAndFollowThem) {
  std::vector<MigrationFile> before;
  for (const MigrationFile& f : EmbeddedMigrations()) {
    // Comparing text is enough because the versions are zero-padded to four digits. "0011_..."
    // sorts below "0012", while "0012_..." is longer than it and sorts above, which leaves 11
    // pairs.
    if (f.name < "0012") before.push_back(f);
  }
  ASSERT_EQ(MigrateUp(*pool_, before).value(), 11);
  for (const char* id : {"v1", "v2"}) {
    ASSERT_TRUE(pool_->Exec("INSERT INTO volumes (id, label, root_path, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                            id, id, std::string("/srv/") + id, Now(), Now()));
  }
  // Both rows exist before migration 12 runs, so the 100 + 20 = 120 expected below can only come
  // from its reading existing rows.
  for (auto [id, size] : {std::pair{"b1", 100}, {"b2", 20}}) {
    ASSERT_TRUE(pool_->Exec("INSERT INTO blobs (id, volume_id, sha256, size, created_at) VALUES (?, 'v1', ?, ?, ?)",
                            id, id, size, Now()));
  }
  ASSERT_EQ(MigrateUp(*pool_).value(), 4);  // with the later ones
  auto used = [&](const char* volume) {
    return pool_->QueryRow("SELECT used_bytes FROM volumes WHERE id = ?", volume).value().Int(0);
  };
  EXPECT_EQ(used("v1"), 120);
  EXPECT_EQ(used("v2"), 0);

  struct Step {
    const char* sql;
    int64_t v1, v2;
  };
  // The steps build on each other, so their order matters. From 120 and 0, adding 7 to v2 gives
  // 120 and 7; moving b2 shifts 20, giving 100 and 27; growing b3 from 7 to 9 gives 29; a refcount
  // change alters neither total; deleting b1 takes the last 100 from v1.
  const Step steps[] = {
      {"INSERT INTO blobs (id, volume_id, sha256, size, created_at) VALUES ('b3', 'v2', 'b3', 7, 'now')", 120, 7},
      {"UPDATE blobs SET volume_id = 'v2' WHERE id = 'b2'", 100, 27},
      {"UPDATE blobs SET size = 9 WHERE id = 'b3'", 100, 29},
      {"UPDATE blobs SET refcount = refcount + 1", 100, 29},
      {"DELETE FROM blobs WHERE id = 'b1'", 0, 29},
  };
  for (const Step& step : steps) {
    // Names the statement in a failure message, since the assertions are shared by all steps.
    SCOPED_TRACE(step.sql);
    ASSERT_TRUE(pool_->Exec(step.sql));
    EXPECT_EQ(used("v1"), step.v1);
    EXPECT_EQ(used("v2"), step.v2);
  }
}

TEST_F(MigrateTest, DownNeedsPositiveSteps) {
  for (int steps : {0, -1}) {
    auto reverted = MigrateDown(*pool_, steps);
    ASSERT_FALSE(reverted);
    EXPECT_EQ(reverted.error().Message(), "migrate down: steps must be positive");
  }
}

TEST_F(MigrateTest, RowOfANewerBuildCountsAsApplied) {
  ASSERT_EQ(MigrateUp(*pool_).value(), 15);
  // Version 16 is one past the last embedded migration, standing for a database that a newer build
  // has already upgraded.
  ASSERT_TRUE(pool_->Exec("INSERT INTO schema_migrations (version, name, applied_at) VALUES (16, 'future', ?)",
                          Now()));
  auto status = GetStatus(*pool_);
  ASSERT_TRUE(status);
  EXPECT_EQ(Versions(status->applied).back(), 16);
  EXPECT_TRUE(status->pending.empty());

  // The newest row is the one without a script, so the run stops before reverting anything and all
  // 16 rows remain.
  auto reverted = MigrateDown(*pool_, 1);
  ASSERT_FALSE(reverted);
  EXPECT_EQ(reverted.error().Message(), "migrate down: applied version 16 has no file");
  EXPECT_EQ(GetStatus(*pool_)->applied.size(), 16u);
}

TEST_F(MigrateTest, FailingScriptLeavesNothingOfItsStep) {
  // The second script fails only at its last statement, after a table and an index were created,
  // so there is real work to undo.
  const MigrationFile files[] = {
      {"0001_base.up.sql", "CREATE TABLE base (x);"},
      {"0001_base.down.sql", "DROP TABLE base;"},
      {"0002_broken.up.sql", "CREATE TABLE half (x); CREATE INDEX half_x ON half (x); INSERT INTO missing VALUES (1);"},
      {"0002_broken.down.sql", "DROP TABLE half;"},
  };
  auto applied = MigrateUp(*pool_, files);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Message(), "migration 0002_broken up: no such table: missing");

  // Only base may be left: the first migration committed on its own, while half and its index went
  // with the failed transaction.
  auto objects = pool_->QueryAll("SELECT name FROM sqlite_master WHERE name IN ('base', 'half', 'half_x')");
  ASSERT_TRUE(objects);
  ASSERT_EQ(objects->size(), 1u);
  EXPECT_EQ((*objects)[0].Text(0), "base");
  auto status = GetStatus(*pool_, files);
  EXPECT_EQ(Versions(status->applied), std::vector<int64_t>{1});
  ASSERT_EQ(status->pending.size(), 1u);
  EXPECT_EQ(status->pending[0].name, "broken");
}

TEST_F(MigrateTest, FailingDownScriptKeepsItsMigration) {
  // The first DROP succeeds and the second fails, so base survives only if the whole script is
  // rolled back.
  const MigrationFile files[] = {
      {"0001_base.up.sql", "CREATE TABLE base (x);"},
      {"0001_base.down.sql", "DROP TABLE base; DROP TABLE missing;"},
  };
  ASSERT_EQ(MigrateUp(*pool_, files).value(), 1);
  auto reverted = MigrateDown(*pool_, 1, files);
  ASSERT_FALSE(reverted);
  EXPECT_EQ(reverted.error().Message(), "migration 0001_base down: no such table: missing");
  // Table and row must agree: base can be read again and its migration still counts as applied.
  EXPECT_TRUE(pool_->Exec("SELECT x FROM base"));
  EXPECT_EQ(GetStatus(*pool_, files)->applied.size(), 1u);
}

TEST_F(MigrateTest, BrokenFolderStopsEveryOperation) {
  const MigrationFile files[] = {{"0001_a.up.sql", "CREATE TABLE a (x);"}};
  const std::string expected = "migrations: version 1 (a) needs both up and down files";
  // All three report the loader's message unchanged, since each loads the folder before doing any
  // work on the database.
  EXPECT_EQ(GetStatus(*pool_, files).error().Message(), expected);
  EXPECT_EQ(MigrateUp(*pool_, files).error().Message(), expected);
  EXPECT_EQ(MigrateDown(*pool_, 1, files).error().Message(), expected);
}

}  // namespace
}  // namespace tallowmere::db
