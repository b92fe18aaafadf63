/*
 * Tests folder archives from end to end: the fixture builds a tree for one user, writes its
 * archive to a file and reads that back with libarchive, the unzip tool and a parser of the
 * central directory. The cases cover names, order and compression methods, what is left out for
 * lack of rights or for quarantine, paging, the nesting limit and failures. A failed walk is told
 * from a whole one by the end record, which EndsAsZip looks for in the last bytes.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <map>

#include "files/internal.h"
#include "files/test_fixture.h"
#include "zipstream/test_reader.h"

namespace tallowmere::files {
namespace {

using zipstream::testing::CentralDirectory;
using zipstream::testing::ExpectUnzipAccepts;
using zipstream::testing::Found;
using zipstream::testing::ReadBackFile;
using zipstream::testing::UnzipTest;

// The length is given because the literal holds zero bytes: read as a C string it would end after
// four of its eleven bytes.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + std::string(4000, 'j');
const std::string kText(4000, 't');

class FolderArchive : public testing::TreeTest {
 protected:
  void SetUp() override {
    SKIP_WITHOUT("unzip");
    ::setlocale(LC_CTYPE, "C.UTF-8");  // libarchive gives UTF-8 names only under a UTF-8 locale
    alice_ = MakeUser("alice");
    bob_ = MakeUser("bob");
    root_ = Root(alice_).id;
    trip_ = MustFolder(root_, "Trip", alice_);
  }

  // Adds an allow entry straight to the table, with no service call and so no check of who may
  // grant. A failed ASSERT_TRUE returns from this helper only; the test itself runs on.
  void Grant(const std::string& node_id, const authz::Subject& to, authz::Capability caps) {
    ASSERT_TRUE(db_.pool->Exec(
        "INSERT INTO acl_entries (id, object_type, object_id, subject_type, subject_id, capabilities, effect, "
        "created_at) VALUES (?, 'node', ?, 'user', ?, ?, 'allow', ?)",
        ids::New(), node_id, to.user_id, caps.bits, db::Now()));
  }

  // Writes the archive to a file through a descriptor, as a download does.
  Status Archive(const std::string& folder_id, const authz::Subject& s, std::stop_token stop = {}) {
    // O_TRUNC empties the file on each call, so after several archives in one test the helpers
    // below see the last one only.
    int fd = ::open(zip_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    FdWriter out(fd);
    Status written = tree_.WriteZip(folder_id, out, s, stop);
    ::close(fd);
    // The file stays in place after a failure too, so that a test can look at how far the archive
    // got.
    return written;
  }

  std::filesystem::path zip_path() const { return dirs_ / "out.zip"; }

  std::string ZipBytes() const {
    std::ifstream in(zip_path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The entries as libarchive reads them, front to back and by the central
  // directory, which must agree.
  std::map<std::string, Found> Entries() {
    std::map<std::string, Found> entries;
    // Keyed by name, so the map is in byte order and not in archive order, and two entries of one
    // name would fall together. The count of the streamed names below would then be higher and the
    // check fail.
    for (auto& f : ReadBackFile(zip_path(), false)) entries[f.name] = f;
    std::vector<std::string> streamed;
    for (auto& f : ReadBackFile(zip_path(), true)) streamed.push_back(f.name);
    EXPECT_EQ(streamed.size(), entries.size());
    return entries;
  }

  // A chain of folders below `parent`, written straight into the table.
  void Nest(const std::string& parent, int depth) {
    // Each new folder becomes the parent of the next, named d0, d1 and so on. A depth of 64 below
    // a folder gives the path d0/d1/.../d63.
    std::string current = parent;
    for (int i = 0; i < depth; ++i) {
      std::string id = ids::New();
      ASSERT_TRUE(db_.pool->Exec(
          "INSERT INTO nodes (id, owner_id, parent_id, kind, name, created_at, updated_at) "
          "VALUES (?, ?, ?, 'folder', ?, ?, ?)",
          id, alice_.user_id, current, "d" + std::to_string(i), db::Now(), db::Now()));
      current = id;
    }
  }

  // An end record without a comment is 22 bytes long and starts with this signature. The size is
  // checked first because the subtraction would wrap around on a shorter file.
  bool EndsAsZip() const {
    std::string bytes = ZipBytes();
    return bytes.size() >= 22 && bytes.compare(bytes.size() - 22, 4, "PK\x05\x06") == 0;
  }

  authz::Subject alice_, bob_;
  std::string root_;
  Node trip_;
};

TEST_F(FolderArchive, TreeWithPathsMethodsAndEmptyFolders) {
  Node notes = MustUpload(trip_.id, "notes.txt", kText, alice_);
  Node photo = MustUpload(trip_.id, "photo.jpg", kJpeg, alice_);
  Node days = MustFolder(trip_.id, "Days", alice_);
  MustUpload(MustFolder(days.id, "Monday", alice_).id, "Café.txt", "croissant", alice_);
  MustFolder(trip_.id, "a", alice_);
  Node gone = MustUpload(trip_.id, "old.txt", "in the trash", alice_);
  ASSERT_TRUE(tree_.Trash(gone.id, alice_, "", ""));

  ASSERT_TRUE(Archive(trip_.id, alice_));
  ExpectUnzipAccepts(zip_path());
  auto entries = Entries();
  std::vector<std::string> names;
  for (const auto& [name, _] : entries) names.push_back(name);
  // Map order is by bytes, so the capital D comes before a. Days and Monday have no entries of
  // their own since they are not empty, and the trashed old.txt is missing.
  EXPECT_EQ(names, (std::vector<std::string>{"Days/Monday/Café.txt", "a/", "notes.txt", "photo.jpg"}));
  EXPECT_TRUE(entries["a/"].folder);
  EXPECT_EQ(entries["notes.txt"].content, kText);
  EXPECT_EQ(entries["photo.jpg"].content, kJpeg);
  EXPECT_EQ(entries["Days/Monday/Café.txt"].content, "croissant");
  EXPECT_EQ(entries["notes.txt"].permissions, 0644u);
  EXPECT_EQ(entries["photo.jpg"].mtime, photo.updated_at.UnixSeconds());

  // Depth-first, folders first: the sub-folder's whole content where it stands.
  std::vector<std::string> order;
  std::map<std::string, uint16_t> methods;
  for (const auto& r : CentralDirectory(ZipBytes())) {
    order.push_back(r.name);
    methods[r.name] = r.method;
  }
  // The order in the archive is that of the listing, where a comes before Days whatever the case
  // of the letters.
  EXPECT_EQ(order, (std::vector<std::string>{"a/", "Days/Monday/Café.txt", "notes.txt", "photo.jpg"}));
  // In the zip format method 0 is stored and 8 is deflate.
  EXPECT_EQ(methods["photo.jpg"], 0);
  EXPECT_EQ(methods["notes.txt"], 8);
  EXPECT_EQ(notes.mime.substr(0, 10), "text/plain");
}

// Bob may view the whole folder but download one file in it. The photo is skipped without an
// error, unlike a sub-folder he may not view, which ends the archive.
TEST_F(FolderArchive, FilesWithoutDownloadAreLeftOut) {
  Node notes = MustUpload(trip_.id, "notes.txt", kText, alice_);
  MustUpload(trip_.id, "photo.jpg", kJpeg, alice_);
  Grant(trip_.id, bob_, authz::kView);
  Grant(notes.id, bob_, authz::kView | authz::kDownload);

  ASSERT_TRUE(Archive(trip_.id, bob_));
  ExpectUnzipAccepts(zip_path());
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->first, "notes.txt");
}

// The top folder has an empty path, so it gets no entry even though it has no children.
TEST_F(FolderArchive, EmptyFolderGivesAnEmptyArchive) {
  ASSERT_TRUE(Archive(trip_.id, alice_));
  EXPECT_TRUE(EndsAsZip());
  EXPECT_EQ(ZipBytes().size(), 22u);  // the end record alone
}

TEST_F(FolderArchive, EveryPageOfALargeFolder) {
  // More than the 500 children ZipTree asks for at a time, so the walk has to follow the cursor at
  // least once.
  for (int i = 0; i < 600; ++i) MustUpload(trip_.id, fmt::format("f{:03}.txt", i), std::to_string(i), alice_);
  ASSERT_TRUE(Archive(trip_.id, alice_));
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 600u);
  EXPECT_EQ(entries["f599.txt"].content, "599");
}

TEST_F(FolderArchive, NestingLimit) {
  // The last folder, d63, is at depth 64, just within the limit. It alone is empty, so it makes
  // the single entry, and its path ends in the 64th slash.
  Nest(trip_.id, 64);
  ASSERT_TRUE(Archive(trip_.id, alice_));
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::count(entries.begin()->first.begin(), entries.begin()->first.end(), '/'), 64);

  Node deeper = MustFolder(trip_.id, "deeper", alice_);
  // Here "deeper" takes depth 1 and its d0 depth 2, so d63 would be depth 65 and the walk is
  // refused there.
  Nest(deeper.id, 65);
  auto refused = Archive(trip_.id, alice_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "files: folder nesting too deep for archive");
  EXPECT_FALSE(EndsAsZip());
}

// A quarantined file is left out like one the subject may not download,
// wherever it sits below the folder, and the archive stays whole.
TEST_F(FolderArchive, QuarantinedFilesAreLeftOutAndLogged) {
  StringWriter log;
  tree_.SetLogger(log::New(log, "debug", "json"));
  MustUpload(trip_.id, "a.txt", kText, alice_);
  Node deep = MustFolder(MustFolder(trip_.id, "b", alice_).id, "c", alice_);
  Node held = MustUpload(deep.id, "bad.com", "infected", alice_);
  // Listed after bad.com in the same folder, so its presence shows that the walk goes on behind
  // the refused file.
  MustUpload(deep.id, "z.txt", "after it", alice_);
  MarkInfected(held);

  ASSERT_TRUE(Archive(trip_.id, alice_));
  ExpectUnzipAccepts(zip_path());
  std::vector<std::string> names;
  for (const auto& [name, _] : Entries()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b/c/z.txt"}));
  EXPECT_NE(log.str().find("\"msg\":\"quarantined file left out of archive\",\"node\":\"" + held.id +
                           "\",\"path\":\"b/c/bad.com\""),
            std::string::npos)
      << log.str();
}

// A walk that fails leaves what it wrote but no central directory, so no
// reader takes the cut archive for a whole one.
TEST_F(FolderArchive, FailuresLeaveATruncatedArchive) {
  MustUpload(trip_.id, "a.txt", kText, alice_);
  Node closed = MustFolder(trip_.id, "c", alice_);
  MustUpload(closed.id, "inside.txt", "x", alice_);

  Grant(trip_.id, bob_, authz::kView | authz::kDownload);
  ASSERT_TRUE(db_.pool->Exec(
      "INSERT INTO acl_entries (id, object_type, object_id, subject_type, subject_id, capabilities, effect, "
      "created_at) VALUES (?, 'node', ?, 'user', ?, ?, 'deny', ?)",
      ids::New(), closed.id, bob_.user_id, authz::kView.bits, db::Now()));
  // Bob passes the check on the top folder; the refusal comes from listing the closed one during
  // the walk.
  auto denied = Archive(trip_.id, bob_);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Is(ErrDenied));
  EXPECT_FALSE(EndsAsZip());

  std::stop_source stop;
  // Stopped before the start: the walk notices it at the first child, so the folder must have one
  // for this to fail.
  stop.request_stop();
  EXPECT_FALSE(Archive(trip_.id, alice_, stop.get_token()));
  EXPECT_FALSE(EndsAsZip());
}

TEST_F(FolderArchive, RefusesFilesAndStrangers) {
  Node notes = MustUpload(trip_.id, "notes.txt", kText, alice_);
  auto on_file = Archive(notes.id, alice_);
  ASSERT_FALSE(on_file);
  EXPECT_TRUE(on_file.error().Is(ErrNotFolder));
  auto stranger = Archive(trip_.id, bob_);
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().Is(ErrDenied));
  // Both refusals come before the archive object is made, so nothing reaches the writer, not even
  // an end record.
  EXPECT_TRUE(ZipBytes().empty());
}

// Fails on every write, in the way a download does whose client has gone.
class FailingWriter final : public Writer {
 public:
  Status Write(std::string_view) override { return Fail(Error::Msg("connection reset")); }
};

TEST_F(FolderArchive, AFailedWriteIsReported) {
  FailingWriter out;
  for (int files = 0; files < 2; ++files) {  // an empty archive writes only in its closing step
    // The first round has no children, so the error can only come out of Finish; the second has a
    // file to write as well.
    auto written = tree_.WriteZip(trip_.id, out, alice_);
    ASSERT_FALSE(written) << files;
    EXPECT_EQ(written.error().Message(), "connection reset");
    MustUpload(trip_.id, "notes.txt", kText, alice_);
  }
}

TEST(StoreOnly, MediaAndPackedTypesAreStored) {
  // Covers upper case, a packed name inside a longer type, and image/gif, which is deflated
  // because only the listed image types are stored.
  const std::pair<std::string_view, bool> cases[] = {
      {"image/jpeg", true},  {"IMAGE/PNG", true},        {"image/webp", true},
      {"image/heic", true},  {"video/mp4", true},        {"audio/flac", true},
      {"application/zip", true}, {"application/x-7z-compressed", true}, {"application/gzip", true},
      {"image/gif", false},  {"application/pdf", false}, {"text/plain; charset=utf-8", false},
      {"", false},
  };
  for (const auto& [mime, stored] : cases) EXPECT_EQ(StoreOnly(mime), stored) << mime;
}

}  // namespace
}  // namespace tallowmere::files
