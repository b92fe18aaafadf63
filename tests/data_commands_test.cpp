// The data commands as an operator runs them: the real executable on
// temporary folders, beside the real server where it matters.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "blobs/blobs.h"
#include "blobs/sha256.h"
#include "db/db.h"
#include "server_process.h"
#include "testutil/mount.h"
#include "testutil/testutil.h"

namespace tallowmere::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs each command as its own process and keeps its output in out_, which the next command
// replaces, so a test reads what it needs in between. Some tests also open the same database
// in-process, to prepare content or to check what a command recorded.
class DataCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testutil::ServerBinary().empty()) << "TALLOWMERE_BINARY is not set";
    // The tables have to exist before PutBlobs or a direct query opens the database.
    ASSERT_EQ(Command({"migrate", "up"}), 0) << out_;
    // This makes the folder and no more. A test registers it as a volume with "storage add" before
    // it stores content.
    fs::create_directories(volume_);
  }

  // Returns the exit code. An empty data path stands for data_; the restore and migration tests
  // pass another folder to work on a second installation.
  int Command(std::vector<std::string> args, const std::string& input = "", const fs::path& data = {}) {
    return RunCommand(data.empty() ? data_ : data, std::move(args), &out_, input);
  }

  // A configuration file for commands that must find the server's address.
  fs::path ConfigFor(const fs::path& data, const std::string& listen) {
    // Named after the data folder, so "fresh" gives fresh.toml beside it. A second call for the
    // same folder overwrites the first file.
    const fs::path path = dir_.path() / (data.filename().string() + ".toml");
    testutil::WriteFile(path, fmt::format("data_dir = \"{}\"\nlisten = \"{}\"\n", data.string(), listen));
    return path;
  }

  // Content put straight into the store, as uploads leave it.
  void PutBlobs(const std::vector<std::string>& contents) {
    // The store works on the database directly, without a server, and picks up the volume
    // registered before.
    auto pool = db::Open(data_ / "metadata.db").value();
    blobs::Store store(*pool, data_);
    for (const std::string& content : contents) {
      StringReader body(content);
      auto pending = store.Receive(body, 1 << 20, static_cast<int64_t>(content.size()), "").value();
      // The bytes are received before the write transaction opens, so the transaction covers just
      // the recording. Both commits are needed: the first puts the blob into the transaction, the
      // second makes the transaction last.
      auto tx = pool->BeginWrite().value();
      ASSERT_TRUE(pending.Commit(tx));
      ASSERT_TRUE(tx.Commit());
    }
  }

  // Declared first because the paths below derive from it, and so destroyed last.
  testutil::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  fs::path volume_ = dir_.path() / "volume";
  // Left uncreated: a backup run has to make its own destination.
  fs::path target_ = dir_.path() / "backup";
  std::string out_;
};

