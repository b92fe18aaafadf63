/*
 * Runs the storage command against a real migrated database in a temporary folder and compares its
 * output and errors with the expected text. SetUp writes the config and migrates first, because
 * add refuses a database with pending migrations. Storage() calls cmdStorage directly so that it
 * can pass in the fake drive, while Run() takes the whole command line through the program's
 * dispatcher. Both replace out_, so a test has to look at it before running the next command. Some
 * results are also read straight from the database or the marker file, so that the command's own
 * output is not the only witness.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <filesystem>
#include <regex>

#include "blobs/blobs.h"
#include "blobs/test_drive.h"
#include "cmd/commands.h"
#include "cmd/test_fixture.h"
#include "db/db.h"
#include "testutil/testutil.h"

namespace tallowmere::cmd {
namespace {

namespace fs = std::filesystem;

// A migrated data folder and, beside it, an empty folder for a volume.
class StorageCommandTest : public testing::Test {
 protected:
  // The migration must succeed before anything else makes sense, so a failure here is fatal to the
  // test. The config names a data folder that nothing has created beforehand.
  void SetUp() override {
    testutil::WriteFile(config_, "data_dir = \"" + (dir_.path() / "data").string() + "\"\n");
    ASSERT_TRUE(Run({"migrate", "-config", config_.string(), "up"}));
    fs::create_directories(volume_);
  }

  // On the test's own drive: the answers never follow the machine's free space.
  Status Storage(std::string word, Args flags = {}) {
    // The config flag goes right after the word, ahead of the test's own flags, so even a case
    // with a bad flag is parsed with a valid config path.
    Args args = {std::move(word), "-config", config_.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    StringWriter out;
    Status result = cmdStorage(args, out, drive_.Env());
    out_ = out.str();
    return result;
  }

  Status Run(const Args& args) { return RunCapturing(args, out_); }

  // Counts rows over its own connection, so a refused add is judged by what is stored and not by
  // what the command says.
  int64_t Volumes() {
    auto db = db::Open(dir_.path() / "data" / "metadata.db").value();
    return db->QueryRow("SELECT COUNT(*) FROM volumes")->Int(0);
  }

  // A success yields "<no error>", so a command that wrongly succeeds fails the text comparison
  // with a readable message.
  static std::string ErrorOf(const Status& s) { return s ? "<no error>" : s.error().Message(); }

  testutil::TempDir dir_;
  fs::path config_ = dir_.path() / "tallowmere.toml";
  fs::path volume_ = dir_.path() / "volume";
  std::string out_;
  // Room for the 100 GiB the test asks for, and its reserve.
  blobs::testing::FakeDrive drive_{.usage = {.total = 1000 * blobs::testing::kGiB,
                                             .free = 500 * blobs::testing::kGiB,
                                             .filesystem = "ext4"}};
};

TEST_F(StorageCommandTest, AddedVolumeIsListedAndCheckRecordsWhatItFinds) {
  ASSERT_TRUE(Storage("list"));
  EXPECT_EQ(out_, "no volumes; add one with: storage add -path DIR\n");

  Status added = Storage("add", {"-path", volume_.string(), "-label", "main", "-cap-gib", "100"});
  ASSERT_TRUE(added) << ErrorOf(added);
  std::smatch m;
  // The free space is matched only by its shape, while the cap must be exactly 100.0. The captured
  // id links the printed line to the marker file and the database row below.
  ASSERT_TRUE(std::regex_match(
      out_, m, std::regex("volume added: (\\S+)  " + volume_.string() + "  cap 100\\.0 GiB  free on device \\d+\\.\\d GiB\n")))
      << out_;
  // The match results point into out_, so the id is copied out before the next command replaces
  // that string.
  const std::string id = m[1].str();
  EXPECT_EQ(testutil::ReadFile(volume_ / std::string(blobs::kMarkerName)).find(id), 0u) << "the marker names the volume";
  {
    auto db = db::Open(dir_.path() / "data" / "metadata.db").value();
    // 100 GiB in bytes: 100 * 2^30 = 107374182400.
    EXPECT_EQ(db->QueryRow("SELECT allocation_cap_bytes FROM volumes WHERE id = ?", id)->Int(0), 107374182400);
  }

  // Built with the command's own column widths. A healthy volume has no detail text, which is why
  // the line ends in two spaces.
  const std::string good = fmt::format("{:<10} {:<9} {:<8} {:<28} used 0.0 / cap 100.0 GiB  \n", "online", "good",
                                       "main", volume_.string());
  ASSERT_TRUE(Storage("list"));
  EXPECT_EQ(out_, good);
  ASSERT_TRUE(Storage("check"));
  EXPECT_EQ(out_, good);

  // With the marker gone, list still shows what was recorded until check
  // looks again and records the new state.
  fs::remove(volume_ / std::string(blobs::kMarkerName));
  ASSERT_TRUE(Storage("list"));
  EXPECT_EQ(out_, good);
  const std::string degraded = fmt::format(
      "{:<10} {:<9} {:<8} {:<28} used 0.0 / cap 100.0 GiB  {}\n", "degraded", "critical", "main", volume_.string(),
      "volume is not mounted or its marker file is missing; files on it are temporarily unavailable");
  ASSERT_TRUE(Storage("check"));
  EXPECT_EQ(out_, degraded);
  // Listing once more proves that check stored the degraded state and did not merely print it.
  ASSERT_TRUE(Storage("list"));
  EXPECT_EQ(out_, degraded);
}

// One volume is added first, both to provoke the duplicate-root error and so that the final count
// of 1 shows the refusals neither added nor removed a row.
TEST_F(StorageCommandTest, RefusedAddsChangeNothing) {
  ASSERT_TRUE(Storage("add", {"-path", volume_.string()}));
  testutil::WriteFile(dir_.path() / "plain-file", "x");
  struct Case {
    Args flags;
    std::string error;  // how the error starts
  };
  // The folder "other" is never created, yet those cases expect the flag's error: the cap is
  // checked before the store looks at the path. 8589934592 is the first value above the limit. The
  // root cases cover a relative path, a plain file, a missing folder, a path under the data folder
  // and a root already in use.
  const std::vector<Case> cases = {
      {{}, "-path is required"},
      {{"-label", "x"}, "-path is required"},
      {{"-path", (dir_.path() / "other").string(), "-cap-gib", "-1"}, "-cap-gib must be between 0 and 8589934591"},
      {{"-path", (dir_.path() / "other").string(), "-cap-gib", "8589934592"},
       "-cap-gib must be between 0 and 8589934591"},
      {{"-path", (dir_.path() / "other").string(), "-cap-gib", "many"}, "invalid value \"many\" for flag -cap-gib"},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-path", "relative/dir"}, "storage: invalid volume root"},
      {{"-path", (dir_.path() / "plain-file").string()}, "storage: invalid volume root"},
      {{"-path", (dir_.path() / "missing").string()}, "storage: invalid volume root"},
      {{"-path", (dir_.path() / "data" / "inside").string()}, "storage: invalid volume root"},
      {{"-path", volume_.string()}, "storage: a volume with that root already exists"},
  };
  for (const Case& c : cases) {
    // Only the start of the message is compared, so the store can append details to its errors.
    const std::string error = ErrorOf(Storage("add", c.flags));
    EXPECT_TRUE(error.starts_with(c.error)) << fmt::format("{}: {}", fmt::join(c.flags, " "), error);
    EXPECT_EQ(out_, "") << fmt::format("{}", fmt::join(c.flags, " "));
  }
  EXPECT_EQ(Volumes(), 1);
}

TEST_F(StorageCommandTest, OnlyAddWaitsForPendingMigrations) {
  ASSERT_TRUE(Storage("add", {"-path", volume_.string(), "-label", "main"}));
  // Volumes and blobs come with the first three migrations and stay.
  ASSERT_TRUE(Run({"migrate", "-config", config_.string(), "-steps", "5", "down"}));

  fs::create_directories(dir_.path() / "second");
  // The folder exists and would otherwise do, so the pending migrations are what stops this add.
  // The count of 5 matches the five steps taken down above.
  EXPECT_EQ(ErrorOf(Storage("add", {"-path", (dir_.path() / "second").string()})),
            "5 database migrations pending; run: tallowmere migrate up");
  EXPECT_EQ(Volumes(), 1);
  // Both words must still find the volume on the older schema, since they open the database
  // without requiring every migration.
  for (const char* word : {"list", "check"}) {
    Status listed = Storage(word);
    ASSERT_TRUE(listed) << word << ": " << ErrorOf(listed);
    EXPECT_NE(out_.find(volume_.string()), std::string::npos) << word;
  }
}

TEST_F(StorageCommandTest, UnknownOrMissingWordGivesTheUsage) {
  const std::string usage =
      "usage:\n  storage add -path DIR [-label NAME] [-cap-gib N] [-reserve-mib N] [-allow-system-drive]\n"
      "  storage list\n"
      "  storage candidates\n  storage check";
  // These go through Run, so they also cover the way from the program's command line to the
  // storage command.
  EXPECT_EQ(ErrorOf(Run({"storage"})), usage);
  EXPECT_EQ(ErrorOf(Run({"storage", "remove"})), usage);
}

}  // namespace
}  // namespace tallowmere::cmd
