/*
 * Runs backups, checks and restores end to end against real folders and real SQLite databases in a
 * temporary directory. A shared fixture builds a data folder, a blob store and a first volume. The
 * tests put blobs through the store, call Run, then compare three views of the outcome: the
 * returned result, the newest backup_runs row and the files in the backup folder. Damage is made
 * by writing to files or tables behind the store's back, and the next Run, Verify or Restore has
 * to notice it. Other tests bring in a concurrent writer, a small mounted drive that fills up, and
 * a second process holding a database open.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "backup/backup.h"
#include "backup/layout.h"
#include "blobs/blobs.h"
#include "blobs/test_drive.h"
#include "db/test_fixture.h"
#include "keys/keys.h"
#include "testutil/testutil.h"

namespace tallowmere::backup {
namespace {

namespace fs = std::filesystem;

// Runs a shell command line; true on exit status 0.
bool Shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  // A status of -1 means no shell could be started. WEXITSTATUS is meaningful only after a normal
  // exit, so a shell killed by a signal counts as failure too.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A small ext4 file system on a loop device, mounted for the test's life.
class LoopMount {
 public:
  // The mount point must exist before the mount command runs. Check Mounted() before using Path():
  // after a failed mount it is an ordinary folder on the host's disk, without the size limit.
  LoopMount(const fs::path& dir, int mebibytes) : image_(dir / "disk.img"), mount_(dir / "mnt") {
    fs::create_directories(mount_);
    // The && chain stops at the first failing step, which leaves mounted_ false. -F lets mkfs work
    // on a plain file, and -m 0 reserves no blocks for root, so the drive fills up for a root
    // process as well.
    mounted_ = Shell(fmt::format("truncate -s {}M {} && mkfs.ext4 -q -F -m 0 {} && mount -o loop {} {}", mebibytes,
                                 image_.string(), image_.string(), image_.string(), mount_.string()));
  }
  ~LoopMount() {
    // Unmounting has to come before the temporary directory is deleted. A LoopMount local to a
    // test body gives that order, because it is destroyed before the fixture's members.
    if (mounted_) Shell("umount " + mount_.string());
  }
  bool Mounted() const { return mounted_; }
  const fs::path& Path() const { return mount_; }

 private:
  fs::path image_;
  fs::path mount_;
  bool mounted_ = false;
};

// A data folder with its database, key ring and one volume, and a backup
// folder beside it.
class BackupTest : public testing::Test {
 protected:
  // Members are initialised in the order they are declared, not the order written here: the paths
  // come first, then the pool opened under data_, the ring, the drive, and last the store that
  // uses them.
  BackupTest()
      : pool_(db::testing::OpenMigrated(data_ / "metadata.db")),
        ring_(keys::Generate(data_).value()),
        store_(*pool_, data_, drive_.Env()) {
    AddVolume(volume_, "main");
  }

  // The folder is made before the store is told of it. A test may call this again to get a second
  // volume.
  blobs::Volume AddVolume(const fs::path& root, const std::string& label) {
    fs::create_directories(root);
    return store_.AddVolume({.root = root.string(), .label = label}).value();
  }

  // Stores content the way the program does: the body is received into a pending blob, which is
  // then committed inside a write transaction. The blob's row exists for others only once
  // tx.Commit() succeeds. The concurrency test also calls this from a second thread.
  blobs::Blob Put(const std::string& content) {
    StringReader body(content);
    auto pending = store_.Receive(body, 1 << 30, static_cast<int64_t>(content.size()), "");
    if (!pending) Fatal(pending.error().Message());
    auto tx = pool_->BeginWrite().value();
    blobs::Blob blob = pending->Commit(tx).value().blob;
    EXPECT_TRUE(tx.Commit());
    return blob;
  }

  // The newest run is the one with the highest id. Callers read columns by position: 0 result, 1
  // detail, 2 blobs_copied, 3 bytes_copied, 4 blobs_total, 5 whether the run was finished.
  // Reordering the SELECT would silently change what they test.
  db::Row LastRun() {
    return pool_->QueryRow("SELECT result, detail, blobs_copied, bytes_copied, blobs_total, finished_at IS NOT NULL "
                           "FROM backup_runs ORDER BY id DESC LIMIT 1")
        .value();
  }

  // The search is recursive because part files of blobs lie beside their blobs in subfolders. A
  // missing dir makes the iterator throw, so an empty result also shows that the folder exists.
  static std::vector<std::string> PartFiles(const fs::path& dir) {
    std::vector<std::string> parts;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.path().string().ends_with(".part")) parts.push_back(entry.path().string());
    }
    return parts;
  }

  // Gives a printable text even when there is no error, so an assertion can compare or stream it
  // without testing the optional first.
  static std::string Message(const std::optional<Error>& err) { return err ? err->Message() : "<none>"; }

  // Declared first and so destroyed last: the store and the pool are gone before the folder
  // holding their files is removed.
  testutil::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  fs::path volume_ = dir_.path() / "volume";
  fs::path target_ = dir_.path() / "backup";
  std::unique_ptr<db::Pool> pool_;
  // One test hands the address of this ring to the store, so it stands before store_ and outlives
  // it.
  keys::Ring ring_;
  blobs::testing::FakeDrive drive_;
  blobs::Store store_;
};

TEST_F(BackupTest, FirstRunCopiesEverythingLaterRunsOnlyWhatIsNew) {
  Put("alpha");
  Put("beta, a little longer");
  // The target is spelled with a trailing "/./" on purpose. The result must report the plain path,
  // since the later run names the same folder without it.
  RunOutcome first = backup::Run({}, *pool_, store_, target_ / "." / "");
  ASSERT_FALSE(first.err) << Message(first.err);
  EXPECT_EQ(first.result->target, target_.string());
  EXPECT_EQ(first.result->blobs_total, 2);
  EXPECT_EQ(first.result->blobs_copied, 2);
  // "alpha" is 5 bytes and "beta, a little longer" is 21, which makes 26. Encryption is off here,
  // so the stored size equals the content size.
  EXPECT_EQ(first.result->bytes_copied, 26);
  db::Row row = LastRun();
  EXPECT_EQ(row.Text(0), "success");
  EXPECT_EQ(row.Text(1), "2 of 2 blobs copied, 26 bytes");
  EXPECT_EQ(row.Int(4), 2);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(target_)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  // Comparing the whole list also catches an unexpected extra file.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{".tallowmere-backup", "blobs", "manifest.json", "metadata.db"}))
      << "nothing else, no key";
  EXPECT_EQ(testutil::ModeOf(target_ / "manifest.json") & 0777, 0600u);
  EXPECT_EQ(testutil::ModeOf(target_ / "metadata.db") & 0777, 0600u);

  const std::string manifest = testutil::ReadFile(target_ / "manifest.json");
  // The creation time differs on each run, so the manifest is matched as exact text on both sides
  // of it rather than as a whole.
  EXPECT_TRUE(manifest.starts_with("{\n  \"version\": 1,\n  \"created_at\": \"")) << manifest;
  EXPECT_TRUE(manifest.ends_with(
      "\",\n  \"database\": \"metadata.db\",\n  \"blob_count\": 2,\n  \"blob_bytes\": 26,\n  \"volumes\": [\n"
      "    \"main\"\n  ],\n  \"note\": \"Restore needs the Owner Recovery Kit to recover the master key; this backup "
      "intentionally does not contain it.\"\n}"))
      << manifest;

  // With nothing new the run copies no blob, but under the default options it still re-hashes one
  // of the two copies already present.
  RunOutcome again = backup::Run({}, *pool_, store_, target_);
  ASSERT_FALSE(again.err) << Message(again.err);
  EXPECT_EQ(again.result->blobs_copied, 0);
  EXPECT_EQ(LastRun().Text(1), "0 of 2 blobs copied, 0 bytes; 1 present copy(ies) re-hashed, 0 repaired");
  Put("gamma");
  RunOutcome third = backup::Run({}, *pool_, store_, target_);
  EXPECT_EQ(third.result->blobs_copied, 1);
  EXPECT_EQ(third.result->blobs_total, 3);
  auto copy = db::OpenReadOnly(target_ / "metadata.db").value();
  EXPECT_EQ(copy->QueryRow("SELECT COUNT(*) FROM blobs")->Int(0), 3) << "the database copy was replaced";
  EXPECT_TRUE(PartFiles(target_).empty());
}

// A one-off backup to a second drive leaves the usual one guarded: with it
// unplugged, its next run makes nothing, and it stays chosen.
TEST_F(BackupTest, EachChosenDriveStaysCheckedWhenAnotherIsUsed) {
  Put("alpha");
  // Each target lies one folder below what plays the drive, so removing the parent stands for
  // unplugging it.
  const fs::path usual = dir_.path() / "usb" / "backups";
  const fs::path other = dir_.path() / "other" / "backups";
  ASSERT_FALSE(backup::Run({}, *pool_, store_, usual).err);
  // Going to a different folder while one is already in use takes the explicit choose option.
  ASSERT_FALSE(backup::Run({}, *pool_, store_, other, {.choose = true}).err);
  fs::remove_all(usual.parent_path());
  // Run must fail here rather than create the missing folders, or it would fill the empty mount
  // point on the system disk.
  RunOutcome unplugged = backup::Run({}, *pool_, store_, usual);
  ASSERT_TRUE(unplugged.err);
  EXPECT_EQ(unplugged.err->Message(), "backup drive not connected: " + usual.string() + " is missing");
  EXPECT_FALSE(fs::exists(usual.parent_path())) << "nothing made where the drive was";
  EXPECT_TRUE(Chosen(*pool_, usual));
  EXPECT_TRUE(CheckDrive(*pool_, other));
}

TEST_F(BackupTest, BadTargetsAreRefusedBeforeAnythingIsWritten) {
  RunOutcome relative = backup::Run({}, *pool_, store_, "backup");
  EXPECT_FALSE(relative.result);
  EXPECT_EQ(Message(relative.err), "backup: target must be an absolute path");
  testutil::WriteFile(dir_.path() / "file", "x");
  RunOutcome file = backup::Run({}, *pool_, store_, dir_.path() / "file");
  EXPECT_FALSE(file.result);
  ASSERT_TRUE(file.err);
  // Both refusals come before a run is recorded, so neither a relative path nor a plain file as
  // target shows up in the history.
  EXPECT_EQ(pool_->QueryRow("SELECT COUNT(*) FROM backup_runs")->Int(0), 0) << "no row";
}

TEST_F(BackupTest, BlobFilesThatAreWrongAreMendedReportedOrRefused) {
  const blobs::Blob a = Put("content of a");
  const blobs::Blob b = Put("content of b");
  ASSERT_FALSE(backup::Run({}, *pool_, store_, target_).err);

  // Truncated in the backup: copied again. Same size but corrupt, in a run
  // that re-hashes nothing: kept, and the check finds it.
  testutil::WriteFile(BlobPath(target_, a.sha256), "short");
  testutil::WriteFile(BlobPath(target_, b.sha256), "CONTENT OF B");
  // With re-hashing off, a present copy is judged by its size. "short" has 5 bytes instead of 12,
  // so a is copied again, while the altered b still has 12 and passes.
  RunOutcome mended = backup::Run({}, *pool_, store_, target_, {.rehash_days = 0});
  ASSERT_FALSE(mended.err) << Message(mended.err);
  EXPECT_EQ(mended.result->blobs_copied, 1);
  // The last argument limits how many blobs are checked: -1 takes all of them, 0 none and 1 a
  // single one, as the counts below show.
  Result<Verification> verified = Verify({}, target_, -1);
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_EQ(verified->checked, 2);
  EXPECT_EQ(verified->bad, std::vector<std::string>{b.sha256});
  EXPECT_EQ(Verify({}, target_, 0)->checked, 0);
  EXPECT_EQ(Verify({}, target_, 1)->checked, 1);

  // A symbolic link in the backup does not count as the blob.
  fs::remove(BlobPath(target_, b.sha256));
  // Volumes store a blob under blobs, then the first two and the next two characters of its hash,
  // then the full hash: abcd12... lies in blobs/ab/cd/abcd12.... The link points at good content,
  // so only its being a link can make it bad.
  fs::create_symlink(volume_ / "blobs" / b.sha256.substr(0, 2) / b.sha256.substr(2, 2) / b.sha256,
                     BlobPath(target_, b.sha256));
  EXPECT_EQ(Verify({}, target_, -1)->bad, std::vector<std::string>{b.sha256});

  // Damaged on the volume: reported, nothing left in the backup.
  const blobs::Blob c = Put("content of c");
  testutil::WriteFile(volume_ / "blobs" / c.sha256.substr(0, 2) / c.sha256.substr(2, 2) / c.sha256, "CONTENT OF C");
  // Two blobs need copying. The link in place of b is replaced by a real file, which gives the 1
  // of 3 and 12 bytes below, and c fails because its bytes no longer match its hash.
  RunOutcome damaged = backup::Run({}, *pool_, store_, target_, {.rehash_days = 0});
  ASSERT_TRUE(damaged.err);
  EXPECT_EQ(damaged.err->Message(), "backup: 1 blob(s) could not be copied");
  EXPECT_EQ(damaged.result->errors,
            std::vector<std::string>{"blob " + c.sha256.substr(0, 12) + ": hash mismatch while copying"});
  EXPECT_FALSE(fs::exists(BlobPath(target_, c.sha256)));
  db::Row row = LastRun();
  EXPECT_EQ(row.Text(0), "failure");
  EXPECT_EQ(row.Text(1), "1 of 3 blobs copied, 12 bytes; blob " + c.sha256.substr(0, 12) + ": hash mismatch while copying");
  // A failed blob does not stop the run: the manifest is still written, and the result is returned
  // along with the error.
  EXPECT_TRUE(fs::exists(target_ / "manifest.json"));
  EXPECT_TRUE(PartFiles(target_).empty());
}

// A copy of the right size with a flipped byte: a run re-hashes a slice of
// the copies, in turn, and copies a damaged one again from the store.
TEST_F(BackupTest, RunsReHashTheirCopiesInTurnAndRepairDamagedOnes) {
  std::vector<blobs::Blob> blobs;
  for (int i = 0; i < 4; ++i) blobs.push_back(Put(fmt::format("photo number {}", i)));
  // Runs take their slices in hash order, so after sorting, the index of a blob tells when its
  // turn comes.
  std::ranges::sort(blobs, {}, &blobs::Blob::sha256);
  // Two days of daily runs cover the backup: two copies a run.
  const RunOptions every_two_days{.rehash_days = 2, .interval_hours = 24};
  ASSERT_FALSE(backup::Run({}, *pool_, store_, target_, every_two_days).err);
  EXPECT_EQ(ReadCopyChecks(*pool_, target_).covered_at, "") << "the first run copied, re-hashing nothing";

  // Changes one byte and keeps the size, so only hashing can reveal it: in "photo number 0" the
  // byte at index 3 turns from t to T.
  auto flip = [&](const blobs::Blob& blob) {
    std::string bytes = testutil::ReadFile(BlobPath(target_, blob.sha256));
    bytes[3] ^= 0x20;
    testutil::WriteFile(BlobPath(target_, blob.sha256), bytes);
  };
  flip(blobs[1]);
  flip(blobs[3]);
  // This run's slice is indexes 2 and 3, so it repairs 3 and leaves 1 damaged. The next one takes
  // 0 and 1 and repairs 1.
  RunOutcome first = backup::Run({}, *pool_, store_, target_, every_two_days);
  ASSERT_FALSE(first.err) << Message(first.err);
  EXPECT_EQ(first.result->rehashed, 2);
  EXPECT_EQ(first.result->repaired, 1) << "the last two in hash order, after the two the first run copied";
  EXPECT_EQ(LastRun().Text(1), "0 of 4 blobs copied, 0 bytes; 2 present copy(ies) re-hashed, 1 repaired");
  const std::string covered = ReadCopyChecks(*pool_, target_).covered_at;
  EXPECT_NE(covered, "") << "every copy was hashed by a copy or a re-hash";
  EXPECT_EQ(Verify({}, target_, -1)->bad, std::vector<std::string>{blobs[1].sha256}) << "its turn is next";
  RunOutcome second = backup::Run({}, *pool_, store_, target_, every_two_days);
  EXPECT_EQ(second.result->repaired, 1);
  EXPECT_EQ(Verify({}, target_, -1)->bad, std::vector<std::string>{});
  // The time of full coverage moves only when a round is complete, and this run did just the first
  // two of four.
  EXPECT_EQ(ReadCopyChecks(*pool_, target_).covered_at, covered) << "half a round";

  // Damaged in the backup and gone from the store: reported on every run
  // from its turn on until no file holds it, and its copy is never dropped.
  flip(blobs[0]);
  const fs::path live = volume_ / "blobs" / blobs[0].sha256.substr(0, 2) / blobs[0].sha256.substr(2, 2) / blobs[0].sha256;
  // The row stays while the file goes, so the run still expects the blob but has no source to
  // repair it from.
  fs::remove(live);
  // The slice is back at indexes 2 and 3, so the damage at index 0 goes unseen in this run.
  ASSERT_FALSE(backup::Run({}, *pool_, store_, target_, every_two_days).err) << "not its turn";
  // The first pass reaches index 0 by turn. The second pass has 2 and 3 as its slice, yet must
  // report the blob again, because it is remembered as unrepaired.
  for (int run = 0; run < 2; ++run) {
    RunOutcome unmendable = backup::Run({}, *pool_, store_, target_, every_two_days);
    ASSERT_TRUE(unmendable.err) << run;
    ASSERT_EQ(unmendable.result->errors.size(), 1u) << run;
    EXPECT_TRUE(unmendable.result->errors[0].starts_with(
        "blob " + blobs[0].sha256.substr(0, 12) + ": the backup copy is damaged and the live copy cannot replace it: "))
        << unmendable.result->errors[0];
    EXPECT_EQ(ReadCopyChecks(*pool_, target_).unrepaired, std::vector<std::string>{blobs[0].sha256}) << run;
    EXPECT_TRUE(fs::exists(BlobPath(target_, blobs[0].sha256)));
  }
  // Once no row names the blob, its damaged copy is no longer an error and drops off the
  // unrepaired list.
  ASSERT_TRUE(pool_->Exec("DELETE FROM blobs WHERE sha256 = ?", blobs[0].sha256));
  ASSERT_FALSE(backup::Run({}, *pool_, store_, target_, every_two_days).err);
  EXPECT_EQ(ReadCopyChecks(*pool_, target_).unrepaired, std::vector<std::string>{});
}

// What a run killed half-way leaves: its row open, part files of blobs and
// of the database copy. And the copy must not hold its own run as open.
TEST_F(BackupTest, WhatAStoppedRunLeftIsClearedAndTheCopyHoldsNoOpenRun) {
  const blobs::Blob blob = Put("a song");
  ASSERT_FALSE(backup::Run({}, *pool_, store_, target_).err);
  {
    // The inner block closes the copy before a later run replaces the file.
    auto copy = db::OpenReadOnly(target_ / "metadata.db").value();
    EXPECT_EQ(copy->QueryRow("SELECT COUNT(*) FROM backup_runs WHERE finished_at IS NULL")->Int(0), 0);
  }
  // Without finished_at the row looks like a run still under way. The total of 7 matches no real
  // run here, so it serves to find the row again below.
  ASSERT_TRUE(pool_->Exec("INSERT INTO backup_runs (target, started_at, blobs_total) VALUES (?, ?, 7)",
                          target_.string(), db::Now()));
  const std::vector<fs::path> leftovers = {target_ / "metadata.db.0123456789abcdef.part",
                                           target_ / "manifest.json.0123456789abcdef.part",
                                           BlobPath(target_, blob.sha256).string() + ".fedcba9876543210.part"};
  for (const fs::path& part : leftovers) testutil::WriteFile(part, std::string(1000, 'p'));
  // Only the open row is counted and closed; the finished run before it is left alone.
  EXPECT_EQ(CloseInterrupted(*pool_), 1);
  db::Row closed = pool_->QueryRow("SELECT result, detail FROM backup_runs WHERE blobs_total = 7").value();
  EXPECT_EQ(closed.Text(0), "failure");
  EXPECT_EQ(closed.Text(1), "0 of 7 blobs copied, 0 bytes: interrupted");
  // Closing the row does not have to touch files. The part files must be gone after the next run
  // to the same folder.
  ASSERT_FALSE(backup::Run({}, *pool_, store_, target_).err);
  EXPECT_EQ(PartFiles(target_), std::vector<std::string>{});
}

// Thousands of failed blobs make a detail of a few of them and a count.
TEST_F(BackupTest, AFailedRunsDetailStaysShort) {
  for (int i = 0; i < 30; ++i) {
    const blobs::Blob blob = Put(fmt::format("file {}", i));
    // Each row stays and its file goes, so all 30 copies fail.
    fs::remove(volume_ / "blobs" / blob.sha256.substr(0, 2) / blob.sha256.substr(2, 2) / blob.sha256);
  }
  RunOutcome run = backup::Run({}, *pool_, store_, target_);
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.result->errors.size(), 30u) << "the caller still gets each";
  const std::string detail = LastRun().Text(1);
  // Of the 30 errors the detail spells out 5 and counts the remaining 25, which keeps the row
  // small however many blobs fail.
  EXPECT_TRUE(detail.ends_with("; and 25 more")) << detail;
  EXPECT_LT(detail.size(), 1000u) << detail;
}

TEST_F(BackupTest, ACancelledRunClosesItsRowAsFailure) {
  Put("one");
  std::stop_source cancel;
  // The stop is requested before Run starts, so no blob is copied. The run has still opened its
  // row and counted its blobs, hence "0 of 1" below.
  cancel.request_stop();
  RunOutcome cancelled = backup::Run(cancel.get_token(), *pool_, store_, target_);
  EXPECT_EQ(Message(cancelled.err), "backup: cancelled");
  db::Row row = LastRun();
  EXPECT_TRUE(row.Bool(5)) << "closed";
  EXPECT_EQ(row.Text(0), "failure");
  EXPECT_EQ(row.Text(1), "0 of 1 blobs copied, 0 bytes: backup: cancelled");
  EXPECT_FALSE(fs::exists(target_ / "metadata.db"));
  EXPECT_TRUE(PartFiles(target_).empty()) << "the snapshot goes with the run";
}

// Blobs committed while a run copies must not be named by its database copy
// unless their files are in the folder too.
TEST_F(BackupTest, TheDatabaseCopyNamesOnlyBlobsTheFolderHolds) {
  // Forty blobs of about 20 KB give the copying some length, so that the writer can commit in the
  // middle of it.
  for (int i = 0; i < 40; ++i) Put(fmt::format("early blob {} {}", i, std::string(20000, 'x')));
  // The jthread asks for a stop and joins when it leaves scope, also when an assertion returns
  // early. It ends before the fixture's pool and store are destroyed.
  std::jthread writer([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) Put(fmt::format("late blob {}", i));
  });
  for (int run = 0; run < 3; ++run) {
    RunOutcome outcome = backup::Run({}, *pool_, store_, target_);
    ASSERT_FALSE(outcome.err) << Message(outcome.err);
    auto copy = db::OpenReadOnly(target_ / "metadata.db").value();
    const std::vector<db::Row> rows = copy->QueryAll("SELECT sha256 FROM blobs").value();
    // Each row in the copied database must have its file. The reverse is not required: the folder
    // may hold a blob the copy does not name.
    for (const db::Row& r : rows) {
      ASSERT_TRUE(fs::exists(BlobPath(target_, r.Text(0)))) << "run " << run << ": " << r.Text(0);
    }
  }
}

TEST_F(BackupTest, AFullDriveFailsTheRunAndKeepsThePreviousCopy) {
  LoopMount drive(dir_.path(), 8);
  if (!drive.Mounted()) {
    // Where every test is required to run, a missing loop device is a failure; elsewhere the test
    // is skipped.
    if (testutil::RequireAll()) FAIL() << "cannot mount a loop device";
    GTEST_SKIP() << "cannot mount a loop device here (needs root and /dev/loop*)";
  }
  const fs::path target = drive.Path() / "backup";
  Put("small and early");
  ASSERT_FALSE(backup::Run({}, *pool_, store_, target).err);
  const std::string previous = hashFile(target / "metadata.db");

  // A blob larger than the drive: its copy fails, the rest stands.
  const blobs::Blob big = Put(std::string(12 << 20, 'b'));
  RunOutcome outgrown = backup::Run({}, *pool_, store_, target);
  ASSERT_TRUE(outgrown.err);
  ASSERT_EQ(outgrown.result->errors.size(), 1u);
  EXPECT_NE(outgrown.result->errors[0].find("No space left on device"), std::string::npos) << outgrown.result->errors[0];
  EXPECT_FALSE(fs::exists(BlobPath(target, big.sha256)));
  EXPECT_EQ(LastRun().Text(0), "failure");
  EXPECT_TRUE(PartFiles(target).empty());

  // Nothing left at all: the database copy fails and the one before stays.
  const std::string before_full = hashFile(target / "metadata.db");
  ASSERT_FALSE(before_full.empty());
  // Without a count, dd writes until the drive is full and then fails, so its status is expected
  // to be bad and is not looked at.
  Shell(fmt::format("dd if=/dev/zero of={} bs=64k", (drive.Path() / "filler").string()));
  // This blob goes to the volume, not to the full drive, so storing it works and only the backup
  // fails.
  Put("after the drive filled");
  RunOutcome full = backup::Run({}, *pool_, store_, target);
  ASSERT_TRUE(full.err);
  EXPECT_TRUE(full.err->Message().starts_with("backup: database copy: ")) << full.err->Message();
  EXPECT_EQ(LastRun().Text(0), "failure");
  EXPECT_EQ(hashFile(target / "metadata.db"), before_full) << "the previous database copy survives";
  EXPECT_TRUE(db::OpenReadOnly(target / "metadata.db"));
  EXPECT_TRUE(PartFiles(target).empty());
  EXPECT_NE(previous, "");
}

// One content on two volumes as two sealed forms of one size: the backup
// keeps one of them, the check and the restore use that one, and nothing
// swaps between runs.
TEST_F(BackupTest, OneContentOnTwoVolumesKeepsOneStoredForm) {
  store_.SetEncryption(&ring_, true);
  const blobs::Blob first = Put("the same holiday photo");
  const blobs::Blob only_first = Put("only on the first volume");
  // Makes the first volume unwritable so that the second Put of the same content lands on the new
  // one. The update has no WHERE clause, so it must run before the second volume is added.
  ASSERT_TRUE(pool_->Exec("UPDATE volumes SET state = 'read_only'"));
  const blobs::Volume second_volume = AddVolume(dir_.path() / "volume2", "second");
  const blobs::Blob second = Put("the same holiday photo");
  ASSERT_TRUE(pool_->Exec("UPDATE volumes SET state = 'online'"));
  // These are the conditions the test needs: one content hash, two different stored forms, and
  // equal sizes, so that a comparison by size could not tell the forms apart.
  ASSERT_EQ(second.volume_id, second_volume.id);
  ASSERT_EQ(first.sha256, second.sha256);
  ASSERT_NE(first.stored_sha256, second.stored_sha256);
  ASSERT_EQ(first.stored_size, second.stored_size);

  RunOutcome run = backup::Run({}, *pool_, store_, target_);
  ASSERT_FALSE(run.err) << Message(run.err);
  // There are three rows but two distinct contents, and the total counts contents.
  EXPECT_EQ(run.result->blobs_total, 2);
  const std::string kept = hashFile(BlobPath(target_, first.sha256));
  EXPECT_EQ(Verify({}, target_, -1)->bad, std::vector<std::string>{});
  RunOutcome again = backup::Run({}, *pool_, store_, target_);
  EXPECT_EQ(again.result->blobs_copied, 0);
  EXPECT_EQ(hashFile(BlobPath(target_, first.sha256)), kept) << "no swap";

  // The restore folds the second volume's duplicate into the kept row.
  const fs::path fresh = dir_.path() / "fresh";
  const fs::path restored_volume = dir_.path() / "restored";
  Result<Restored> restored = Restore({}, target_, fresh, restored_volume, false);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(restored->copied, 2);
  auto db = db::Open(fresh / "metadata.db").value();
  // Ordered by creation, the first volume comes back online at the new root with its health
  // unknown, and the second is marked as removed.
  auto volumes = db->QueryAll("SELECT id, state, health, root_path FROM volumes ORDER BY created_at").value();
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].Text(1), "online");
  EXPECT_EQ(volumes[0].Text(2), "unknown");
  EXPECT_EQ(volumes[0].Text(3), restored_volume.string());
  EXPECT_EQ(volumes[1].Text(1), "removed");
  EXPECT_EQ(testutil::ReadFile(restored_volume / ".tallowmere-volume"), volumes[0].Text(0) + "\n");
  // stored_sha256 may be null, in which case the file's hash is the content hash. The restored
  // file has to match whichever applies.
  auto rows = db->QueryAll("SELECT sha256, volume_id, COALESCE(stored_sha256, sha256), refcount FROM blobs").value();
  ASSERT_EQ(rows.size(), 2u) << "one row per content";
  for (const db::Row& r : rows) {
    EXPECT_EQ(r.Text(1), volumes[0].Text(0));
    EXPECT_EQ(hashFile(BlobPath(restored_volume, r.Text(0))), r.Text(2));
  }
  // The merged row carries the references of both originals, so deleting one use later cannot make
  // the shared file look unused.
  const int64_t refs = db->QueryRow("SELECT refcount FROM blobs WHERE sha256 = ?", first.sha256)->Int(0);
  EXPECT_EQ(refs, pool_->QueryRow("SELECT SUM(refcount) FROM blobs WHERE sha256 = ?", first.sha256)->Int(0));
  (void)only_first;
}

TEST_F(BackupTest, VerifyReadsTheCopyWithoutChangingIt) {
  Put("x");
  ASSERT_FALSE(backup::Run({}, *pool_, store_, target_).err);
  // Opening a SQLite database for writing can leave -wal and -shm files beside it, so the test
  // looks for those as well as for changed bytes.
  const std::string before = hashFile(target_ / "metadata.db");
  ASSERT_TRUE(Verify({}, target_, -1));
  EXPECT_FALSE(fs::exists(target_ / "metadata.db-wal"));
  EXPECT_FALSE(fs::exists(target_ / "metadata.db-shm"));
  EXPECT_EQ(hashFile(target_ / "metadata.db"), before);
}

TEST_F(BackupTest, BrokenBackupsAreRefusedWithTheirReason) {
  Put("x");
  ASSERT_FALSE(backup::Run({}, *pool_, store_, target_).err);
  const fs::path broken = dir_.path() / "broken";
  fs::copy(target_, broken, fs::copy_options::recursive);
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string verify_error;  // prefix
  };
  const std::vector<Case> cases = {
      {"manifest not JSON", [&] { testutil::WriteFile(broken / "manifest.json", "{not json"); },
       "backup: manifest: not a JSON object: "},
      {"manifest missing", [&] { fs::remove(broken / "manifest.json"); }, "backup: manifest: open "},
      {"database not SQLite", [&] { testutil::WriteFile(broken / "metadata.db", std::string(4096, 'z')); },
       "backup: database: "},
      {"database missing", [&] { fs::remove(broken / "metadata.db"); }, "backup: database: "},
  };
  for (const Case& c : cases) {
    // Each case starts from a new copy of the good backup, so damage from one case cannot cause
    // the error of the next.
    fs::remove_all(broken);
    fs::copy(target_, broken, fs::copy_options::recursive);
    c.damage();
    Result<Verification> verified = Verify({}, broken, 10);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_TRUE(verified.error().Message().starts_with(c.verify_error)) << c.name << ": " << verified.error().Message();
  }

  // Tables missing, and hashes that would lead out of the folder.
  fs::remove_all(broken);
  fs::copy(target_, broken, fs::copy_options::recursive);
  {
    // The fixture stored one blob, so setting the hash on all rows creates no duplicate. The block
    // closes the database before its side files are removed.
    auto copy = db::Open(broken / "metadata.db").value();
    ASSERT_TRUE(copy->Exec("UPDATE blobs SET sha256 = '../../../../../etc/passwd'"));
  }
  fs::remove(broken / "metadata.db-wal");
  fs::remove(broken / "metadata.db-shm");
  EXPECT_EQ(Verify({}, broken, -1)->bad, std::vector<std::string>{"../../../../../etc/passwd"});
  Result<Restored> escaped = Restore({}, broken, dir_.path() / "r1", dir_.path() / "v1", false);
  ASSERT_FALSE(escaped);
  // The message quotes the first 12 characters of the hash, which here are four times "../".
  EXPECT_EQ(escaped.error().Message(), "backup: restore blob \"../../../../\": not a content hash");
  EXPECT_FALSE(fs::exists(dir_.path() / "r1" / "metadata.db")) << "nothing written";
  {
    auto copy = db::Open(broken / "metadata.db").value();
    ASSERT_TRUE(copy->Exec("DROP TABLE blobs"));
  }
  Result<Verification> tableless = Verify({}, broken, -1);
  ASSERT_FALSE(tableless);
  EXPECT_NE(tableless.error().Message().find("no such table: blobs"), std::string::npos) << tableless.error().Message();
  Result<Restored> refused = Restore({}, broken, dir_.path() / "r2", dir_.path() / "v2", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("backup: database: ")) << refused.error().Message();
}

TEST_F(BackupTest, RestoreRefusesFoldersThatOverlapTheBackup) {
  Put("x");
  ASSERT_FALSE(backup::Run({}, *pool_, store_, target_).err);
  // Each pair is a data folder and a volume folder: first the data folder inside the backup, then
  // the volume inside it, then the volume as a parent of the backup.
  const std::pair<fs::path, fs::path> cases[] = {
      {target_ / "data", dir_.path() / "v"},
      {dir_.path() / "d", target_ / "blobs"},
      {dir_.path() / "d", dir_.path()},
  };
  for (const auto& [data, volume] : cases) {
    Result<Restored> refused = Restore({}, target_, data, volume, false);
    ASSERT_FALSE(refused) << data << " " << volume;
    EXPECT_TRUE(refused.error().Is(ErrOverlap)) << refused.error().Message();
    EXPECT_FALSE(fs::exists(data / "metadata.db"));
  }
  EXPECT_TRUE(Verify({}, target_, -1)->bad.empty()) << "the backup is untouched";
}

TEST_F(BackupTest, RestoreReplacesADatabaseOnlyWithForceAndNeverALiveOne) {
  Put("x");
  ASSERT_FALSE(backup::Run({}, *pool_, store_, target_).err);
  const fs::path fresh = dir_.path() / "fresh";
  const fs::path volume = dir_.path() / "restored";
  ASSERT_TRUE(Restore({}, target_, fresh, volume, false));
  Result<Restored> again = Restore({}, target_, fresh, volume, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "backup: a database already exists in the data directory; pass force to overwrite");
  {
    // Another process holds the database open, as a running server does.
    int ready[2], release[2];
    // The ready pipe tells the parent that the child has the database open, and the release pipe
    // tells the child to leave.
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The child closes the pipe ends it does not use. Had it kept the write end of release, its
    // own read would not see end of file and it would wait forever.
    if (holder == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto live = db::Open(fresh / "metadata.db");
      const bool wrote =
          live && (*live)->Exec("INSERT INTO settings (key, value, updated_at) VALUES ('probe', 'x', ?)", db::Now());
      (void)!::write(ready[1], wrote ? "y" : "n", 1);
      // The read blocks until the parent closes its end of release. _exit then skips destructors
      // and exit handlers, which would otherwise delete the temporary directory the parent is
      // still using.
      char byte;
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    // If the child dies without reporting, the read returns 0 instead of blocking, because the
    // parent has closed its own write end.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    EXPECT_TRUE(DatabaseInUse(fresh));
    // Force is set, so the refusal comes from the database being open and not from its mere
    // existence.
    Result<Restored> busy = Restore({}, target_, fresh, volume, true);
    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(holder, &status, 0);
    // Asserted only after the child was released and waited for, so a failure here leaves no
    // process behind.
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().Message(), "backup: a server is using the data directory; stop it before restoring");
    auto db = db::Open(fresh / "metadata.db").value();
    EXPECT_TRUE(db->QueryRow("SELECT value FROM settings WHERE key = 'probe'")) << "the live database is untouched";
  }
  EXPECT_FALSE(DatabaseInUse(fresh));
  // A write-ahead log belongs to one database file, so a forced restore must not let an old one
  // stay beside the new database.
  testutil::WriteFile(fresh / "metadata.db-wal", "stale");
  Result<Restored> forced = Restore({}, target_, fresh, volume, true);
  ASSERT_TRUE(forced) << forced.error().Message();
  EXPECT_EQ(forced->copied, 0) << "the blob file is there already";
  auto db = db::Open(fresh / "metadata.db").value();
  // The probe row was written after the backup was taken, so its absence shows that the database
  // was really replaced.
  EXPECT_FALSE(db->QueryRow("SELECT value FROM settings WHERE key = 'probe'")) << "the backup's database again";
}

}  // namespace
}  // namespace tallowmere::backup