TEST_F(DataCommandsTest, BackupRunVerifyAndRestoreRoundTripAPopulatedDataFolder) {
  ASSERT_EQ(Command({"storage", "add", "-path", volume_.string(), "-label", "main"}), 0) << out_;
  ASSERT_EQ(Command({"admin", "init-keys"}), 0) << out_;
  std::smatch m;
  // The key is shown in this command's output, and the next command overwrites out_, so it is
  // taken out at once. Without it the restored folder could not get its master key back.
  ASSERT_TRUE(std::regex_search(out_, m, std::regex("Recovery key:  (\\S+)\n"))) << out_;
  const std::string recovery_key = m[1].str();
  ASSERT_EQ(Command({"admin", "create-owner", "-username", "owner", "-password-stdin"}, "first password 1234\n"), 0)
      << out_;
  // The lengths are 7, 29 and 7 bytes, which gives the 43 bytes in the backup's report below.
  PutBlobs({"a photo", "a song, longer than the photo", "a video"});

  {
    // Backups run beside the server; a forced restore onto its folder does not.
    ServerProcess server(data_, {});
    ASSERT_TRUE(server.Start()) << server.Log();
    ASSERT_EQ(Command({"backup", "run", "-target", target_.string()}), 0) << out_;
    EXPECT_EQ(out_, fmt::format("backup to {}: 3 of 3 blobs copied (43 bytes), database copied\n", target_.string()));
    const std::string listen = server.BaseURL().substr(std::string("http://").size());
    // Shows that the address in the file reaches the server, so the refusal that follows comes
    // with a correct address.
    EXPECT_EQ(Command({"ping", "-config", ConfigFor(data_, listen).string()}), 0) << out_;
    EXPECT_EQ(Command({"backup", "restore", "-config", ConfigFor(data_, listen).string(), "-target",
                       target_.string(), "-volume", volume_.string(), "-force"}),
              1);
    // Even -force does not override a running server.
    EXPECT_EQ(out_, "error: backup: a server is using the data directory; stop it before restoring\n");
    // With the address wrong, its hold on the database still shows.
    EXPECT_EQ(Command({"backup", "restore", "-config", ConfigFor(data_, "127.0.0.1:1").string(), "-target",
                       target_.string(), "-volume", volume_.string(), "-force"}),
              1);
    // Nothing answers at port 1, so the same message must now come from the database check alone.
    EXPECT_EQ(out_, "error: backup: a server is using the data directory; stop it before restoring\n");
    // The refused restores must not have disturbed the server whose folder they named.
    ASSERT_TRUE(server.Fetch("/healthz").status == 200) << "still serving";
    ASSERT_EQ(server.Stop(SIGTERM, 15s), 0);
  }
  // A sample of -1 takes in every blob, hence the three in the report.
  ASSERT_EQ(Command({"backup", "verify", "-target", target_.string(), "-sample", "-1"}), 0) << out_;
  EXPECT_EQ(out_, "verified 3 blob(s), 0 bad\n");

  const fs::path fresh = dir_.path() / "fresh";
  const fs::path fresh_volume = dir_.path() / "fresh-volume";
  // The data folder "fresh" has had no migration and no volume added: the restore has to bring the
  // database and point it at the new volume.
  ASSERT_EQ(Command({"backup", "restore", "-target", target_.string(), "-volume", fresh_volume.string()}, "", fresh), 0)
      << out_;
  EXPECT_EQ(out_, fmt::format("restored database and 3 blob(s) into {}\nnext: tallowmere admin recover-owner "
                              "-recovery-key \"XXXX-...\" -password-stdin   (restores the master key from the Recovery "
                              "Kit)\n",
                              fresh_volume.string()));
  // The backup does not carry the master key, and the server below must refuse to start without it
  // rather than make a new one.
  EXPECT_FALSE(fs::exists(fresh / "master.key"));
  {
    ServerProcess refused(fresh, {});
    EXPECT_FALSE(refused.Start(20s));
    EXPECT_NE(refused.Log().find("is missing, but this data folder holds"), std::string::npos) << refused.Log();
  }
  // The recovery key brings the master key back, and the line on standard input becomes the
  // owner's new password. The server can start after this step.
  ASSERT_EQ(Command({"admin", "recover-owner", "-recovery-key", recovery_key, "-password-stdin"},
                    "second password 5678\n", fresh),
            0)
      << out_;
  ServerProcess restored(fresh, {});
  ASSERT_TRUE(restored.Start()) << restored.Log();
  auto db = db::Open(fresh / "metadata.db").value();
  // stored_sha256 is the hash of the file as it lies on disk when that differs from its content;
  // where it is null, the content's own hash applies. The join brings in the volume's path, which
  // must be the new one and not the path recorded at backup time.
  auto rows = db->QueryAll("SELECT b.sha256, COALESCE(b.stored_sha256, b.sha256), v.root_path FROM blobs b "
                           "JOIN volumes v ON v.id = b.volume_id")
                  .value();
  ASSERT_EQ(rows.size(), 3u);
  for (const db::Row& row : rows) {
    const std::string sha = row.Text(0);
    EXPECT_EQ(row.Text(2), fresh_volume.string());
    // A blob lies under the first two and the next two digits of its content hash: abcd12... is at
    // blobs/ab/cd/abcd12... The file's bytes are then hashed and compared with the stored hash,
    // not with its name.
    auto digest = blobs::HashFile(fs::path(row.Text(2)) / "blobs" / sha.substr(0, 2) / sha.substr(2, 2) / sha);
    ASSERT_TRUE(digest) << sha;
    EXPECT_EQ(digest->sha256, row.Text(1));
  }
  ASSERT_EQ(restored.Stop(SIGTERM, 15s), 0);
}

