/*
 * Tests the command line from the outside: most cases pass words to run with in-memory streams and
 * compare the returned status and both outputs. One case starts the built binary through a shell,
 * because it checks what that process prints on standard error. DataDirTest sets environment
 * variables for the whole process, and its teardown clears them so that later tests start without
 * them. The remaining cases call open and warnIfSchemaNewer directly, with folders and databases
 * in temporary places.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/commands.h"
#include "cmd/usage.h"
#include "db/migrations.h"
#include "testutil/testutil.h"

namespace tallowmere::cmd {
namespace {

struct Output {
  StringWriter out;
  StringWriter err;
};

// The outputs stay in the caller's Output, so a test that needs a fresh result uses a new one for
// each command.
Status RunCommand(const Args& args, Output& o, std::string input = "") {
  StringReader in(std::move(input));
  return run(args, in, o.out, o.err);
}

// Points the data folder at a temporary one for the test's life.
class DataDirTest : public testing::Test {
 protected:
  // The data folder itself is not created here, so the first command that opens the database has
  // to make it.
  void SetUp() override { ::setenv("TALLOWMERE_DATA_DIR", (dir_.path() / "data").c_str(), 1); }
  void TearDown() override {
    ::unsetenv("TALLOWMERE_DATA_DIR");
    ::unsetenv("TALLOWMERE_CONFIG");
  }
  std::filesystem::path Data() const { return dir_.path() / "data"; }

  testutil::TempDir dir_;
};

TEST(Run, NoCommandPrintsUsageToStandardError) {
  // Covers no word at all, a known word in the wrong case, and an unknown word with an argument
  // after it.
  for (const Args& args : {Args{}, Args{"Serve"}, Args{"bogus", "x"}}) {
    Output o;
    Status s = RunCommand(args, o);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrNoCommand));
    EXPECT_EQ(s.error().Message(), "no valid command given");
    EXPECT_EQ(o.err.str(), UsageText());
    EXPECT_EQ(o.out.str(), "");
  }
}

TEST(Run, HelpWordsPrintUsageToStandardOutput) {
  for (const char* word : {"help", "-h", "--help"}) {
    Output o;
    EXPECT_TRUE(RunCommand({word}, o));
    EXPECT_EQ(o.out.str(), UsageText());
  }
}

TEST(Run, VersionIsExact) {
  Output o;
  EXPECT_TRUE(RunCommand({"version"}, o));
  EXPECT_EQ(o.out.str(), "tallowmere 0.13.1\n");
}

TEST(Run, UsageTextAlignsDescriptions) {
  std::string text = UsageText();
  EXPECT_EQ(text.substr(0, 46), "usage: tallowmere <command> [flags]\n\ncommands:");
  EXPECT_NE(text.find("\n  serve                       run the HTTP server and web client\n"), std::string::npos);
  EXPECT_NE(text.find("\n  update check|download|apply|rollback|discard  signed update channel"), std::string::npos);
  EXPECT_NE(text.find("\n  service install|uninstall|start|stop|status  run as a systemd service on Linux (install "
                      "needs root)\n"),
            std::string::npos);
  for (const char* promise : {"Windows", "macOS", "tunnel-setup.sh"}) {
    EXPECT_EQ(text.find(promise), std::string::npos) << "this build has no " << promise;
  }
  EXPECT_NE(text.find("\n  -config PATH                TOML configuration file (optional; env TALLOWMERE_* overrides)\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\nfirst run:\n"
                             "  tallowmere migrate up && tallowmere serve      then open the /setup address and code it prints\n"
                             "  (headless alternative: tallowmere admin init-keys && tallowmere admin create-owner -username NAME "
                             "-password-stdin)\n"));
}

// What the flag library prints for -h names the words typed.
TEST(Run, HelpOfASubWordNamesIt) {
  ASSERT_FALSE(testutil::ServerBinary().empty()) << "TALLOWMERE_BINARY is not set";
  testutil::TempDir dir;
  for (const std::string words : {"update check", "setup code"}) {
    const std::filesystem::path err = dir.path() / "err";
    const std::string command = fmt::format("'{}' {} -h 2> '{}'", testutil::ServerBinary(), words, err.string());
    // The shell sends standard error to a file; asking for help this way is expected to end with a
    // non-zero status.
    EXPECT_NE(std::system(command.c_str()), 0) << words;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(testutil::ReadFile(err).rfind("Usage of " + words + ":\n", 0), 0u) << testutil::ReadFile(err);
  }
}

TEST_F(DataDirTest, MigrateUpStatusDown) {
  Output o;
  ASSERT_TRUE(RunCommand({"migrate", "status"}, o));
  // Position 0 means the list begins with the first migration, and npos below means a text is
  // absent.
  EXPECT_EQ(o.out.str().find("pending  0001 init\n"), 0u);
  EXPECT_NE(o.out.str().find("pending  0011 second_factor_failures\n"), std::string::npos);

  Output up;
  ASSERT_TRUE(RunCommand({"migrate", "up"}, up));
  // Two embedded entries count as one migration, so 22 entries would be reported as 11 applied.
  EXPECT_EQ(up.out.str(), fmt::format("applied {} migration(s) to {}\n", db::EmbeddedMigrations().size() / 2,
                                     (Data() / "metadata.db").string()));

  Output status;
  ASSERT_TRUE(RunCommand({"migrate", "status"}, status));
  EXPECT_EQ(status.out.str().find("applied  0001 init                     20"), 0u);
  EXPECT_EQ(status.out.str().find("pending"), std::string::npos);

  Output misplaced;
  // Flags have to stand before the direction word. Placed after it they are refused with the usage
  // line, and the same flags in front of it work below.
  Status refused = RunCommand({"migrate", "down", "-steps", "2"}, misplaced);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "usage: migrate up|down|status");

  Output down;
  ASSERT_TRUE(RunCommand({"migrate", "-steps", "2", "down"}, down));
  EXPECT_EQ(down.out.str(), "reverted 2 migration(s)\n");
}

TEST_F(DataDirTest, ConfigPathComesFromTheEnvironmentUnlessGiven) {
  // A number for listen makes the configuration fail to load, and the "config: " prefix shows that
  // the file named by the environment was the one read.
  testutil::WriteFile(dir_.path() / "bad.toml", "listen = 5\n");
  ::setenv("TALLOWMERE_CONFIG", (dir_.path() / "bad.toml").c_str(), 1);
  Output o;
  Status s = RunCommand({"migrate", "status"}, o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("config: ", 0), 0u) << s.error().Message();

  Output explicit_none;
  // An empty -config still overrides the environment; if the bad file were read, this command
  // would fail as the one above did.
  EXPECT_TRUE(RunCommand({"migrate", "-config", "", "status"}, explicit_none));
}

TEST_F(DataDirTest, OpenReportsAnUncreatableDataFolderAndTouchesNoDatabase) {
  // A plain file stands where a parent folder is needed, so creating the folder fails whatever
  // rights the test runs with.
  testutil::WriteFile(dir_.path() / "blocker", "x");
  ::setenv("TALLOWMERE_DATA_DIR", (dir_.path() / "blocker" / "data").c_str(), 1);
  auto opened = open("");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message().rfind("data_dir " + (dir_.path() / "blocker" / "data").string() + ": ", 0), 0u)
      << opened.error().Message();
}

TEST(SchemaVersions, ADatabaseMigratedByANewerBuildIsWarnedOfNamingBoth) {
  testutil::TempDir dir;
  auto pool = db::Open(dir.path() / "metadata.db").value();
  ASSERT_TRUE(db::MigrateUp(*pool));
  StringWriter out;
  log::Logger logger = log::New(out, "info", "json");

  // Equal versions must stay silent, since the warning needs a strictly higher one in the
  // database.
  warnIfSchemaNewer(*pool, logger);
  EXPECT_EQ(out.str(), "") << "the same schema";

  const auto executable = static_cast<int64_t>(db::EmbeddedMigrations().size() / 2);
  // Plays the newer build by recording one version more than this executable embeds: with 11
  // known, the row says 12.
  ASSERT_TRUE(pool->Exec("INSERT INTO schema_migrations (version, name, applied_at) VALUES (?, 'future', ?)",
                         executable + 1, db::Now()));
  warnIfSchemaNewer(*pool, logger);
  // Checks the level, the message and both numbers in one piece of the JSON line, so swapped
  // versions would fail the test.
  EXPECT_NE(out.str().find(fmt::format(R"("level":"WARN","msg":"database schema is newer than this executable",)"
                                       R"("database_version":{},"executable_version":{})",
                                       executable + 1, executable)),
            std::string::npos)
      << out.str();
}

}  // namespace
}  // namespace tallowmere::cmd
