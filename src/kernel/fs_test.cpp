/*
 * Runs the file helpers on real files, pipes and descriptors, and checks exact error texts and
 * kinds along with contents and modes. The umask and the open-file limit belong to the whole
 * process, so a test that changes one puts it back before it looks at the outcome. A failed ASSERT
 * leaves the test at once and would otherwise carry the change into later tests.
 */
#include "kernel/fs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace tallowmere {
namespace {

namespace fs = std::filesystem;
using testutil::ModeOf;
using testutil::ReadFile;
using testutil::TempDir;

// With the umask at 0 the 0700 can come only from MakeFolders itself. The 0755 of "kept" shows
// that an existing folder's mode is left alone, and the second call takes the path where every
// folder exists.
TEST(MakeFolders, CreatesMissingParentsPrivateAndKeepsExistingOnes) {
  TempDir dir;
  fs::create_directory(dir / "kept");
  fs::permissions(dir / "kept", fs::perms(0755));
  const mode_t saved = ::umask(0);
  Status made = MakeFolders(dir / "kept" / "a" / "b");
  Status again = MakeFolders(dir / "kept" / "a" / "b");
  ::umask(saved);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(again) << again.error().Message();
  EXPECT_EQ(ModeOf(dir / "kept"), 0755u);
  EXPECT_EQ(ModeOf(dir / "kept" / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir / "kept" / "a" / "b"), 0700u);
}

TEST(MakeFolders, AFileInTheWayIsNoFolder) {
  TempDir dir;
  testutil::WriteFile(dir / "plain", "x");
  // Both targets stop at the same component: "plain" is reached first, so the message names it
  // even when "plain/sub" was asked for.
  for (const fs::path& target : {dir / "plain", dir / "plain" / "sub"}) {
    Status made = MakeFolders(target);
    ASSERT_FALSE(made) << target;
    EXPECT_EQ(made.error().Message(), "mkdir " + (dir / "plain").string() + ": Not a directory");
  }
}

TEST(WritePartFile, WritesExactlyTheModeWhateverTheUmask) {
  TempDir dir;
  // Under this umask open alone would turn 0644 into 0600, so the fchmod is what the test sees.
  const mode_t saved = ::umask(0077);
  Status written = WritePartFile(dir / "a.part", "contents", 0644);
  ::umask(saved);
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(ReadFile(dir / "a.part"), "contents");
  EXPECT_EQ(ModeOf(dir / "a.part"), 0644u);
}

TEST(WritePartFile, ReplacesALeftoverWithoutWritingThroughIt) {
  struct Case {
    const char* name;
    void (*make_leftover)(const fs::path& victim, const fs::path& part);
  };
  // Opening either link for writing would reach the victim's data. Removing the name first cuts
  // the link and leaves the victim as it was.
  const Case cases[] = {
      {"plain file", [](const fs::path&, const fs::path& part) { testutil::WriteFile(part, "half written"); }},
      {"hard link", [](const fs::path& victim, const fs::path& part) { fs::create_hard_link(victim, part); }},
      {"symbolic link", [](const fs::path& victim, const fs::path& part) { fs::create_symlink(victim, part); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path victim = dir / "victim", part = dir / "a.part";
    testutil::WriteFile(victim, "keep me");
    c.make_leftover(victim, part);
    Status written = WritePartFile(part, "new", 0600);
    ASSERT_TRUE(written) << written.error().Message();
    EXPECT_EQ(ReadFile(part), "new");
    // symlink_status does not follow links, so a symbolic link left at `part` would fail here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(part)));
    EXPECT_EQ(ReadFile(victim), "keep me");
  }
}

TEST(WritePartFile, NamesTheFailedStepAndItsKind) {
  TempDir dir;
  // The unlink also meets ENOENT, which is accepted, so the step that fails is "create".
  Status no_folder = WritePartFile(dir / "missing" / "a.part", "x", 0600);
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().Is(ErrCreateFile));
  EXPECT_EQ(no_folder.error().Message(), "create " + (dir / "missing" / "a.part").string() + ": No such file or directory");

  // unlink does not remove folders, so this one fails a step earlier, at "remove".
  fs::create_directory(dir / "b.part");
  Status folder_in_the_way = WritePartFile(dir / "b.part", "x", 0600);
  ASSERT_FALSE(folder_in_the_way);
  EXPECT_TRUE(folder_in_the_way.error().Is(ErrCreateFile));
  EXPECT_EQ(folder_in_the_way.error().Message(), "remove " + (dir / "b.part").string() + ": Is a directory");
}

TEST(WritePartFile, AWriteCutShortIsAWriteFailure) {
  TempDir dir;
  // The first write can store 10 of the 100 bytes; the next one, for the other 90, fails with
  // EFBIG. The limit's scope ends with the lambda, before the assertions.
  Status written = [&] {
    testutil::FileSizeLimit tiny(10);
    return WritePartFile(dir / "a.part", std::string(100, 'x'), 0600);
  }();

  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Is(ErrWriteFile));
  EXPECT_EQ(written.error().Message(), "write " + (dir / "a.part").string() + ": File too large");
}

TEST(WithErrno, AFullOrReadOnlyDriveAddsItsKindAndKeepsTheText) {
  // EACCES stands for the codes that add no kind: the error must come back with its own kind and
  // text only.
  const struct {
    int err;
    const ErrorKind* kind;
  } cases[] = {{ENOSPC, &ErrNoSpace}, {EDQUOT, &ErrNoSpace}, {EROFS, &ErrReadOnlyDrive}, {EACCES, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const Error error = WithErrno(Error(ErrCreateFile, "open /v/tmp/x: reason"), c.err);
    EXPECT_TRUE(error.Is(ErrCreateFile));
    EXPECT_EQ(error.Message(), "open /v/tmp/x: reason");
    EXPECT_EQ(error.Is(ErrNoSpace), c.kind == &ErrNoSpace);
    EXPECT_EQ(error.Is(ErrReadOnlyDrive), c.kind == &ErrReadOnlyDrive);
  }
}

TEST(WriteUniquePartFile, EachWriterOfOneTargetGetsItsOwnPart) {
  testutil::TempDir dir;
  const auto target = dir.path() / "thumb.jpg";
  // Neither part is renamed, so both exist side by side and each must keep its own contents.
  auto first = WriteUniquePartFile(target, "first", 0600);
  auto second = WriteUniquePartFile(target, "second", 0600);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const auto& part : {*first, *second}) {
    EXPECT_EQ(part.parent_path(), dir.path());
    EXPECT_TRUE(part.filename().string().starts_with("thumb.jpg."));
    EXPECT_EQ(part.extension(), ".part");
    EXPECT_EQ(testutil::ModeOf(part) & 0777, 0600);
  }
  EXPECT_EQ(testutil::ReadFile(*first), "first");
  EXPECT_EQ(testutil::ReadFile(*second), "second");
}

TEST(WriteAll, DeliversEverythingThroughShortWrites) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  const std::string data(1 << 20, 'p');  // far more than a pipe holds at once
  std::string received;
  // The reader must run alongside: with nobody emptying the pipe, write would block for good once
  // it is full.
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  });
  // Closing the write end afterwards gives the reader its end of file; Release keeps `write_end`
  // from closing the same number again.
  Status written = WriteAll(write_end.get(), data);
  ::close(write_end.Release());
  // `received` belongs to the reader thread until this join.
  reader.join();
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_EQ(received, data);
}

