/*
 * Exercises the volume side of the store against real folders, with the drive's figures and the
 * clock replaced: drive_ sets size, free space or a failure, and now_ is the time the store sees.
 * The tests follow a volume from being added or refused, through health checks and the choice for
 * an upload, to removal and the cleaning of its tmp folder. States that are hard to bring about on
 * a disk are written straight into the row with SQL. Messages are compared in full, so a reworded
 * error in the store has to be changed here as well.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "blobs/test_fixture.h"

namespace tallowmere::blobs {
namespace {

using testing::kGiB;
using testutil::ReadFile;
using testutil::WriteFile;

class Volumes : public testing::StoreTest {};

TEST_F(Volumes, AddVolumeWritesLayoutMarkerAndRow) {
  // The trailing slash and the spaces around the label are there to be cleaned: the root is
  // expected back without the slash and the label trimmed.
  auto v = store_.AddVolume({.root = volume_root_.string() + "/", .label = "  Big disk "});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->root_path, volume_root_.string());
  EXPECT_EQ(v->label, "Big disk");
  EXPECT_EQ(v->state, "online");
  EXPECT_EQ(v->health, "good");
  EXPECT_EQ(v->filesystem, "ext4");
  EXPECT_EQ(v->created_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(v->last_check_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(v->free_on_device_now, 50 * kGiB);
  // The marker ends in a line break after the id, and the mode is owner-only. CheckOne compares
  // the trimmed content with the id in the row.
  EXPECT_EQ(ReadFile(volume_root_ / ".tallowmere-volume"), v->id + "\n");
  EXPECT_EQ(testutil::ModeOf(volume_root_ / ".tallowmere-volume"), 0600);
  for (const char* folder : {"blobs", "tmp", "thumbs"}) {
    EXPECT_TRUE(std::filesystem::is_directory(volume_root_ / folder)) << folder;
    EXPECT_EQ(testutil::ModeOf(volume_root_ / folder), 0700) << folder;
  }
  // The write probe puts a file of this prefix into the root, and none may be left behind.
  for (const auto& entry : std::filesystem::directory_iterator(volume_root_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".probe-"));
  }
  auto listed = store_.ListVolumes();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, v->id);
  // Another spelling of the same path cleans to the registered root. ApartFromVolumes lets equal
  // paths through, so the answer comes from the unique root in the table and not from the rule
  // about volumes containing each other.
  auto again = store_.AddVolume({.root = volume_root_.string() + "/."});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrVolumeExists));
  auto unlabelled = MustAddVolume(dirs_ / "second");
  EXPECT_EQ(unlabelled.label, "second");
}

TEST_F(Volumes, ReserveAndCapFollowTheDrive) {
  struct Case {
    int64_t total;
    int64_t reserve, cap;  // wanted; 0 asks for the default
    // A want_cap of -1 marks a case that must be refused.
    int64_t want_reserve, want_cap;
  };
  // The accepted cases show which limit decides: 10 GiB with 2 GiB reserved ends at 8 GiB because
  // the default cap of 9 GiB would reach into the reserve, while 100 GiB keeps its nine tenths.
  // The refused ones sit one byte outside the range: below 1 percent, above half, and below 1 GiB
  // on a drive where 1 percent would be 10 GiB.
  const Case cases[] = {
      {100 * kGiB, 0, 0, 5 * kGiB, 90 * kGiB},
      {10 * kGiB, 0, 0, 1 * kGiB, 9 * kGiB},
      {10 * kGiB, 2 * kGiB, 0, 2 * kGiB, 8 * kGiB},  // the cap stays below capacity - reserve
      {100 * kGiB, 0, 20 * kGiB, 5 * kGiB, 20 * kGiB},
      {1 * kGiB, 0, 0, -1, -1},
      // A small drive takes a reserve given within the rule.
      {1 * kGiB, 64 << 20, 0, 64 << 20, 1 * kGiB * 9 / 10},
      {kGiB / 2, kGiB / 2 / 100, 0, kGiB / 2 / 100, kGiB / 2 * 9 / 10},
      {1000 * kGiB, 1 * kGiB, 0, 1 * kGiB, 900 * kGiB},
      {1 * kGiB, (1 * kGiB) / 100 - 1, 0, -1, -1},
      {1 * kGiB, kGiB / 2 + 1, 0, -1, -1},
      {1000 * kGiB, 1 * kGiB - 1, 0, -1, -1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    drive_.usage.total = c.total;
    // Volumes of earlier cases stay registered, so each case needs a folder of its own beside the
    // others; a shared one would be refused as existing.
    auto root = dirs_ / ("v" + std::to_string(n++));
    std::filesystem::create_directories(root);
    auto v = store_.AddVolume({.root = root.string(), .allocation_cap = c.cap, .reserved = c.reserve});
    if (c.want_cap < 0) {
      ASSERT_FALSE(v);
      EXPECT_TRUE(v.error().Is(ErrInvalidRoot));
      const std::string rule = fmt::format(
          "a reserve may be given from 1 percent of the drive (at most 1 GiB) to half of it, here {} to {} bytes",
          std::min(c.total / 100, kGiB), c.total / 2);
      // Without an asked reserve the refusal comes from the cap, not from the reserve rule: a 1
      // GiB drive gets the 1 GiB default, which leaves a cap of 0. With one given, ReserveFor
      // refuses before a cap is worked out.
      const std::string refusal = c.reserve == 0
          ? fmt::format("device too small after the reserve of {} bytes; {}", kGiB, rule)
          : fmt::format("reserve of {} bytes refused: {}", c.reserve, rule);
      EXPECT_EQ(v.error().Message(), "storage: invalid volume root: " + refusal);
      continue;
    }
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->capacity_bytes, c.total);
    EXPECT_EQ(v->reserved_bytes, c.want_reserve);
    EXPECT_EQ(v->allocation_cap, c.want_cap);
    // Nothing is stored yet, so the whole cap is free.
    EXPECT_EQ(v->free_bytes, c.want_cap);
  }
}

TEST_F(Volumes, AddVolumeRefusesBadRoots) {
  WriteFile(dirs_ / "a-file", "x");
  std::filesystem::create_directories(data_dir_ / "inside");
  // This path lies outside the data directory by its text and inside it by its target, so the
  // refusal shows that links are followed.
  std::filesystem::create_directory_symlink(data_dir_ / "inside", dirs_ / "link-into-data");
  struct Case {
    std::string root;
    std::string message;
  };
  // The order of the checks decides the wording. The root folder \"/\" contains the data directory
  // and is refused for that before the check for the system drive is reached, and the relative
  // path is turned down before the disk is looked at.
  const Case cases[] = {
      {"relative/path", "storage: invalid volume root: path must be absolute"},
      {dirs_.path().string(), "storage: invalid volume root: the data directory and a volume may not contain each other"},
      {(data_dir_ / "inside").string(),
       "storage: invalid volume root: the data directory and a volume may not contain each other"},
      {data_dir_.string(), "storage: invalid volume root: the data directory and a volume may not contain each other"},
      {(dirs_ / "link-into-data").string(),
       "storage: invalid volume root: the data directory and a volume may not contain each other"},
      {(dirs_ / "missing").string(),
       "storage: invalid volume root: there is no folder \"" + (dirs_ / "missing").string() +
           "\". Create it first, or give a folder that exists."},
      {(dirs_ / "a-file").string(), "storage: invalid volume root: not a directory"},
      {"/", "storage: invalid volume root: the data directory and a volume may not contain each other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    auto v = store_.AddVolume({.root = c.root});
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Is(ErrInvalidRoot));
    EXPECT_EQ(v.error().Message(), c.message);
  }
  // A refusal must leave no row behind, whichever check it came from.
  auto none = store_.ListVolumes();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  drive_.failure = Error::Msg("statvfs failed");
  // The folder itself is in order here and the drive's figures are what fails, so the message
  // names the inspection and carries no \"invalid volume root\".
  auto uninspectable = store_.AddVolume({.root = volume_root_.string()});
  ASSERT_FALSE(uninspectable);
  EXPECT_EQ(uninspectable.error().Message(), "storage: inspect " + volume_root_.string() + ": statvfs failed");
}

// Its space would count twice, and one volume's layout would sit in the
// other's folders.
TEST_F(Volumes, AVolumeMayNotLieInsideAnotherOrContainOne) {
  const std::filesystem::path first = dirs_ / "drives/first";
  MustAddVolume(first);
  std::filesystem::create_directories(dirs_ / "outer");
  // A second spelling of the first volume that cleaning the path does not reveal. It differs from
  // the registered root as text, so it is not left to the unique root, and is refused as lying
  // inside the volume.
  std::filesystem::create_directory_symlink(first, dirs_ / "outer/same-volume");
  // Both directions are tried: folders inside the volume, one of its own layout folders among
  // them, and the folder above it.
  const std::filesystem::path refused[] = {first / "blobs", first / "tmp/deeper", dirs_ / "drives",
                                           dirs_ / "outer/same-volume"};
  for (const auto& root : refused) {
    SCOPED_TRACE(root);
    std::filesystem::create_directories(root);
    auto v = store_.AddVolume({.root = root.string()});
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Is(ErrInvalidRoot));
    EXPECT_EQ(v.error().Message(), "storage: invalid volume root: volumes may not contain each other");
  }
  EXPECT_EQ(store_.ListVolumes()->size(), 1u);
  // Accepted although it holds a link to the first volume: what counts is where the root itself
  // lies, not what the links in it lead to.
  EXPECT_TRUE(store_.AddVolume({.root = (dirs_ / "outer").string()}));
}

TEST_F(Volumes, ChooseVolumeTakesTheMostFreeAllocation) {
  auto first = MustAddVolume(dirs_ / "first");
  auto second = MustAddVolume(dirs_ / "second");
  now_ = now_ + std::chrono::seconds(1);
  auto chosen = store_.ChooseVolume(10);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->id, first.id);  // equal free space: the older one
  // The content uses up allocation on the first volume, so the second now has more free, though
  // both still report the same drive figures.
  MustPut("some content on the first volume");
  chosen = store_.ChooseVolume(10);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->id, second.id);

  // Plenty of allocation, but the drive would fall below the reserve.
  drive_.usage.free = 5 * kGiB + 100;
  // The reserve is 5 GiB, so 100 bytes leave exactly the reserve and are taken; the 101 asked for
  // next would go one byte below it.
  EXPECT_TRUE(store_.ChooseVolume(100));
  auto none = store_.ChooseVolume(101);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "storage: no online volume with enough space");
  drive_.failure = Error::Msg("unreadable");
  // Even a size of 0 finds no volume when the drive's free space is unknown: Pick passes over a
  // sighting without a figure.
  EXPECT_TRUE(store_.ChooseVolume(0).error().Is(ErrNoOnlineVolume));
}

// Each case starts from a new volume, spoils one thing and runs a full check. The conditions are
// tested apart because CheckOne stops at the first that applies.
TEST_F(Volumes, HealthCheckRecordsEachCondition) {
  struct Case {
    const char* name;
    std::function<void(const Volume&)> arrange;
    std::string health, detail, state;
  };
  const Case cases[] = {
      {"good", [](const Volume&) {}, "good", "", "online"},
      {"marker missing",
       [this](const Volume&) { std::filesystem::remove(volume_root_ / ".tallowmere-volume"); },
       "critical",
       "volume is not mounted or its marker file is missing; files on it are temporarily unavailable", "degraded"},
      // Root reads what the service cannot, so other reasons stand in for
      // its permission denied: each is named, never taken for a missing drive.
      {"marker unreadable",
       [this](const Volume&) {
         // A folder in the marker's place exists but cannot be read as a file, which must give
         // another detail than a marker that is gone.
         std::filesystem::remove(volume_root_ / ".tallowmere-volume");
         std::filesystem::create_directory(volume_root_ / ".tallowmere-volume");
       },
       "critical",
       "the volume's marker file cannot be read (read " + (volume_root_ / ".tallowmere-volume").string() +
           ": Is a directory); files on it are temporarily unavailable",
       "degraded"},
      {"upload folder not writable",
       [this](const Volume&) {
         // The root still takes writes, so only the probe of tmp can notice this. The file in its
         // place exists, and so is not passed over as a missing folder would be.
         std::filesystem::remove_all(volume_root_ / "tmp");
         WriteFile(volume_root_ / "tmp", "");
       },
       "warning", "volume is not writable: open " + (volume_root_ / "tmp").string() + "/.probe-*: Not a directory",
       "read_only"},
      {"foreign marker",
       [this](const Volume&) { WriteFile(volume_root_ / ".tallowmere-volume", "someone-else\n"); }, "critical",
       "a different volume is mounted at this path", "degraded"},
      {"drive unreadable", [this](const Volume&) { drive_.failure = Error::Msg("statvfs: I/O error"); }, "warning",
       "free space of the drive cannot be read: statvfs: I/O error", "online"},
      {"below the reserve", [this](const Volume& v) { drive_.usage.free = v.reserved_bytes - 1; }, "critical",
       "device is below the reserved free space; uploads are blocked", "online"},
      {"below twice the reserve", [this](const Volume& v) { drive_.usage.free = 2 * v.reserved_bytes - 1; },
       "warning", "less than 10 percent of the allocation is free", "online"},
      {"allocation below 10 percent free",
       [this](const Volume&) {
         // A cap of 100 makes the tenth easy to hit: 91 bytes leave 9, which is less than 10 and
         // warns. The case after this stores 90 and leaves exactly 10, which is still good.
         ASSERT_TRUE(db_.pool->Exec("UPDATE volumes SET allocation_cap_bytes = 100"));
         MustPut(std::string(91, 'f'));
       },
       "warning", "less than 10 percent of the allocation is free", "online"},
      {"allocation with 10 percent free",
       [this](const Volume&) {
         ASSERT_TRUE(db_.pool->Exec("UPDATE volumes SET allocation_cap_bytes = 100"));
         MustPut(std::string(90, 't'));
       },
       "good", "", "online"},
      {"evacuating stays",
       [this](const Volume& v) {
         // The marker is removed as well, which would make an online volume degraded. Health turns
         // critical, but the state has to stay, or the evacuation would be lost from the row.
         ASSERT_TRUE(db_.pool->Exec("UPDATE volumes SET state = 'evacuating' WHERE id = ?", v.id));
         std::filesystem::remove(volume_root_ / ".tallowmere-volume");
       },
       "critical",
       "volume is not mounted or its marker file is missing; files on it are temporarily unavailable", "evacuating"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blobs are deleted before volumes because their rows name the volume they lie on.
    ASSERT_TRUE(db_.pool->Exec("DELETE FROM blobs"));
    ASSERT_TRUE(db_.pool->Exec("DELETE FROM volumes"));
    std::filesystem::remove_all(volume_root_);
    // Clears the free space or failure that an earlier case set; AddVolume reads the drive too and
    // would fail on it.
    drive_ = {};
    auto v = MustAddVolume(volume_root_);
    c.arrange(v);
    // Moves the clock past the time of adding, so the last_check_at compared below can only come
    // from this check.
    now_ = now_ + std::chrono::minutes(1);
    auto checked = store_.CheckHealth();
    ASSERT_TRUE(checked) << checked.error().Message();
    ASSERT_EQ(checked->size(), 1u);
    EXPECT_EQ((*checked)[0].health, c.health);
    // A probe's file name is random.
    const std::regex probe_name(R"(\.probe-[0-9a-f]+)");
    EXPECT_EQ(std::regex_replace((*checked)[0].health_detail, probe_name, ".probe-*"), c.detail);
    EXPECT_EQ((*checked)[0].state, c.state);
    // CheckOne fills in the volume it returns even if the UPDATE fails, so the row is read back to
    // show that the verdict was stored.
    auto stored = store_.GetVolume(v.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->health, c.health);
    EXPECT_EQ(std::regex_replace(stored->health_detail, probe_name, ".probe-*"), c.detail);
    EXPECT_EQ(stored->state, c.state);
    EXPECT_EQ(stored->last_check_at, db::FormatTime(now_));
  }
}

TEST_F(Volumes, DegradedVolumeRecoversAndHidesItsBlobs) {
  MustAddVolume(volume_root_);
  auto put = MustPut("hello");
  // Stands in for another drive mounted at the same path. The blob's file is still there, yet Open
  // has to refuse it, since nothing on a degraded volume can be taken for this volume's content.
  WriteFile(volume_root_ / ".tallowmere-volume", "another\n");
  ASSERT_TRUE(store_.CheckHealth());
  auto opened = store_.Open(put.blob.id);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(ErrBlobMissing));
  EXPECT_EQ(opened.error().Message(), "storage: blob file missing from volume: volume degraded");
  // A degraded volume is not probed for healing as a read_only one is, so the answer is the plain
  // lack of an online volume.
  EXPECT_TRUE(store_.ChooseVolume(1).error().Is(ErrNoOnlineVolume));

  // With its own id back in the marker the next check returns the volume to online, and the blob
  // can be read with no other repair.
  WriteFile(volume_root_ / ".tallowmere-volume", put.blob.volume_id + "\n");
  auto checked = store_.CheckHealth();
  ASSERT_TRUE(checked);
  EXPECT_EQ((*checked)[0].state, "online");
  EXPECT_EQ(ReadBlob(put.blob.id), "hello");
}

// As the check leaves a volume whose drive refused a write.
TEST_F(Volumes, AReadOnlyVolumeAnswersAsSuchAndHealsOnTheFirstWriteThatSucceeds) {
  auto v = MustAddVolume(volume_root_);
  ASSERT_TRUE(db_.pool->Exec("UPDATE volumes SET state = 'read_only', health = 'warning' WHERE id = ?", v.id));
  const auto moved = dirs_ / "unplugged";
  // With the root gone the probe fails, and a failed probe records nothing. Had the full check
  // run, the missing marker would have made the state degraded, so the read_only expected below
  // shows that it did not.
  std::filesystem::rename(volume_root_, moved);
  auto refused = store_.ChooseVolume(1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrReadOnlyDrive)) << refused.error().Message();
  EXPECT_EQ(store_.GetVolume(v.id)->state, "read_only");

  std::filesystem::rename(moved, volume_root_);
  // No health check is called in between: choosing a volume for this content finds it read_only,
  // probes it, and lets CheckOne bring it back.
  auto received = MustPut("written again");
  EXPECT_EQ(received.blob.volume_id, v.id);
  auto healed = store_.GetVolume(v.id);
  EXPECT_EQ(healed->state, "online");
  EXPECT_EQ(healed->health, "good");
}

// Listing leaves out removed volumes, and CheckHealth works from that list, so both come back
// empty. Reading by id has no such condition, which lets Open say that the volume was removed
// instead of failing to find it.
TEST_F(Volumes, RemovedVolumesAreListedOnlyById) {
  auto v = MustAddVolume(volume_root_);
  auto put = MustPut("x");
  ASSERT_TRUE(db_.pool->Exec("UPDATE volumes SET state = 'removed' WHERE id = ?", v.id));
  EXPECT_TRUE(store_.ListVolumes()->empty());
  EXPECT_TRUE(store_.CheckHealth()->empty());
  EXPECT_EQ(store_.GetVolume(v.id)->state, "removed");
  EXPECT_TRUE(store_.GetVolume("nope").error().Is(ErrVolumeNotFound));
  EXPECT_EQ(store_.Open(put.blob.id).error().Message(), "storage: blob file missing from volume: volume removed");
}

TEST_F(Volumes, CleanTempRemovesOnlyOlderEntries) {
  MustAddVolume(volume_root_);
  auto tmp = *store_.TempDir(store_.ListVolumes()->front().id);
  EXPECT_EQ(tmp, volume_root_ / "tmp");
  // Sets the times of the entry itself and not of a link's target, as CleanTemp judges entries
  // with lstat.
  auto set_mtime = [](const std::filesystem::path& p, db::Instant t) {
    struct timespec times[2] = {{t.UnixSeconds(), t.Nanos()}, {t.UnixSeconds(), t.Nanos()}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  const db::Instant cutoff = now_ - std::chrono::hours(48);
  WriteFile(tmp / "upload-at-cutoff", "a");
  set_mtime(tmp / "upload-at-cutoff", cutoff);
  WriteFile(tmp / "upload-older", "b");
  // One microsecond before the cutoff is enough to be removed, while the file exactly at the
  // cutoff stays.
  set_mtime(tmp / "upload-older", cutoff - std::chrono::nanoseconds(1000));
  WriteFile(tmp / "resumable-new", "c");
  std::filesystem::create_directories(tmp / "full-folder");
  WriteFile(tmp / "full-folder/x", "d");
  // Set after the file was put inside, because adding an entry renews a folder's modification
  // time.
  set_mtime(tmp / "full-folder", cutoff - std::chrono::hours(1));
  // The folder is old enough too, but it is not empty, so its removal fails and the count stays at
  // 1.
  EXPECT_EQ(store_.CleanTemp(std::chrono::hours(48)), 1);
  EXPECT_TRUE(std::filesystem::exists(tmp / "upload-at-cutoff"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "upload-older"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "resumable-new"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "full-folder"));
}

TEST_F(Volumes, AtStartSimpleUploadLeftoversGoAndSessionFilesStay) {
  MustAddVolume(volume_root_);
  const auto tmp = volume_root_ / "tmp";
  // The prefix of the name alone decides, with no regard to age: the .enc file shares it with its
  // upload and goes along, while the resumable files belong to sessions that can continue after a
  // restart.
  for (const char* name : {"upload-cut", "upload-cut.enc", "resumable-s1", "resumable-s1.completing"}) {
    WriteFile(tmp / name, "partial");
  }
  EXPECT_EQ(store_.RemoveUploadTemps(), 2);
  EXPECT_FALSE(std::filesystem::exists(tmp / "upload-cut"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "upload-cut.enc"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "resumable-s1"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "resumable-s1.completing"));
}

TEST_F(Volumes, VolumeJsonLeavesOutEmptyTexts) {
  Volume v{.id = "v1", .label = "L", .root_path = "/r", .state = "online", .health = "good", .created_at = "t"};
  auto json = boost::json::value_from(v).as_object();
  EXPECT_FALSE(json.contains("filesystem"));
  EXPECT_FALSE(json.contains("health_detail"));
  EXPECT_FALSE(json.contains("last_check_at"));
  // Numbers are written even at 0, so a reader of the JSON can count on these keys; only the
  // optional texts may be missing.
  EXPECT_EQ(json.at("allocation_cap_bytes").as_int64(), 0);
  EXPECT_EQ(json.at("free_on_device_bytes").as_int64(), 0);
}

}  // namespace
}  // namespace tallowmere::blobs
