/*
 * Checks the importer end to end against a real tree, store and database: a test builds an archive
 * with Python or bsdtar, stores it as a user's file, queues an import and compares the finished
 * row with the folder's contents. Imports run on the test's own thread through RunNext, except in
 * the two tests that start the worker. To act in the middle of a run, tests hook the importer's
 * clock, the moment of the claim or the drive's sync, and they set the storage quota to make an
 * import pause at a chosen entry. Hooks and limits must be in place before the run they are meant
 * for.
 */
#include "importer/importer.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <set>
#include <thread>

#include "importer/test_archives.h"

namespace tallowmere::importer {
namespace {

using namespace std::chrono_literals;
using testing::BuildWithBsdtar;
using testing::BuildWithPython;

// The base fixture brings the database, tree, store, drive and test clock; this one adds a user
// with a target folder and the importer under test. Each test gets a fresh fixture, so archive
// numbers and quota usage start over.
class Imports : public files::testing::TreeTest {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_ARCHIVERS();
    alice_ = MakeUser("alice");
    root_ = Root(alice_).id;
    target_ = MustFolder(root_, "Imports", alice_).id;
  }

  // A zip written by Python; `body` adds entries to `z`.
  std::string Zip(const std::string& body) {
    // The body lands inside the with block, so its lines must be indented; the blank first line of
    // a raw string does no harm. The scripts use out, zipfile, tarfile, io, os and struct without
    // importing them.
    return BuildWithPython(dirs_.path(), "with zipfile.ZipFile(out, 'w') as z:\n" + body);
  }

  // The name ends in .zip whatever the bytes are, so the tests that store a tar here also show
  // that the archive kind is read from the content. The number keeps names apart within a test and
  // turns up in messages, as archive2.zip does for the second call.
  std::string Stored(const std::string& bytes) {
    return MustUpload(root_, "archive" + std::to_string(++stored_) + ".zip", bytes, alice_).id;
  }

  // An empty source or dedupe leaves the choice to Create, which settles on "auto" and "anywhere".
  // With "anywhere", content the user already has elsewhere is not imported again, so tests that
  // import the same archive into several targets pass "folder".
  Import MustCreate(std::vector<std::string> archives, std::string source = "", std::string dedupe = "",
                    std::string target = "") {
    auto im = importer_.Create({.ArchiveIDs = std::move(archives),
                                .TargetID = target.empty() ? target_ : target,
                                .Source = std::move(source),
                                .Dedupe = std::move(dedupe),
                                .Subject = alice_,
                                .IP = "203.0.113.9",
                                .UserAgent = "test-agent"});
    if (!im) Fatal(im.error().Message());
    return *im;
  }

  // Runs queued imports until none is left; the last state of `id`.
  Import RunAll(const std::string& id, const std::string& user = "") {
    // The bound keeps a test from hanging if an import were claimed again and again. Normally the
    // loop ends when RunNext reports that it took nothing; a paused import is no longer queued and
    // ends it as well.
    for (int i = 0; i < 20; ++i) {
      // An empty stop token can never be triggered, so only the import itself decides when this
      // run ends.
      auto taken = importer_.RunNext({});
      EXPECT_TRUE(taken) << taken.error().Message();
      if (!taken || !*taken) break;
    }
    // The importer answers only for the import's own user, so a test that imports as someone else
    // must pass that user here.
    return importer_.Get(user.empty() ? alice_.user_id : user, id).value();
  }