TEST_F(DataCommandsTest, ADamagedBackupFailsItsCheckAndNamesTheBlob) {
  ASSERT_EQ(Command({"storage", "add", "-path", volume_.string()}), 0) << out_;
  PutBlobs({"only content"});
  ASSERT_EQ(Command({"backup", "run", "-target", target_.string()}), 0) << out_;
  const std::string sha = db::Open(data_ / "metadata.db").value()->QueryRow("SELECT sha256 FROM blobs")->Text(0);
  // The damage is as long as the content, 12 bytes, so a comparison with the content's length
  // would not notice it.
  testutil::WriteFile(target_ / "blobs" / sha.substr(0, 2) / sha.substr(2, 2) / sha, "ONLY CONTENT");
  EXPECT_EQ(Command({"backup", "verify", "-target", target_.string()}), 1);
  // The output has both the damaged blob's hash and the final error, and the exit code is 1, so a
  // script notices as well.
  EXPECT_EQ(out_, fmt::format("verified 1 blob(s), 1 bad\n  corrupt or missing: {}\nerror: backup verification failed\n",
                              sha));
}

// The folders a backup protects, given as its destination: each refused
// before anything is written, and the server's data stays whole.
TEST_F(DataCommandsTest, ABackupIsNeverWrittenOntoTheDataItProtects) {
  ASSERT_EQ(Command({"storage", "add", "-path", volume_.string(), "-label", "main"}), 0) << out_;
  PutBlobs({"a family photo", "a letter"});
  fs::create_directories(dir_.path() / "links");
  // The link has another path but leads to the data folder. The check has to follow it, and the
  // message names the real folder.
  fs::create_symlink(data_, dir_.path() / "links" / "data");
  // The cases cover a protected folder itself, a folder inside it, one reached through a link, and
  // a parent. The parent holds both the data folder and the volume, and the volume is the one
  // named.
  const struct {
    fs::path target;
    std::string conflict;
  } cases[] = {
      {data_, "is the data folder " + data_.string()},
      {data_ / "backups", "lies inside the data folder " + data_.string()},
      {dir_.path() / "links" / "data", "is the data folder " + data_.string()},
      {volume_, fmt::format("is storage volume \"main\" ({})", volume_.string())},
      {volume_ / "backups", fmt::format("lies inside storage volume \"main\" ({})", volume_.string())},
      {dir_.path(), fmt::format("contains storage volume \"main\" ({})", volume_.string())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Command({"backup", "run", "-target", c.target.string()}), 1) << c.target << "\n" << out_;
    // The destination appears as it was typed, even for the link, while the conflict names the
    // folder it runs into.
    EXPECT_EQ(out_, fmt::format("error: backup: the destination {} {}; choose a folder apart from the data it "
                                "protects, on another drive\n",
                                c.target.string(), c.conflict));
    // These are files a backup would leave behind, looked for in both protected folders after each
    // refusal.
    for (const fs::path& folder : {data_, volume_}) {
      EXPECT_FALSE(fs::exists(folder / "manifest.json")) << c.target;
      EXPECT_FALSE(fs::exists(folder / "blobs" / "metadata.db")) << c.target;
    }
    // Asked of the volume alone, since the data folder rightly has a metadata.db of its own.
    EXPECT_FALSE(fs::exists(volume_ / "metadata.db")) << c.target;
  }
  // A refused destination is not even created as an empty folder.
  EXPECT_FALSE(fs::exists(data_ / "backups"));
  // The live database still opens with everything in it.
  ASSERT_EQ(Command({"storage", "list"}), 0) << out_;
  auto db = db::Open(data_ / "metadata.db").value();
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM blobs")->Int(0), 2);
  // A destination refused this way leaves no row in the run history, unlike a missing backup
  // drive, which is recorded as a failure.
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM backup_runs")->Int(0), 0);
}