TEST(WriteAll, NamesThePathWhenGiven) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  Status unnamed = WriteAll(read_end.get(), "x");  // the read end refuses writes
  ASSERT_FALSE(unnamed);
  EXPECT_TRUE(unnamed.error().Is(ErrWriteFile));
  EXPECT_EQ(unnamed.error().Message(), "write: Bad file descriptor");
  Status named = WriteAll(read_end.get(), "x", "/some/file");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Message(), "write /some/file: Bad file descriptor");
}

// A failed open here is of kind ErrWriteFile, not ErrCreateFile: the folder's entries did not
// reach the disk.
TEST(SyncFolder, SyncsAFolderAndNamesAMissingOne) {
  TempDir dir;
  EXPECT_TRUE(SyncFolder(dir.path()));
  Status missing = SyncFolder(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrWriteFile));
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "missing").string() + ": No such file or directory");
}

// Every sync is waited for, and the first failure in the order given is
// the one reported.
TEST(SyncTogether, SyncsTheFileAndEveryFolderAndNamesTheFirstFailure) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a" / "b");
  testutil::WriteFile(dir / "a" / "b" / "f", "x");
  UniqueFd file(::open((dir / "a" / "b" / "f").c_str(), O_RDONLY));
  ASSERT_GE(file.get(), 0);
  const auto missing = dir / "missing";
  const auto also_missing = dir / "also-missing";
  struct Case {
    const char* name;
    int fd;
    std::vector<std::filesystem::path> folders;
    std::string failure;  // empty: it succeeds
  };
  // With two folders missing, the earlier one is reported. Descriptor -1 makes the file's own
  // fsync fail with EBADF, and that comes before the missing folder although the folder's open
  // failed first.
  const Case cases[] = {
      {"file alone", file.get(), {}, ""},
      {"file and folders", file.get(), {dir / "a", dir / "a" / "b", dir.path()}, ""},
      {"a folder gone", file.get(), {dir / "a", missing, also_missing},
       "open " + missing.string() + ": No such file or directory"},
      {"the file first", -1, {missing}, "fsync " + (dir / "f").string() + ": Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `dir / "f"` is only a label for the error; the sync goes by descriptor, so no such file need
    // exist.
    Status synced = SyncTogether(c.fd, dir / "f", c.folders);
    if (c.failure.empty()) {
      EXPECT_TRUE(synced) << synced.error().Message();
      continue;
    }
    ASSERT_FALSE(synced);
    EXPECT_TRUE(synced.error().Is(ErrWriteFile));
    EXPECT_EQ(synced.error().Message(), c.failure);
  }
}