  // Every node below the folder as "path" or "path/" for folders, sorted.
  std::vector<std::string> Tree(const std::string& folder, const std::string& prefix = "") {
    std::vector<std::string> out;
    // Reads a single page, so a folder under test must hold no more than 500 children. An error
    // becomes an entry of the result, which makes the comparison fail with the reason in view.
    auto page = tree_.ListChildren(folder, alice_, {.limit = 500});
    if (!page) return {"error: " + page.error().Message()};
    for (const files::Node& n : page->items) {
      if (n.kind == "folder") {
        out.push_back(prefix + n.name + "/");
        for (std::string& below : Tree(n.id, prefix + n.name + "/")) out.push_back(std::move(below));
      } else {
        out.push_back(prefix + n.name);
      }
    }
    // Sorts by bytes, and expected lists must follow that order: "a (2).jpg" comes before "a.jpg"
    // because a space sorts below a dot, and capitals come before small letters.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Walks the path one name at a time. For "x/c.txt" it looks up "x", then "c.txt" below it; at
  // the last name find returns npos, min turns that into the length, and start moves past the end.
  // A name that is not found yields an empty node instead of a failure, so the caller's check on
  // its fields is what reports it.
  files::Node Child(const std::string& folder, const std::string& path) {
    std::string at = folder;
    size_t start = 0;
    files::Node node;
    while (start <= path.size()) {
      const size_t slash = std::min(path.find('/', start), path.size());
      node = tree_.ChildByName(at, path.substr(start, slash - start)).value_or(files::Node{});
      at = node.id;
      start = slash + 1;
    }
    return tree_.Get(node.id, alice_).value_or(files::Node{});
  }

  // A limit of 0 lifts the quota, which is how the tests make room before a resumed run.
  void SetQuota(int64_t limit) { ASSERT_TRUE(tree_.SetQuota(alice_.user_id, alice_.user_id, limit, "", "")); }
  // Stored archives count towards usage. A test therefore stores its archives first and then sets
  // Used() + n to leave exactly n bytes for the import.
  int64_t Used() { return tree_.GetUsage(alice_.user_id).value().bytes; }

  authz::Subject alice_;
  std::string root_, target_;
  int stored_ = 0;
  // Runs whenever the importer reads its clock, on the thread that is importing, which lets a test
  // act between two entries. It is declared before importer_ so that it outlives the importer
  // whose clock calls it.
  std::function<void()> on_clock_{};
  Importer importer_{*db_.pool, tree_, store_, log::Logger{}, [this] {
                       if (on_clock_) on_clock_();
                       return clock_.Now();
                     }};
};

// Covers the path rules in one archive: parent steps and a leading slash are dropped and the rest
// of the path is kept below the target, the macOS companion entry is skipped, an empty folder is
// still made, and a second entry of the same name gets a number.
TEST_F(Imports, FolderArchiveLandsUnderTheTarget) {
  const std::string zip = Zip(R"(
    z.writestr('Trip/Day 1/a.jpg', 'aaa')
    z.writestr('Trip/b.txt', 'bb')
    z.writestr('Empty/', '')
    z.writestr('__MACOSX/Trip/._a.jpg', 'mac')
    z.writestr('../../escape.txt', 'e')
    z.writestr('/abs/root.txt', 'r')
    z.writestr(zipfile.ZipInfo('Trip/Day 1/a.jpg', (2019, 5, 1, 10, 0, 0)), 'same name, new content')
)");
  const Import created = MustCreate({Stored(zip)});
  EXPECT_EQ(created.State, "queued");
  EXPECT_EQ(created.Source, "auto");
  EXPECT_EQ(created.Dedupe, "anywhere");
  const Import im = RunAll(created.ID);
  EXPECT_EQ(im.State, "done");
  EXPECT_EQ(im.Detected, "folder_archive");
  // Each entry is counted, but not each ends up in a counter: of the seven, five are files, one is
  // skipped, and the folder entry 'Empty/' raises neither count.
  EXPECT_EQ(im.TotalEntries, 7);
  EXPECT_EQ(im.FilesImported, 5);
  EXPECT_EQ(im.Skipped, 1);
  EXPECT_EQ(im.Failed, 0);
  EXPECT_EQ(im.Current, "");
  EXPECT_FALSE(im.FinishedAt.empty());
  EXPECT_EQ(Tree(target_), (std::vector<std::string>{"Empty/", "Trip/", "Trip/Day 1/", "Trip/Day 1/a (2).jpg",
                                                     "Trip/Day 1/a.jpg", "Trip/b.txt", "abs/", "abs/root.txt",
                                                     "escape.txt"}));
  // A zip timestamp carries no time zone; the importer takes it as UTC, so 10:00 in the entry
  // stays 10:00Z on the node.
  EXPECT_EQ(Child(target_, "Trip/Day 1/a (2).jpg").modified_at, "2019-05-01T10:00:00Z");
  // A third child here would mean that an entry had left the target folder.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE parent_id = '" + root_ + "'"), 2);  // the target and the archive
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'import.finish' AND object_id = '" + im.ID + "'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'import.create' AND object_id = '" + im.ID + "'"), 1);
}

// Most zip writers flag their names as UTF-8 and tar writers store them as
// pax records or raw bytes; the server runs with no locale set.
TEST_F(Imports, NonAsciiNamesImportInEveryArchiveKind) {
  // Each file's content is its own name, so no two entries of an archive are duplicates of each
  // other.
  const std::string entries =
      "names = ['Fotos/Café/a.jpg', 'Müller/b.txt', '日本語/写真 🎉.jpg', 'IMG_0006-modifié.jpg']\n";
  struct Case {
    std::string kind, script;
  };
  const std::vector<Case> cases = {
      {"zip", entries + "with zipfile.ZipFile(out, 'w') as z:\n    for n in names: z.writestr(n, n)\n"},
      {"pax tar", entries + "with tarfile.open(out, 'w', format=tarfile.PAX_FORMAT) as t:\n"
                            "    for n in names:\n"
                            "        info = tarfile.TarInfo(n); info.size = len(n.encode())\n"
                            "        t.addfile(info, io.BytesIO(n.encode()))\n"},
      {"gnu tar.gz", entries + "with tarfile.open(out, 'w:gz', format=tarfile.GNU_FORMAT) as t:\n"
                               "    for n in names:\n"
                               "        info = tarfile.TarInfo(n); info.size = len(n.encode())\n"
                               "        t.addfile(info, io.BytesIO(n.encode()))\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string target = MustFolder(root_, c.kind, alice_).id;
    // The three archives hold the same contents. Looking for duplicates only in the case's own
    // folder keeps the second and third from being passed over because of the first.
    const Import im = RunAll(MustCreate({Stored(BuildWithPython(dirs_.path(), c.script))}, "", "folder", target).ID);
    EXPECT_EQ(im.State, "done");
    EXPECT_EQ(im.FilesImported, 4);
    EXPECT_EQ(im.Skipped, 0);
    EXPECT_EQ(im.Failed, 0);
    EXPECT_EQ(Tree(target), (std::vector<std::string>{"Fotos/", "Fotos/Café/", "Fotos/Café/a.jpg", "IMG_0006-modifié.jpg",
                                                      "Müller/", "Müller/b.txt", "日本語/", "日本語/写真 🎉.jpg"}));
  }
}

// A legacy code-page name turns its unknown bytes into U+FFFD, in the tree
// and in what the import reports while it waits at such an entry.
TEST_F(Imports, LegacyAndDeviceNamesImportUnderSafeNames) {
  // The '#' is a placeholder for the byte 0x82, which is not valid UTF-8 by itself. Swapping one
  // byte for one leaves the lengths and offsets in the zip intact, and replacing it across the
  // whole file changes the local header and the central directory alike.
  const std::string zip = BuildWithPython(dirs_.path(), R"(
with zipfile.ZipFile(out, 'w') as z:
    for name in ('CON.txt', 'aux.c', 'nul.jpg', 'Caf#/x.bin'):
        z.writestr(name, 'x' * 500 if '#' in name else name * 3)
data = open(out, 'rb').read().replace(b'Caf#', b'Caf\x82')
open(out, 'wb').write(data)
)");
  const std::string archive = Stored(zip);
  // The three device names hold 21 + 15 + 21 = 57 bytes, which leaves 193 of the 250 and too
  // little for the 500 bytes of the last entry. The whole limit also covers the stored archive,
  // which is larger than 500 bytes, so the entry could fit once space is freed and the import
  // pauses there instead of counting it as failed.
  SetQuota(Used() + 250);
  const std::string id = MustCreate({archive}).ID;
  Import im = RunAll(id);
  EXPECT_EQ(im.State, "paused");
  EXPECT_EQ(im.Current, "Caf\uFFFD/x.bin");
  // The parser rejects strings that are not valid UTF-8, so a raw 0x82 left in Current would show
  // up as an error here.
  boost::system::error_code ec;
  (void)boost::json::parse(boost::json::serialize(boost::json::value_from(im)), ec);
  EXPECT_FALSE(ec) << "the import's JSON does not parse";
  SetQuota(0);
  ASSERT_TRUE(importer_.Resume(alice_.user_id, id));
  im = RunAll(id);
  EXPECT_EQ(im.State, "done");
  EXPECT_EQ(im.Failed, 0) << im.Message;
  // A reserved device name gets an underscore before its extension, so CON.txt becomes CON_.txt.
  EXPECT_EQ(Tree(target_),
            (std::vector<std::string>{"CON_.txt", "Caf\uFFFD/", "Caf\uFFFD/x.bin", "aux_.c", "nul_.jpg"}));
}

// Only the skip rules pass an entry over; any other loss is a failure with
// its reason.
TEST_F(Imports, EntriesThatCannotBeImportedCountAsFailedWithTheirReason) {
  struct Case {
    std::string name, script, message;
  };
  // Each script breaks one rule by the least it can. The path has 65 folders, one over the limit
  // of 64. The encrypted entry is a plain one whose flag bit 0 is set in both the local header, at
  // offset 6, and the central directory, at offset 8, so that the two agree.
  const std::vector<Case> cases = {
      {"too deep", "with zipfile.ZipFile(out, 'w') as z:\n    z.writestr('d/' * 65 + 'x.txt', 'x')\n",
       "Some files could not be imported (last: an entry's path is deeper than 64 folders or longer than 16,384 "
       "bytes)."},
      {"encrypted", R"(
with zipfile.ZipFile(out, 'w') as z:
    z.writestr('secret.txt', 'x')
data = bytearray(open(out, 'rb').read())
for sig, flags_at in ((b'PK\x03\x04', 6), (b'PK\x01\x02', 8)):
    at = data.find(sig)
    data[at + flags_at] |= 1
open(out, 'wb').write(bytes(data))
)",
       "Some files could not be imported (last: importer: zip: the entry is encrypted)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = MustFolder(root_, c.name, alice_).id;
    const Import im = RunAll(MustCreate({Stored(BuildWithPython(dirs_.path(), c.script))}, "", "", target).ID);
    // An entry that fails does not fail the import; it ends as "done" with the count and the last
    // reason. "failed" is kept for runs that stop or that set an archive aside.
    EXPECT_EQ(im.State, "done");
    EXPECT_EQ(im.Skipped, 0);
    EXPECT_EQ(im.Failed, 1);
    EXPECT_EQ(im.Message, c.message);
  }
}

// The cursor stands at the entry that did not fit; the next run goes on
// from there and adds to the counters.
TEST_F(Imports, PausesOnAFullQuotaAndResumesAtTheCursor) {
  const std::string first = Stored(Zip(R"(
    z.writestr('A/1.bin', os.urandom(100))
    z.writestr('A/2.bin', os.urandom(100))
    z.writestr('A/3.bin', os.urandom(100))
)"));
  const std::string second = Stored(BuildWithPython(dirs_.path(), R"(
with tarfile.open(out, 'w:gz') as t:
    for name in ('B/4.bin', 'B/5.bin'):
        data = os.urandom(100)
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
)"));
  // Room for four of the five files. The limit itself may be reached, so 4 × 100 bytes fit into
  // 400 and the fifth file pauses the import.
  SetQuota(Used() + 400);
  const std::string id = MustCreate({first, second}).ID;
  Import im = RunAll(id);
  EXPECT_EQ(im.State, "paused");
  EXPECT_EQ(im.Message, "Your storage quota is full. Free some space or ask for a larger quota, then resume.");
  EXPECT_EQ(im.TotalEntries, 5);
  // Both positions count from 0: archive 1 is the tar and entry 1 within it is B/5.bin, the next
  // one to import. The entry position starts again with each archive, while TotalEntries covers
  // both.
  EXPECT_EQ(im.ArchiveIndex, 1);
  EXPECT_EQ(im.EntryIndex, 1);
  EXPECT_EQ(im.Current, "B/5.bin");
  EXPECT_EQ(im.FilesImported, 4);

  // Resume only queues the import again. Nothing runs before RunAll, so the quota may be lifted
  // after it.
  ASSERT_TRUE(importer_.Resume(alice_.user_id, id));
  SetQuota(0);
  im = RunAll(id);
  EXPECT_EQ(im.State, "done");
  // The counters cover both runs. Exactly 5 files and 500 bytes show that no entry was counted
  // twice across the pause.
  EXPECT_EQ(im.FilesImported, 5);
  EXPECT_EQ(im.BytesImported, 500);
  EXPECT_EQ(Tree(target_),
            (std::vector<std::string>{"A/", "A/1.bin", "A/2.bin", "A/3.bin", "B/", "B/4.bin", "B/5.bin"}));
  EXPECT_TRUE(importer_.Resume(alice_.user_id, id).error().Is(ErrBadState));
}

// On resume the folders are found again: the one numbered past a file of
// the same name is used again, not numbered once more.
TEST_F(Imports, ResumeFindsTheFoldersItMade) {
  MustUpload(target_, "Photos", "a file, not a folder", alice_);
  const std::string archive = Stored(Zip(R"(
    z.writestr('Photos/1.bin', os.urandom(100))
    z.writestr('Photos/2.bin', os.urandom(100))
)"));
  // Room for 1.bin alone, so the pause falls after "Photos (2)" was made and before its second
  // file. A resume that did not recognise the folder would put 2.bin into "Photos (3)".
  SetQuota(Used() + 100);
  const std::string id = MustCreate({archive}).ID;
  EXPECT_EQ(RunAll(id).State, "paused");
  SetQuota(0);
  ASSERT_TRUE(importer_.Resume(alice_.user_id, id));
  EXPECT_EQ(RunAll(id).State, "done");
  EXPECT_EQ(Tree(target_), (std::vector<std::string>{"Photos", "Photos (2)/", "Photos (2)/1.bin", "Photos (2)/2.bin"}));
}

TEST_F(Imports, DedupeModes) {
  const std::string archive = Stored(Zip(R"(
    z.writestr('x/a.txt', 'alpha')
    z.writestr('x/b.txt', 'beta')
)"));
  const std::string other = MustFolder(root_, "Other", alice_).id;
  EXPECT_EQ(RunAll(MustCreate({archive}).ID).FilesImported, 2);
  struct Case {
    std::string dedupe;
    std::string target;
    int64_t imported, duplicates;
  };
  // The order matters. The first import has filled target_, so both modes find the copies there.
  // Only "anywhere" finds them from the other folder, and that case must come before the last one,
  // which puts copies into that folder itself.
  const std::vector<Case> cases = {
      {"anywhere", target_, 0, 2},
      {"folder", target_, 0, 2},
      {"anywhere", other, 0, 2},
      {"folder", other, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dedupe + (c.target == target_ ? " same folder" : " other folder"));
    const Import im = RunAll(MustCreate({archive}, "", c.dedupe, c.target).ID);
    EXPECT_EQ(im.State, "done");
    EXPECT_EQ(im.FilesImported, c.imported);
    EXPECT_EQ(im.Duplicates, c.duplicates);
  }
  // A name that holds other content gets a numbered name beside it.
  MustUpload(Child(target_, "x").id, "c.txt", "old gamma", alice_);
  const std::string changed = Stored(Zip("    z.writestr('x/c.txt', 'new gamma')\n"));
  EXPECT_EQ(RunAll(MustCreate({changed}, "", "folder").ID).FilesImported, 1);
  EXPECT_EQ(Tree(Child(target_, "x").id), (std::vector<std::string>{"a.txt", "b.txt", "c (2).txt", "c.txt"}));
}

// In a folder shared with the importer, the owner's private files say
// nothing; what the importer may see there still counts.
TEST_F(Imports, DuplicatesCountOnlyWhatTheImporterMaySee) {
  const authz::Subject bob = MakeUser("bob");
  MustUpload(MustFolder(root_, "Private", alice_).id, "secret.txt", "alice's secret", alice_);
  MustUpload(target_, "seen.txt", "shared words", alice_);
  // Bob gets rights on the target alone. The folder "Private" lies beside it and stays out of his
  // view.
  ASSERT_TRUE(tree_.Share("", "", {.subject = alice_, .node_id = target_, .username = "bob",
                                   .capabilities = authz::kView | authz::kDownload | authz::kUpload}));
  const std::string archive = MustUpload(Root(bob).id, "bob.zip", Zip(R"(
    z.writestr('secret.txt', "alice's secret")
    z.writestr('seen.txt', 'shared words')
)"), bob).id;
  // The second pass builds on the first. "anywhere" imports secret.txt, since the only copy is one
  // Bob may not see, and counts seen.txt as a duplicate. After that both contents lie in the
  // target, so "folder" finds two duplicates and imports nothing.
  for (const std::string dedupe : {"anywhere", "folder"}) {
    SCOPED_TRACE(dedupe);
    auto created = importer_.Create({.ArchiveIDs = {archive}, .TargetID = target_, .Dedupe = dedupe, .Subject = bob});
    ASSERT_TRUE(created) << created.error().Message();
    const Import im = RunAll(created->ID, bob.user_id);
    EXPECT_EQ(im.State, "done");
    EXPECT_EQ(im.FilesImported, dedupe == "anywhere" ? 1 : 0);
    EXPECT_EQ(im.Duplicates, dedupe == "anywhere" ? 1 : 2);
  }
  EXPECT_EQ(Tree(target_), (std::vector<std::string>{"secret.txt", "seen.txt"}));
}

TEST_F(Imports, TakeoutSidecarsDateAndPlaceTheirPhotos) {
  const std::string sidecar =
      R"({"title": "IMG_1.jpg", "photoTakenTime": {"timestamp": "1546300800"}, "geoData": {"latitude": 48.1, "longitude": 11.5}})";
  testutil::WriteFile(dirs_ / "tree/Takeout/Google Photos/Album/IMG_1.jpg", "jpeg bytes");
  testutil::WriteFile(dirs_ / "tree/Takeout/Google Photos/Album/IMG_1.jpg.json", sidecar);
  testutil::WriteFile(dirs_ / "tree/Takeout/Google Photos/Album/metadata.json", R"({"title": "Album"})");
  // The quotes hold the folder name with its space together, while the star stays outside them so
  // that the shell expands it.
  const std::string archive = Stored(BuildWithBsdtar(dirs_.path(), "-czf", "'Takeout/Google Photos/Album/'*"));
  const Import im = RunAll(MustCreate({archive}).ID);
  EXPECT_EQ(im.State, "done");
  EXPECT_EQ(im.Detected, "google_takeout");
  EXPECT_EQ(im.FilesImported, 1);
  EXPECT_EQ(im.Dated, 1);
  // The sidecar and the album's metadata.json are read or passed over but never stored as files,
  // so both count as skipped.
  EXPECT_EQ(im.Skipped, 2);
  EXPECT_EQ(Tree(target_), (std::vector<std::string>{"Google Photos/", "Google Photos/Album/",
                                                     "Google Photos/Album/IMG_1.jpg"}));
  const files::Node photo = Child(target_, "Google Photos/Album/IMG_1.jpg");
  // 1546300800 seconds after the epoch is midnight UTC on 1 January 2019.
  EXPECT_EQ(photo.taken_at, "2019-01-01T00:00:00Z");
  ASSERT_TRUE(photo.latitude && photo.longitude);
  EXPECT_DOUBLE_EQ(*photo.latitude, 48.1);
  EXPECT_DOUBLE_EQ(*photo.longitude, 11.5);
}

TEST_F(Imports, ICloudPhotoDetailsDateTheirPhotos) {
  testutil::WriteFile(dirs_ / "tree/iCloud Photos/IMG_0001.HEIC", "heic");
  testutil::WriteFile(dirs_ / "tree/iCloud Photos/IMG_0002.JPG", "jpg");
  // The date contains a comma and must be quoted to remain one field. Only the first photo is
  // listed, so the second imports without a date, and the CSV itself is the one skipped entry.
  testutil::WriteFile(dirs_ / "tree/iCloud Photos/Photo Details.csv",
                      "imgName,originalCreationDate\r\nIMG_0001.HEIC,\"Saturday March 2,2019 4:07 PM GMT\"\r\n");
  const std::string archive = Stored(BuildWithBsdtar(dirs_.path(), "-cf", "'iCloud Photos/'*"));
  const Import im = RunAll(MustCreate({archive}).ID);
  EXPECT_EQ(im.Detected, "icloud");
  EXPECT_EQ(im.FilesImported, 2);
  EXPECT_EQ(im.Dated, 1);
  EXPECT_EQ(im.Skipped, 1);
  EXPECT_EQ(Child(target_, "iCloud Photos/IMG_0001.HEIC").taken_at, "2019-03-02T16:07:00Z");
}

// Sidecar collection stops once the names it keeps pass their byte budget,
// as it stops at the count; what it did not collect dates nothing.
TEST_F(Imports, SidecarCollectionStopsAtItsByteBudget) {
  for (const std::string album : {"A", "B", "C"}) {
    const std::string dir = "tree/Takeout/Google Photos/" + album + "/";
    // The album letter makes the three photos differ; with equal bytes, two of them would be
    // passed over as duplicates.
    testutil::WriteFile(dirs_ / (dir + "IMG.jpg"), "jpeg " + album);
    testutil::WriteFile(dirs_ / (dir + "IMG.jpg.json"), R"({"photoTakenTime": {"timestamp": "1546300800"}})");
  }
  const std::string archive = Stored(BuildWithBsdtar(dirs_.path(), "-cf", "'Takeout/Google Photos/'*/*"));
  struct Case {
    size_t budget;
    int64_t dated;
  };
  // The budget is tested after a name is kept, so even a budget of one byte lets the first sidecar
  // through: one photo is dated and the other two import undated. The default budget holds all
  // three.
  for (const Case c : {Case{Limits{}.sidecar_bytes, 3}, Case{1, 1}}) {
    SCOPED_TRACE(c.budget);
    Limits limits;
    limits.sidecar_bytes = c.budget;
    importer_.SetLimits(limits);
    const std::string target = MustFolder(root_, "budget " + std::to_string(c.budget), alice_).id;
    const Import im = RunAll(MustCreate({archive}, "", "folder", target).ID);
    EXPECT_EQ(im.State, "done");
    EXPECT_EQ(im.Dated, c.dated);
  }
}

// A zip entry that holds more than it declares fails alone, with the
// store's limit or libarchive's size check in the message.
TEST_F(Imports, ContentBeyondTheDeclaredSizeFailsThatEntry) {
  // Writes a size of 10 over the true uncompressed size of two entries, at offset 22 of the local
  // header and 24 of the central record. The name, which starts at offset 30 or 46, tells which
  // record belongs to which entry. The compressed size stays correct, so the entries that follow
  // can still be found.
  const std::string zip = BuildWithPython(dirs_.path(), R"(
with zipfile.ZipFile(out, 'w') as z:
    z.writestr('small-lie.bin', b'1' * 1000, zipfile.ZIP_DEFLATED)
    z.writestr('good.txt', 'good')
    z.writestr('bomb.bin', b'\0' * (8 << 20), zipfile.ZIP_DEFLATED)
data = bytearray(open(out, 'rb').read())
for name in (b'bomb.bin', b'small-lie.bin'):
    for sig, size_at in ((b'PK\x03\x04', 22), (b'PK\x01\x02', 24)):
        at = 0
        while True:
            at = data.find(sig, at)
            if at < 0: break
            name_at = at + (30 if sig == b'PK\x03\x04' else 46)
            if data[name_at:name_at + len(name)] == name:
                data[at + size_at:at + size_at + 4] = struct.pack('<I', 10)
            at += 4
open(out, 'wb').write(bytes(data))
)");
  const Import im = RunAll(MustCreate({Stored(zip)}).ID);
  EXPECT_EQ(im.State, "done");
  EXPECT_EQ(im.FilesImported, 1);
  EXPECT_EQ(im.Failed, 2);
  // Only the last failure is kept in the message. bomb.bin comes after small-lie.bin in the
  // archive, so this text is the one for bomb.bin.
  EXPECT_EQ(im.Message, "Some files could not be imported (last: storage: content exceeds the size limit).");
  EXPECT_EQ(Tree(target_), (std::vector<std::string>{"good.txt"}));
}

// Such an entry would pause the import at itself on every resume.
TEST_F(Imports, AnEntryThatCanNeverFitFailsAndTheImportGoesOn) {
  const std::string archive = Stored(Zip(R"(
    z.writestr('huge.bin', b'\0' * 50000, zipfile.ZIP_DEFLATED)
    z.writestr('small.bin', os.urandom(10))
)"));
  // An absolute limit, unlike in the other quota tests. The zeros compress so well that the
  // archive fits into 4000 bytes, but the 50000 bytes they unpack to would not fit even into an
  // empty quota.
  SetQuota(4000);
  const Import im = RunAll(MustCreate({archive}).ID);
  EXPECT_EQ(im.State, "done");
  EXPECT_EQ(im.Failed, 1);
  EXPECT_EQ(im.FilesImported, 1);
  EXPECT_EQ(im.Message, "Some files could not be imported (last: the file is larger than the whole storage quota).");
}

TEST_F(Imports, RunsThatFailWithTheirMessage) {
  const std::string five = Stored(Zip("    for i in range(5): z.writestr(f'{i}.txt', str(i))\n"));
  const std::string text = MustUpload(root_, "notes.zip", "only text", alice_).id;
  files::Node quarantined = MustUpload(root_, "infected.zip", Zip("    z.writestr('x', 'x')\n"), alice_);
  MarkInfected(quarantined);
  struct Case {
    std::string name;
    std::string archive;
    int64_t max_entries;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"too many entries", five, 3,
       "The import stopped: the archives hold more than 3 entries; import them in smaller groups"},
      {"not an archive", text, 2'000'000,
       "These archives could not be read in full; what could be read was imported: notes.zip: importer: not a zip "
       "or tar.gz archive."},
      {"quarantined", quarantined.id, 2'000'000,
       "These archives could not be read in full; what could be read was imported: infected.zip: files: file is "
       "quarantined."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the defaults for each case, so the limit of 3 does not carry over to the next
    // one.
    Limits limits;
    limits.max_entries = c.max_entries;
    importer_.SetLimits(limits);
    const Import im = RunAll(MustCreate({c.archive}).ID);
    EXPECT_EQ(im.State, "failed");
    EXPECT_EQ(im.Message, c.message);
    // For the archive with too many entries this shows that the entries are counted before the
    // first file is stored; the run does not import three and then stop.
    EXPECT_EQ(im.FilesImported, 0);
  }
}

// One short download among the parts of an export: the others import, and
// so does what the short one holds before its break; the import names it.
TEST_F(Imports, AnArchiveThatBreaksIsSetAsideAndTheOthersImport) {
  const std::string first = Stored(Zip("    z.writestr('one/a.bin', os.urandom(100))\n"));
  // Random data does not compress, so the cut can be placed: two thirds of roughly 600 KB is about
  // 400 KB, which lies past the end of b.bin and inside c.bin. With compressible content the break
  // could fall elsewhere.
  const std::string cut = Stored(BuildWithPython(dirs_.path(), R"(
with tarfile.open(out, 'w:gz') as t:
    for name in ('two/b.bin', 'two/c.bin'):
        data = os.urandom(300000)
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
data = open(out, 'rb').read()
open(out, 'wb').write(data[:len(data) * 2 // 3])
)"));
  const std::string last = Stored(Zip("    z.writestr('three/d.bin', os.urandom(100))\n"));
  const Import im = RunAll(MustCreate({first, cut, last}).ID);
  EXPECT_EQ(im.State, "failed");
  // 300032 is the 300000 bytes of c.bin rounded up to whole tar blocks of 512 bytes, 586 of them.
  EXPECT_EQ(im.Message, "These archives could not be read in full; what could be read was imported: archive2.zip: "
                        "importer: tar: Truncated input file (needed 300032 bytes, only 0 available).");
  EXPECT_EQ(Tree(target_), (std::vector<std::string>{"one/", "one/a.bin", "three/", "three/d.bin", "two/",
                                                     "two/b.bin"}));
  EXPECT_EQ(im.FilesImported, 3);
  EXPECT_EQ(im.Failed, 1);  // the entry the break cut
}

// A target moved to the trash, before the run or during it, pauses the
// import; once it is restored, a resume brings in the rest.
TEST_F(Imports, ATargetInTheTrashPausesTheImport) {
  const std::string archive = Stored(Zip("    for i in range(3): z.writestr(f'{i}.txt', str(i) * 100)\n"));
  struct Case {
    std::string name;
    bool parent_trashed;  // else the target itself
    bool during_the_run;
  };
  const std::vector<Case> cases = {{"before the run", false, false}, {"during the run", false, true},
                                   {"its parent", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string outer = MustFolder(root_, c.name, alice_).id;
    const std::string target = MustFolder(outer, "Into", alice_).id;
    const std::string trashed_id = c.parent_trashed ? outer : target;
    // The cases import the same archive into different targets, hence the duplicate search limited
    // to the folder.
    const std::string id = MustCreate({archive}, "", "folder", target).ID;
    bool trashed = false;
    const auto trash = [&] {
      trashed = true;
      ASSERT_TRUE(tree_.Trash(trashed_id, alice_, "", ""));
    };
    importer_.OnClaim([&](const std::string&) {
      if (!c.during_the_run) trash();
    });
    on_clock_ = [&] {
      // The first file is committed by itself, so there is a moment when the target holds exactly
      // one node. The flag makes the hook act once, although the clock is read many times.
      if (c.during_the_run && !trashed && Count("SELECT COUNT(*) FROM nodes WHERE parent_id = '" + target + "'") == 1) {
        trash();
        clock_.Advance(1s);  // so that the next save comes due
      }
    };
    Import im = RunAll(id);
    // Both hooks must go before the resume. The claim hook would move the folder to the trash
    // again on the second run, and both refer to variables that end with this round of the loop.
    on_clock_ = {};
    importer_.OnClaim({});
    EXPECT_EQ(im.State, "paused");
    EXPECT_EQ(im.Message, "The target folder is in the trash. Restore it, then resume.");
    EXPECT_EQ(im.FilesImported, c.during_the_run ? 1 : 0);
    ASSERT_TRUE(tree_.Restore(trashed_id, alice_, "", ""));
    ASSERT_TRUE(importer_.Resume(alice_.user_id, id));
    im = RunAll(id);
    EXPECT_EQ(im.State, "done");
    EXPECT_EQ(im.FilesImported, 3);
    EXPECT_EQ(Tree(target), (std::vector<std::string>{"0.txt", "1.txt", "2.txt"}));
    ASSERT_TRUE(importer_.Cancel(alice_.user_id, id).error().Is(ErrBadState));
  }
}

// A server stop does not wait for a large entry to be received; the next
// run receives it again from its start.
TEST_F(Imports, AStopInsideAnEntryLeavesItToTheNextRun) {
  // 64 MiB of zeros make a small archive that still takes a while to receive, which gives the
  // watcher time to see the content arrive and ask for the stop.
  const std::string archive = Stored(BuildWithPython(dirs_.path(), R"(
with tarfile.open(out, 'w:gz') as t:
    for name, data in (('big.bin', b'\0' * (64 << 20)), ('small.txt', b'small')):
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
)"));
  const std::string id = MustCreate({archive}).ID;
  const std::filesystem::path tmp = std::filesystem::path(store_.ListVolumes().value().at(0).root_path) / "tmp";
  // Content on its way in is a non-empty file in the volume's tmp folder. Seeing one means that
  // the run is inside an entry.
  const auto receiving = [&] {
    for (const auto& f : std::filesystem::directory_iterator(tmp)) {
      if (f.is_regular_file() && f.file_size() > 0) return true;
    }
    return false;
  };
  // A leftover file would make the watcher stop the run before it has begun to receive anything.
  ASSERT_FALSE(receiving());
  std::stop_source stop;
  // Ends the watcher if the run returns without a file ever being seen; otherwise the join below
  // would wait forever.
  std::atomic<bool> over = false;
  std::thread watcher([&] {
    while (!over && !receiving()) std::this_thread::sleep_for(1ms);
    stop.request_stop();
  });
  EXPECT_TRUE(importer_.RunNext(stop.get_token()));
  over = true;
  watcher.join();
  Import im = importer_.Get(alice_.user_id, id).value();
  // The row stays "running" with the cursor at the interrupted entry. Start looks for such rows
  // and queues them again, which is what the second half of the test relies on.
  EXPECT_EQ(im.State, "running");
  EXPECT_EQ(im.EntryIndex, 0);
  EXPECT_EQ(im.FilesImported, 0);
  EXPECT_FALSE(receiving());
  EXPECT_EQ(Tree(target_), std::vector<std::string>{});

  // Set before Start, because the worker thread reads the value without a lock.
  importer_.SetTick(10ms);
  importer_.Start();
  // Waits up to 30 seconds, in steps of 10 ms, and leaves early once the import is done.
  for (int i = 0; i < 3000 && im.State != "done"; ++i) {
    std::this_thread::sleep_for(10ms);
    im = importer_.Get(alice_.user_id, id).value();
  }
  importer_.Stop();
  EXPECT_EQ(im.State, "done");
  EXPECT_EQ(im.FilesImported, 2);
  // The interrupted attempt left nothing behind that the second one could take for an existing
  // copy of big.bin.
  EXPECT_EQ(im.Duplicates, 0);
  EXPECT_EQ(Tree(target_), (std::vector<std::string>{"big.bin", "small.txt"}));
}

// Files are committed in batches, each with the cursor that covers it and
// after one sync of its volume. At every sync (and at the end) each file a
// commit already names must have been on disk at an earlier sync: else a
// power cut right after that commit would keep a row for missing content.
TEST_F(Imports, EachBatchIsOnDiskBeforeTheCommitThatNamesIt) {
  Limits limits;
  limits.batch_files = 4;
  importer_.SetLimits(limits);
  // In Python the % and * are applied from left to right, so each file is its own line of text
  // repeated 50 times. again.txt repeats the content of 03.txt.
  const std::string archive = Stored(Zip(R"(
    for i in range(10):
        z.writestr('Batch/%02d.txt' % i, 'file %d ' % i * 50)
    z.writestr('Batch/again.txt', 'file 3 ' * 50)
)"));
  std::set<std::string> on_disk;  // blob files as the syncs saw them
  std::vector<std::string> named_before_synced;
  int syncs = 0;
  auto check_committed = [&] {
    auto rows = db_.pool->QueryAll(
        "SELECT n.name, b.sha256 FROM nodes n JOIN blobs b ON b.id = n.blob_id WHERE n.name LIKE '%.txt'");
    ASSERT_TRUE(rows) << rows.error().Message();
    for (const db::Row& r : *rows) {
      if (!on_disk.contains(r.Text(1))) named_before_synced.push_back(r.Text(0));
    }
  };
  drive_.on_sync_group = [&](std::span<const std::filesystem::path>, std::span<const std::filesystem::path>) {
    ++syncs;
    // Must come before the listing below. A commit made ahead of its sync is caught only while the
    // set still holds what earlier syncs saw; listing first would add the file and hide the wrong
    // order.
    check_committed();
    for (const auto& e : std::filesystem::recursive_directory_iterator(dirs_ / "volume/blobs")) {
      // Blob files are named by their SHA-256, so these names can be compared with the column in
      // the query.
      if (e.is_regular_file()) on_disk.insert(e.path().filename());
    }
    return Status{};
  };
  const Import im = RunAll(MustCreate({archive}).ID);
  // The last batch is committed after the last sync, so no hook call sees it and it is checked
  // here.
  check_committed();
  EXPECT_TRUE(named_before_synced.empty()) << ::testing::PrintToString(named_before_synced);
  EXPECT_EQ(im.State, "done");
  EXPECT_EQ(im.FilesImported, 10);
  // The repeated content is committed before the duplicate test, which
  // then sees it.
  EXPECT_EQ(im.Duplicates, 1);
  // Ten files in batches of at most four need at least three syncs, for example 4 + 4 + 2.
  EXPECT_GE(syncs, 3);
  for (int i = 0; i < 10; ++i) {
    const std::string name = fmt::format("{:02d}.txt", i);
    std::string expected;
    for (int k = 0; k < 50; ++k) expected += fmt::format("file {} ", i);
    EXPECT_EQ(Content(Child(target_, "Batch/" + name).id), expected) << name;
  }
}

// A refusal at commit time (another upload took the quota meanwhile) ends
// the batch at that file: the files before it are committed with a cursor
// just before it, and the resumed run brings the rest once each.
TEST_F(Imports, AQuotaRefusalInsideABatchCommitsWhatCameBefore) {
  Limits limits;
  limits.batch_files = 6;
  importer_.SetLimits(limits);
  const std::string archive = Stored(Zip(R"(
    for i in range(6):
        z.writestr('Q/%d.bin' % i, os.urandom(100))
)"));
  // All six files fit when they are received. The upload in the hook then takes 800 of the 1000
  // bytes after that test and before the commit, which leaves 200, enough for two files.
  SetQuota(Used() + 1000);
  bool took = false;
  drive_.on_sync_group = [&](std::span<const std::filesystem::path>, std::span<const std::filesystem::path>) {
    // Room for two of the six staged files.
    if (!took) {
      // Set before the upload, so that a sync caused by the upload itself does not start another
      // one.
      took = true;
      MustUpload(root_, "meanwhile.bin", std::string(800, 'm'), alice_);
    }
    return Status{};
  };
  const std::string id = MustCreate({archive}).ID;
  Import im = RunAll(id);
  EXPECT_EQ(im.State, "paused");
  EXPECT_EQ(im.FilesImported, 2);
  EXPECT_EQ(im.BytesImported, 200);
  EXPECT_EQ(im.EntryIndex, 2);
  EXPECT_EQ(im.Current, "Q/2.bin");
  EXPECT_EQ(Tree(target_), (std::vector<std::string>{"Q/", "Q/0.bin", "Q/1.bin"}));

  ASSERT_TRUE(importer_.Resume(alice_.user_id, id));
  SetQuota(0);
  im = RunAll(id);
  EXPECT_EQ(im.State, "done");
  EXPECT_EQ(im.FilesImported, 6);
  EXPECT_EQ(im.Duplicates, 0);
  EXPECT_EQ(Tree(target_),
            (std::vector<std::string>{"Q/", "Q/0.bin", "Q/1.bin", "Q/2.bin", "Q/3.bin", "Q/4.bin", "Q/5.bin"}));
  // The files that were received but refused at commit must not stay in the temporary folder.
  EXPECT_EQ(TempEntries(), std::vector<std::string>{});
}

TEST_F(Imports, CreateRefusesBadRequests) {
  const std::string archive = Stored(Zip("    z.writestr('a', 'a')\n"));
  const authz::Subject bob = MakeUser("bob");
  struct Case {
    std::string name;
    CreateInput in;
    // Points at the shared error kind, since the test asks whether the error is of that very kind,
    // not what its text says.
    const ErrorKind* want;
  };
  const std::vector<Case> cases = {
      {"no archives", {.TargetID = target_, .Subject = alice_}, &ErrChooseAtLeast},
      {"no target", {.ArchiveIDs = {archive}, .Subject = alice_}, &ErrChooseAtLeast},
      {"bad source", {.ArchiveIDs = {archive}, .TargetID = target_, .Source = "Auto", .Subject = alice_},
       &ErrChooseAtLeast},
      {"bad dedupe", {.ArchiveIDs = {archive}, .TargetID = target_, .Dedupe = "none", .Subject = alice_},
       &ErrChooseAtLeast},
      {"repeated archive", {.ArchiveIDs = {archive, archive}, .TargetID = target_, .Subject = alice_},
       &ErrChooseAtLeast},
      {"a folder as archive", {.ArchiveIDs = {target_}, .TargetID = target_, .Subject = alice_}, &ErrChooseAtLeast},
      {"a file as target", {.ArchiveIDs = {archive}, .TargetID = archive, .Subject = alice_}, &files::ErrNotFolder},
      {"someone else's archive", {.ArchiveIDs = {archive}, .TargetID = target_, .Subject = bob}, &authz::ErrDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto im = importer_.Create(c.in);
    ASSERT_FALSE(im);
    EXPECT_TRUE(im.error().Is(*c.want)) << im.error().Message();
  }
  // A refused request leaves no row behind, so the worker never meets a half-checked import.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM imports"), 0);
  const std::string id = MustCreate({archive}).ID;
  // Another user's import reads as missing, not as forbidden, so the answer does not reveal that
  // the id exists.
  EXPECT_TRUE(importer_.Get(bob.user_id, id).error().Is(ErrNoImport));
  EXPECT_TRUE(importer_.Cancel(bob.user_id, id).error().Is(ErrNoImport));
  EXPECT_EQ(importer_.List(alice_.user_id).value().size(), 1u);
}

// A cancel once an entry is done stops the run before the next; the row
// keeps the counters it had when cancelled.
TEST_F(Imports, CancelStopsBeforeTheNextEntry) {
  const std::string archive = Stored(Zip("    for i in range(4): z.writestr(f'{i}.txt', str(i) * 100)\n"));
  const std::string id = MustCreate({archive}).ID;
  bool asked = false;
  on_clock_ = [&] {
    if (!asked && Count("SELECT COUNT(*) FROM nodes WHERE parent_id = '" + target_ + "'") == 1) {
      // Set before the cancel, because a clock read inside Cancel would enter this hook again.
      asked = true;
      EXPECT_TRUE(importer_.Cancel(alice_.user_id, id));
    }
  };
  const Import im = RunAll(id);
  EXPECT_EQ(im.State, "cancelled");
  // The first file was committed alone; the second, received when the
  // cancel came, is kept; nothing after it is read.
  EXPECT_EQ(Tree(target_), (std::vector<std::string>{"0.txt", "1.txt"}));
  // One less than the tree holds: the row was closed by the cancel when one file was counted, and
  // the file committed afterwards does not change it.
  EXPECT_EQ(im.FilesImported, 1);
  EXPECT_TRUE(importer_.Resume(alice_.user_id, id).error().Is(ErrBadState));
}

// The worker thread: a cancel right after the claim is kept, and the next
// import runs on.
TEST_F(Imports, WorkerKeepsACancelThatFollowsTheClaim) {
  const std::string archive = Stored(Zip("    for i in range(3): z.writestr(f'{i}.txt', str(i))\n"));
  const std::string first = MustFolder(root_, "first", alice_).id;
  const std::string second = MustFolder(root_, "second", alice_).id;
  std::atomic<int> claims = 0;
  // Set before Start, since the hook is called from the worker thread. Only the first claim is
  // cancelled; the second import must run to its end.
  importer_.OnClaim([&](const std::string& id) {
    if (claims++ == 0) EXPECT_TRUE(importer_.Cancel(alice_.user_id, id));
  });
  const std::string cancelled = MustCreate({archive}, "", "folder", first).ID;
  // The worker takes the oldest queued import first. The extra second gives the two different
  // creation times, so the one to be cancelled is sure to be claimed first.
  clock_.Advance(1s);
  const std::string next = MustCreate({archive}, "", "folder", second).ID;
  importer_.SetTick(10ms);
  importer_.Start();
  Import done;
  for (int i = 0; i < 3000; ++i) {
    done = importer_.Get(alice_.user_id, next).value();
    if (done.State == "done") break;
    std::this_thread::sleep_for(10ms);
  }
  importer_.Stop();
  EXPECT_EQ(done.State, "done");
  EXPECT_EQ(done.FilesImported, 3);
  // The run that had already claimed the import must not overwrite the state set by the cancel
  // when it ends, and the empty folder below shows that it stored nothing.
  EXPECT_EQ(importer_.Get(alice_.user_id, cancelled).value().State, "cancelled");
  EXPECT_EQ(Tree(first), std::vector<std::string>{});
}

}  // namespace
}  // namespace tallowmere::importer
