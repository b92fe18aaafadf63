/*
 * Checks path containment and drive figures against real temporary folders, and drive detection
 * against a fixed mount table. The table goes to DetectIn together with FakeStat, so the expected
 * list does not depend on the machine; one last call to Detect reads the real table. The tests of
 * DiskStat compare file systems by the type it reports, and one of them is skipped where two
 * different ones are not at hand.
 */
#include "blobs/disk.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace tallowmere::blobs {
namespace {

TEST(Disk, InsideResolvesLinks) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir / "data/sub");
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "data/sub", dir / "elsewhere/link");
  struct Case {
    std::filesystem::path inner, outer;
    bool inside;
  };
  // The folder named like the outer one plus "x" would pass a plain text prefix test. "link/new"
  // does not exist, so its link is resolved and the missing name is put back behind it.
  const Case cases[] = {
      {dir / "data", dir / "data", true},
      {dir / "data/sub", dir / "data", true},
      {dir / "data/sub/", dir / "data", true},
      {dir / "data/../elsewhere", dir / "data", false},
      {dir / "data", dir / "data/sub", false},
      {dir / "..x", dir.path(), false},  // a name beginning with two dots counts as outside, to be safe
      {dir.path().parent_path() / (dir.path().filename().string() + "x"), dir.path(), false},
      {dir / "elsewhere/link", dir / "data", true},  // through the link
      {dir / "elsewhere/link/new", dir / "data", true},
      {dir / "elsewhere", dir / "data", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Inside(c.inner, c.outer), c.inside) << c.inner << " in " << c.outer;
  }
}

TEST(Disk, CleanPathAndSystemDrive) {
  EXPECT_EQ(CleanPath("/srv//vol/./a/../"), "/srv/vol");
  EXPECT_EQ(CleanPath("/"), "/");
  EXPECT_TRUE(IsSystemDriveRoot("/"));
  // The two dots cancel "srv" in the text, whether or not that folder exists.
  EXPECT_TRUE(IsSystemDriveRoot("/srv/.."));
  EXPECT_FALSE(IsSystemDriveRoot("/srv"));
}

TEST(Disk, DiskStatReadsTheDrive) {
  testutil::TempDir dir;
  auto usage = DiskStat(dir.path());
  ASSERT_TRUE(usage) << usage.error().Message();
  EXPECT_GT(usage->total, 0);
  EXPECT_LE(usage->free, usage->total);
  // A type that is not empty means some line of the mount table was matched to the folder.
  EXPECT_FALSE(usage->filesystem.empty());
  auto missing = DiskStat(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("No such file"), std::string::npos);
}

// The type is remembered per file system: two drives looked at in turn keep
// their own.
TEST(Disk, DiskStatKeepsEachFileSystemsType) {
  testutil::TempDir dir;
  auto first = DiskStat(dir.path());
  ASSERT_TRUE(first) << first.error().Message();
  if (first->filesystem == "tmpfs" || !std::filesystem::is_directory("/dev/shm")) {
    GTEST_SKIP() << "needs a temporary folder apart from a tmpfs at /dev/shm";
  }
  // The second round asks for types already looked up, so a cache that mixed up its keys would
  // show here.
  for (int round = 0; round < 2; ++round) {
    auto shm = DiskStat("/dev/shm");
    ASSERT_TRUE(shm) << shm.error().Message();
    EXPECT_EQ(shm->filesystem, "tmpfs");
    auto again = DiskStat(dir / ".");
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->filesystem, first->filesystem);
  }
}

// Stands in for DiskStat, with one path for each reason to drop a mount: a size of 0 and a failed
// stat. The type "x" differs from those in the table, which shows that a candidate's file system
// comes from its mount line.
Result<DiskUsage> FakeStat(const std::filesystem::path& path) {
  if (path == "/mnt/empty") return DiskUsage{};
  if (path == "/mnt/gone") return Fail(Error::Msg("gone"));
  return DiskUsage{.total = 1000, .free = 400, .filesystem = "x"};
}

TEST(Disk, DetectKeepsBlockAndNetworkMounts) {
  const char* mountinfo =
      "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "23 22 0:21 / /proc rw - proc proc rw\n"
      "24 22 0:22 / /tmp rw - tmpfs tmpfs rw\n"
      "25 22 8:1 / /mnt/usb\\040disk rw - vfat /dev/sdb1 rw\n"
      "26 22 0:50 / /mnt/nas rw - nfs4 nas:/export rw\n"
      "27 22 8:2 / /mnt/empty rw - ext4 /dev/sdc1 rw\n"
      "28 22 8:3 / /mnt/gone rw - ext4 /dev/sdc2 rw\n"
      "29 22 254:0 /srv /bind rw - ext4 /dev/vda rw\n"
      "30 22 0:60 / /snap rw - squashfs /dev/loop0 rw\n"
      "25 22 8:1 / /mnt/usb\\040disk rw - vfat /dev/sdb1 rw\n";
  auto found = DetectIn(mountinfo, FakeStat);
  std::vector<std::string> points;
  for (const auto& c : found) points.push_back(c.mount_point);
  // Sorted by mount point, not in table order, where the USB disk comes before the NAS. Its
  // repeated line gives one entry, and the bind mount stays because its source is a block device.
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/bind", "/mnt/nas", "/mnt/usb disk"}));
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(found[0].system);
  EXPECT_FALSE(found[1].system);
  EXPECT_EQ(found[0].filesystem, "ext4");
  EXPECT_EQ(found[0].capacity, 1000);
  EXPECT_EQ(found[0].free, 400);
  // The older table format reads the same.
  auto old = DetectIn("/dev/sdb1 /mnt/usb vfat rw 0 0\nproc /proc proc rw 0 0\n", FakeStat);
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].mount_point, "/mnt/usb");
  EXPECT_FALSE(Detect().empty());  // this machine has a root drive
}

}  // namespace
}  // namespace tallowmere::blobs