TEST(SyncTogether, SyncsFilesByPathAndNamesTheFirstFailure) {
  TempDir dir;
  testutil::WriteFile(dir / "f", "x");
  testutil::WriteFile(dir / "g", "y");
  EXPECT_TRUE(SyncTogether(std::vector<std::filesystem::path>{dir / "f", dir / "g"}, {}));
  // One file and one folder are missing. Files are synced first and their failure ends the call,
  // so the message names "gone" and never "missing".
  const std::vector<std::filesystem::path> files = {dir / "f", dir / "gone"};
  const std::vector<std::filesystem::path> folders = {dir.path(), dir / "missing"};
  Status synced = SyncTogether(files, folders);
  ASSERT_FALSE(synced);
  EXPECT_TRUE(synced.error().Is(ErrWriteFile));
  EXPECT_EQ(synced.error().Message(), "open " + (dir / "gone").string() + ": No such file or directory");
}

// However many there are, a few descriptors at a time: under a limit a
// little above what the process holds, 200 files are synced.
TEST(SyncTogether, KeepsFewFilesOpenAtOnce) {
  TempDir dir;
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 200; ++i) {
    files.push_back(dir / std::to_string(i));
    testutil::WriteFile(files.back(), "x");
  }
  size_t open_now = 0;
  // The count includes the descriptor that the iterator itself holds on this folder.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // About 48 free descriptors leave room for a window of 32 and some to spare, but not for 200
  // files at once. Only the soft limit is lowered, so it can be raised again without privileges.
  lowered.rlim_cur = open_now + 48;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::vector<std::filesystem::path> folders = {dir.path()};
  Status synced = SyncTogether(files, folders);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_TRUE(synced) << synced.error().Message();
}

TEST(UniqueFd, ClosesWhatItStillHolds) {
  TempDir dir;
  testutil::WriteFile(dir / "f", "x");
  // Plain numbers outlive the two owners, so the test can ask the system about each after the
  // scope ends.
  int kept = -1, closed = -1;
  {
    UniqueFd released(::open((dir / "f").c_str(), O_RDONLY));
    UniqueFd owned(::open((dir / "f").c_str(), O_RDONLY));
    closed = owned.get();
    kept = released.Release();
  }
  EXPECT_NE(::fcntl(kept, F_GETFD), -1);
  // Nothing may be opened between the scope's end and this check, or the freed number could be in
  // use again.
  EXPECT_EQ(::fcntl(closed, F_GETFD), -1);
  ::close(kept);
}

}  // namespace
}  // namespace tallowmere