// A drive chosen for backups and then pulled out: its empty mount point,
// or another drive mounted there, gets nothing.
TEST_F(DataCommandsTest, ABackupDriveThatIsNotPluggedInGetsNothing) {
  ASSERT_EQ(Command({"storage", "add", "-path", volume_.string()}), 0) << out_;
  PutBlobs({"holiday video"});
  const fs::path mount_point = dir_.path() / "usb";
  const fs::path target = mount_point / "backups";
  const fs::path config = dir_.path() / "backup.toml";
  // The target comes from the configuration here, so the runs below can leave out -target. That
  // difference decides whether a folder without a marker is accepted.
  testutil::WriteFile(config, fmt::format("data_dir = \"{}\"\n[storage]\nbackup_target = \"{}\"\n", data_.string(),
                                          target.string()));
  // Held by pointer so that a second, empty file system can later take the place of the first at
  // the same path.
  auto drive = std::make_unique<testutil::TmpfsMount>(mount_point);
  // Mounting may not be permitted where the tests run, and then the test is skipped rather than
  // failed.
  if (!drive->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << drive->why();
  // The first run makes the "backups" folder on the drive and leaves the marker that later runs
  // look for.
  ASSERT_EQ(Command({"backup", "run", "-config", config.string()}), 0) << out_;
  ASSERT_TRUE(fs::exists(target / "metadata.db"));

  // The mount point stays behind as an ordinary empty folder. A run that simply created its target
  // would now fill the drive beneath it.
  drive->Unmount();
  EXPECT_EQ(Command({"backup", "run", "-config", config.string()}), 1);
  EXPECT_EQ(out_, "error: backup drive not connected: " + target.string() + " is missing\n");
  EXPECT_TRUE(fs::is_empty(mount_point)) << "nothing made on the system drive";

  drive = std::make_unique<testutil::TmpfsMount>(mount_point);
  ASSERT_TRUE(drive->mounted()) << drive->why();
  // The folder is made by hand so that the path exists. What is missing now is the marker, which
  // leads to the second message rather than the first.
  fs::create_directories(target);
  EXPECT_EQ(Command({"backup", "run", "-config", config.string()}), 1);
  EXPECT_EQ(out_, "error: backup drive not connected: " + target.string() + " holds no backup marker of this server\n");
  EXPECT_TRUE(fs::is_empty(target)) << "another drive gets nothing";

  auto db = db::Open(data_ / "metadata.db").value();
  auto rows = db->QueryAll("SELECT result, detail FROM backup_runs ORDER BY id").value();
  // One success and two refusals: a scheduled target that cannot be used still leaves a row, so
  // the failure shows in the history.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Text(0), "success");
  EXPECT_EQ(rows[1].Text(0), "failure");
  // The recorded detail puts the counts before the same reason that the command printed.
  EXPECT_EQ(rows[1].Text(1), "0 of 0 blobs copied, 0 bytes: backup drive not connected: " + target.string() +
                                 " is missing");

  // Choosing it again, by naming it, makes the new drive the backup drive.
  ASSERT_EQ(Command({"backup", "run", "-config", config.string(), "-target", target.string()}), 0) << out_;
  EXPECT_EQ(Command({"backup", "run", "-config", config.string()}), 0) << out_;
}

// One damaged blob in the backup: every other one comes back, and the
// damaged one is named with its file, in the output and in the restored
// server's health report.
TEST_F(DataCommandsTest, ARestoreBringsBackAllItCanAndNamesWhatItCannot) {
  ASSERT_EQ(Command({"storage", "add", "-path", volume_.string()}), 0) << out_;
  ASSERT_EQ(Command({"admin", "init-keys"}), 0) << out_;
  // The owner is needed before the insert below, which takes its owner_id from the users table.
  ASSERT_EQ(Command({"admin", "create-owner", "-username", "owner", "-password-stdin"}, "first password 1234\n"), 0)
      << out_;
  PutBlobs({"first file", "second file", "third file", "fourth file"});
  {
    auto db = db::Open(data_ / "metadata.db").value();
    // Gives every blob a file entry, so that reports have a name to show. Two contents are 10
    // bytes long and two are 11, so four digits of the hash join the size in the name, as in
    // "file-10-ab12.txt".
    ASSERT_TRUE(db->Exec("INSERT INTO nodes (id, owner_id, kind, name, blob_id, size, created_at, updated_at) "
                         "SELECT lower(hex(randomblob(16))), (SELECT id FROM users LIMIT 1), 'file', "
                         "'file-' || b.size || '-' || substr(b.sha256, 1, 4) || '.txt', b.id, b.size, 'x', 'x' "
                         "FROM blobs b"));
  }
  ASSERT_EQ(Command({"backup", "run", "-target", target_.string()}), 0) << out_;
  auto db = db::Open(data_ / "metadata.db").value();
  // Sorting by hash makes the choice the same on every run, and the join brings the file name that
  // the messages must show.
  const db::Row damaged =
      db->QueryRow("SELECT b.sha256, n.name FROM blobs b JOIN nodes n ON n.blob_id = b.id ORDER BY b.sha256 LIMIT 1")
          .value();
  const std::string sha = damaged.Text(0);
  testutil::WriteFile(target_ / "blobs" / sha.substr(0, 2) / sha.substr(2, 2) / sha, "damaged!!!");

  const fs::path fresh = dir_.path() / "fresh";
  const fs::path fresh_volume = dir_.path() / "fresh-volume";
  // Exit code 1 although three of four blobs came back: a partial restore must not pass for a
  // complete one.
  EXPECT_EQ(Command({"backup", "restore", "-target", target_.string(), "-volume", fresh_volume.string()}, "", fresh), 1);
  // The text after the colon, the reason, is left open; the count, the hash and the file name are
  // fixed.
  EXPECT_TRUE(out_.starts_with(fmt::format("restored database and 3 blob(s) into {}\n  not restored: {} \"{}\": ",
                                           fresh_volume.string(), sha, damaged.Text(1))))
      << out_;
  EXPECT_TRUE(out_.ends_with("error: backup: 1 blob(s) could not be restored; the server will start with those files "
                             "missing, and its health report names them\n"))
      << out_;
  // The damaged bytes must not be put in place under a hash they do not match.
  EXPECT_FALSE(fs::exists(fresh_volume / "blobs" / sha.substr(0, 2) / sha.substr(2, 2) / sha));
  // Nor may an unfinished copy stay behind anywhere in the new volume.
  for (const auto& entry : fs::recursive_directory_iterator(fresh_volume)) {
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
  }
  // The restored folder remembers the loss: a later command, with no server running, still names
  // the file.
  ASSERT_EQ(Command({"doctor", "-config", ConfigFor(fresh, "127.0.0.1:1").string()}, "", fresh), 1) << out_;
  EXPECT_NE(out_.find(fmt::format("1 file(s) could not be restored from the backup and are missing: \"{}\"",
                                  damaged.Text(1))),
            std::string::npos)
      << out_;
}

// The storage check says what is wrong with a volume, on a small drive of
// the test's own: below its reserve, then its folder gone with the drive.
TEST_F(DataCommandsTest, TheStorageReportNamesWhatIsWrongWithAVolume) {
  testutil::TmpfsMount drive(dir_.path() / "tiny-drive");
  if (!drive.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << drive.why();
  const fs::path volume = dir_.path() / "tiny-drive" / "files";
  // The volume is a folder inside the drive, not the drive itself, so unmounting makes the folder
  // disappear.
  fs::create_directories(volume);
  ASSERT_EQ(Command({"storage", "add", "-path", volume.string(), "-label", "tiny", "-reserve-mib", "2"}), 0) << out_;
  // Three mebibytes, written after the volume was accepted, push the free space below the reserve
  // of 2. The filler lies outside the volume's folder, which is why the report still says 0 bytes
  // used.
  testutil::WriteFile(dir_.path() / "tiny-drive" / "filler", std::string(3 << 20, 'f'));
  // Called once for each state of the drive. Both times the check is critical, so the command must
  // exit with 1.
  auto storage_detail = [&] {
    EXPECT_EQ(Command({"doctor", "-json", "-fast"}), 1) << out_;
    // Other output can follow the report, so the text is cut after the last closing brace before
    // it is parsed.
    const boost::json::value report = boost::json::parse(out_.substr(0, out_.rfind("}") + 1));
    for (const auto& check : report.at("checks").as_array()) {
      if (check.at("id") == "storage") return std::string(check.at("detail").as_string());
    }
    // With no storage check in the report, the empty text fails the comparison at the caller.
    return std::string();
  };
  EXPECT_TRUE(storage_detail().starts_with(
      "tiny: critical, device is below the reserved free space; uploads are blocked (2 MB is kept free in reserve); "
      "0 bytes used of "))
      << out_;
  drive.Unmount();
  EXPECT_TRUE(storage_detail().starts_with(fmt::format(
      "tiny: critical, the folder {} is missing (No such file or directory); its files are unavailable; 0 bytes used "
      "of ",
      volume.string())))
      << out_;
}

// A run killed half-way, as by a power cut: the server closes its row at
// start, and the next run clears what it left in the folder.
TEST_F(DataCommandsTest, ABackupKilledHalfWayLeavesNoTrace) {
  ASSERT_EQ(Command({"storage", "add", "-path", volume_.string()}), 0) << out_;
  ASSERT_EQ(Command({"admin", "init-keys"}), 0) << out_;
  PutBlobs({"a film"});
  const std::string sha = db::Open(data_ / "metadata.db").value()->QueryRow("SELECT sha256 FROM blobs")->Text(0);
  const fs::path blob = volume_ / "blobs" / sha.substr(0, 2) / sha.substr(2, 2) / sha;
  // A pipe for the blob's file holds the run at that blob.
  fs::remove(blob);
  // Opening a pipe to read waits until someone opens it to write. Nobody does, so the run stops at
  // this blob with its row still open, and can be killed at a known point.
  ASSERT_EQ(::mkfifo(blob.c_str(), 0600), 0) << std::strerror(errno);
  // Spawned by hand because Command waits for the exit, which would not come. The two arrays hold
  // pointers into words and env, so both vectors must stay unchanged until the spawn.
  std::vector<std::string> words = {testutil::ServerBinary(), "backup", "run", "-target", target_.string()};
  std::vector<char*> argv = testutil::CStrings(words);
  std::vector<std::string> env = testutil::ChildEnvironment({"TALLOWMERE_DATA_DIR=" + data_.string()}, "TALLOWMERE_");
  std::vector<char*> envp = testutil::CStrings(env);
  pid_t run = -1;
  ASSERT_EQ(::posix_spawn(&run, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  // Counts the runs with no end recorded. If the database cannot be opened it answers 0, and the
  // loop below simply asks again.
  auto open_runs = [&] {
    auto db = db::Open(data_ / "metadata.db");
    return db ? (*db)->QueryRow("SELECT COUNT(*) FROM backup_runs WHERE finished_at IS NULL")->Int(0) : 0;
  };
  // Asks up to 5000 times and stops at the first open row.
  for (int tries = 0; tries < 5000 && open_runs() == 0; ++tries) {
  }
  ASSERT_EQ(open_runs(), 1) << "the run got as far as the blob";
  ::kill(run, SIGKILL);
  // Waiting for the killed process makes sure it is gone before its pipe is replaced.
  int status = 0;
  ::waitpid(run, &status, 0);
  // The pipe has to be removed first: opening it for writing would wait for a reader that no
  // longer exists.
  fs::remove(blob);
  testutil::WriteFile(blob, "a film");

  {
    // Starting the server is what closes the abandoned row, so it runs between the kill and the
    // query, and does nothing else here.
    ServerProcess server(data_, {});
    ASSERT_TRUE(server.Start()) << server.Log();
    ASSERT_EQ(server.Stop(SIGTERM, 15s), 0);
  }
  auto db = db::Open(data_ / "metadata.db").value();
  // Read before the next backup, while the table holds just the interrupted run.
  const db::Row closed = db->QueryRow("SELECT result, detail FROM backup_runs").value();
  EXPECT_EQ(closed.Text(0), "failure");
  EXPECT_EQ(closed.Text(1), "0 of 0 blobs copied, 0 bytes: interrupted");
  ASSERT_EQ(Command({"backup", "run", "-target", target_.string()}), 0) << out_;
  // The finished run on the same destination must have cleared the partial files too.
  for (const auto& entry : fs::recursive_directory_iterator(target_)) {
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
  }
}

TEST_F(DataCommandsTest, BadInputGetsItsOwnMessageAndWritesNothing) {
  // A regular file at a path where the commands expect a folder; the backup and the storage cases
  // both use it.
  testutil::WriteFile(dir_.path() / "a-file", "x");
  const std::string file = (dir_.path() / "a-file").string();
  const std::string backup_usage =
      "error: usage:\n"
      "  backup run -target DIR            copy the database and every blob to DIR (incremental)\n"
      "  backup verify -target DIR [-sample N]\n"
      "  backup restore -target DIR -volume DIR [-force]\n"
      "                                    rebuild a server from a backup; then run\n"
      "                                    admin recover-owner -recovery-key ... to restore the master key\n";
  // One command line and what it must print. Every case has to exit with 1.
  struct Case {
    std::vector<std::string> args;
    std::string output;  // exact, or the start when it ends in "..."
  };
  // The cases cover missing options, unknown words and flags, relative paths, a file in place of a
  // folder, and a server that does not answer. The domain " . " is nothing but a blank-padded dot,
  // so it counts as missing.
  const std::vector<Case> cases = {
      {{"backup"}, backup_usage},
      {{"backup", "bogus"}, backup_usage},
      {{"backup", "run"}, "error: -target is required (or set storage.backup_target)\n"},
      {{"backup", "run", "-target", "relative/dir"}, "error: backup: target must be an absolute path\n"},
      {{"backup", "run", "-target", file}, "error: mkdir " + file + "..."},
      {{"backup", "verify"}, "error: -target is required\n"},
      {{"backup", "verify", "-config", "x.toml", "-target", "/tmp"}, "flag provided but not defined: -config\n..."},
      {{"backup", "verify", "-target", "/tmp", "-sample", "many"}, "invalid value \"many\" for flag -sample: ..."},
      {{"backup", "verify", "-target", (dir_.path() / "none").string()}, "error: backup: manifest: open ..."},
      {{"backup", "restore", "-target", "/tmp"}, "error: -target and -volume are required\n"},
      {{"network"}, "error: usage: network status | tunnel -domain HOST [-port N] | reset [-config PATH]\n..."},
      {{"network", "tunnel"}, "error: network tunnel: -domain is required\n"},
      {{"network", "tunnel", "-domain", " . "}, "error: network tunnel: -domain is required\n"},
      {{"network", "bogus"}, "error: usage: network status | tunnel ..."},
      {{"storage", "add", "-path", file}, "error: storage: invalid volume root..."},
      {{"storage", "add", "-path", "/mnt/not-mounted/drive"}, "error: storage: invalid volume root..."},
      {{"storage", "add", "-path", "relative"}, "error: storage: invalid volume root..."},
      {{"storage", "bogus"}, "error: usage:\n  storage add -path DIR ..."},
      {{"ping", "-config", ConfigFor(data_, "127.0.0.1:1").string()}, "error: Get \"http://127.0.0.1:1/healthz\": ..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Command(c.args), 1) << fmt::format("{}", fmt::join(c.args, " ")) << "\n" << out_;
    // The three dots are cut off, and the rest may stand at the start or anywhere in the output.
    // Without the dots the whole output must match exactly.
    if (c.output.ends_with("...")) {
      EXPECT_TRUE(out_.starts_with(c.output.substr(0, c.output.size() - 3)) ||
                  out_.find(c.output.substr(0, c.output.size() - 3)) != std::string::npos)
          << fmt::format("{}", fmt::join(c.args, " ")) << "\n" << out_;
    } else {
      EXPECT_EQ(out_, c.output) << fmt::format("{}", fmt::join(c.args, " "));
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "relative"));
  // None of the refused "storage add" cases may have left a volume behind.
  EXPECT_EQ(db::Open(data_ / "metadata.db").value()->QueryRow("SELECT COUNT(*) FROM volumes")->Int(0), 0);

  // Pending migrations stop every network word before it is looked at.
  const fs::path old = dir_.path() / "old";
  ASSERT_EQ(Command({"migrate", "up"}, "", old), 0);
  // All migrations are applied and one is taken back, which leaves exactly one pending.
  ASSERT_EQ(Command({"migrate", "-steps", "1", "down"}, "", old), 0) << out_;
  // The same words give a usage error in the table above. Here the migration message comes
  // instead, which shows that this check runs first.
  EXPECT_EQ(Command({"network", "bogus"}, "", old), 1);
  EXPECT_EQ(out_, "error: 1 database migrations pending; run: tallowmere migrate up\n");
}

TEST_F(DataCommandsTest, NetworkTunnelIsSavedShownAndReset) {
  // The domain is tidied before it is saved: blanks trimmed, letters lowered and the final dot
  // dropped, so " Files.Example.ORG. " becomes files.example.org.
  ASSERT_EQ(Command({"network", "tunnel", "-domain", " Files.Example.ORG. ", "-port", "8081"}), 0) << out_;
  EXPECT_EQ(out_, "tunnel mode saved: public address https://files.example.org, local listener 127.0.0.1:8081\n");
  ASSERT_EQ(Command({"network", "status"}), 0) << out_;
  boost::json::object status = boost::json::parse(out_).as_object();
  // A saved tunnel shows up as the mode "proxy" with a plain listener on the loopback address.
  EXPECT_EQ(status.at("mode"), "proxy");
  EXPECT_EQ(status.at("http_listen"), "127.0.0.1:8081");
  EXPECT_EQ(status.at("domain"), "files.example.org");
  EXPECT_EQ(status.at("saved"), true);
  EXPECT_EQ(status.at("public_url"), "https://files.example.org");
  // Parsing would accept any order and spacing, so the raw text is checked too: two-space indent,
  // mode first, then the listener.
  EXPECT_TRUE(out_.starts_with("{\n  \"mode\": \"proxy\",\n  \"http_listen\": \"127.0.0.1:8081\",\n")) << out_;
  EXPECT_TRUE(out_.ends_with("\n}\n")) << out_;
  const std::string changed = db::Open(data_ / "metadata.db").value()
                                  ->QueryRow("SELECT value FROM settings WHERE key = 'network.changed'")
                                  ->Text(0);
  // What the value says is left open; it just has to be there once the settings were saved.
  EXPECT_FALSE(changed.empty()) << "the running server hears of it";

  ASSERT_EQ(Command({"network", "tunnel", "-domain", "other.example.org"}), 0) << out_;
  // The port 8081 comes from the first save, which shows that a new domain does not put the
  // listener back to a default.
  EXPECT_EQ(out_, "tunnel mode saved: public address https://other.example.org, local listener 127.0.0.1:8081\n")
      << "without -port the plain listener in force stays";
  ASSERT_EQ(Command({"network", "reset"}), 0) << out_;
  EXPECT_EQ(out_, "network settings reset to the configuration file\n");
  ASSERT_EQ(Command({"network", "reset"}), 0) << "nothing to forget is no error";
  ASSERT_EQ(Command({"network", "status"}), 0) << out_;
  // After the reset the status no longer counts as saved.
  EXPECT_EQ(boost::json::parse(out_).at("saved"), false);
}

}  // namespace
}  // namespace tallowmere::testing
