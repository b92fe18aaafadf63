/*
 * Runs uploads, folder creation and content reads through the service, with alice and her root
 * folder set up afresh for each test. Refusals are judged by their error kind and often also by
 * what they leave behind: rows, usage, audit events and temporary files. Some tests read or change
 * tables directly, to see state the service does not return or to stage a race.
 */
#include <gtest/gtest.h>

#include "files/test_fixture.h"

namespace tallowmere::files {
namespace {

class Creating : public testing::TreeTest {
 protected:
  void SetUp() override {
    alice_ = MakeUser("alice");
    root_ = Root(alice_).id;
  }

  // A failed query gives -1, which no expected count can equal, so it cannot pass for a node
  // without versions.
  int64_t Versions(const std::string& node_id) {
    auto row = db_.pool->QueryRow("SELECT COUNT(*) FROM node_versions WHERE node_id = ?", node_id);
    return row ? row->Int(0) : -1;
  }

  authz::Subject alice_;
  std::string root_;
};

TEST_F(Creating, CreateFolderNamesAreUniqueIgnoringCase) {
  Node docs = MustFolder(root_, "  Docs ", alice_);
  EXPECT_EQ(docs.name, "Docs");
  EXPECT_EQ(docs.owner_id, alice_.user_id);
  EXPECT_EQ(docs.parent_id, root_);
  auto again = tree_.CreateFolder(root_, "DOCS", alice_, "", "");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrNameExists));
  // Trashing gives the name up, so "docs" can be created beside the trashed "Docs".
  ASSERT_TRUE(tree_.Trash(docs.id, alice_, "", ""));
  EXPECT_TRUE(tree_.CreateFolder(root_, "docs", alice_, "", ""));
  EXPECT_TRUE(tree_.CreateFolder(root_, "a/b", alice_, "", "").error().Is(ErrInvalidName));
  auto bob = MakeUser("bob");
  EXPECT_TRUE(tree_.CreateFolder(root_, "intruder", bob, "", "").error().Is(ErrDenied));
  // Two folders were made, "Docs" and the later "docs"; the clash, the bad name and the denied
  // attempt record no event.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'node.create_folder'"), 2);
}

// Case beyond A to Z clashes just as ASCII case does, in every path that
// checks a sibling's name.
TEST_F(Creating, NamesClashByUnicodeCaseFolding) {
  const std::string ete = "\xC3\x89t\xC3\xA9";  // "Été"
  Node folder = MustFolder(root_, ete, alice_);
  EXPECT_TRUE(testing::FailsWith(tree_.CreateFolder(root_, "\xC3\xA9t\xC3\xA9", alice_, "", ""), ErrNameExists));
  EXPECT_TRUE(testing::FailsWith(tree_.CreateFolder(root_, "\xC3\x89T\xC3\x89", alice_, "", ""), ErrNameExists));
  EXPECT_TRUE(testing::FailsWith(tree_.CreateFolder(root_, "E\xCC\x81t\xC3\xA9", alice_, "", ""), ErrNameExists))
      << "a decomposed accent is the same name";
  EXPECT_EQ(tree_.EnsureFolder(root_, "\xC3\xA9t\xC3\xA9", alice_, "", "")->id, folder.id);

  Node file = MustUpload(root_, "\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1.txt", "1", alice_);  // "Σοφία.txt"
  // An upload without replace does not fail on a clash: it keeps its own lower-case spelling and
  // takes the number before the extension.
  Node second = MustUpload(root_, "\xCF\x83\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1.txt", "2", alice_);
  EXPECT_EQ(second.name, "\xCF\x83\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1 (2).txt");
  // The capitals fold to the first file's name and not to the numbered one, so the replacement
  // must land on the first.
  auto replaced = Upload(root_, "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x8A\xCE\x91.txt", "3", alice_, true);  // "ΣΟΦΊΑ"
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_EQ(replaced->id, file.id);
  // A rename does not look for a free variant as an upload does; it is refused.
  EXPECT_TRUE(testing::FailsWith(tree_.Rename(second.id, "\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1.TXT", alice_, "", ""),
                        ErrNameExists));
}

TEST_F(Creating, UploadStoresContentTypeAndUsage) {
  Node file = MustUpload(root_, "notes.md", "# hello", alice_);
  EXPECT_EQ(file.kind, "file");
  EXPECT_EQ(file.size, 7);
  EXPECT_EQ(file.mime, "text/markdown; charset=utf-8");
  EXPECT_EQ(file.sha256, ids::Hash("# hello"));
  EXPECT_EQ(Content(file.id), "# hello");
  auto usage = tree_.GetUsage(alice_.user_id);
  EXPECT_EQ(usage->bytes, 7);
  EXPECT_EQ(usage->files, 1);
  // Without replace a second upload of the name gets the next free one.
  Node second = MustUpload(root_, "NOTES.md", "other", alice_);
  EXPECT_EQ(second.name, "NOTES (2).md");
  auto row = db_.pool->QueryRow("SELECT details, ip, user_agent FROM audit_events WHERE action = 'node.upload' "
                                "AND object_id = ?",
                                file.id);
  ASSERT_TRUE(row);
  // The whole text is compared, so the order of the keys in the stored details matters here.
  EXPECT_EQ(row->Text(0), "{\"parent\":\"" + root_ + "\",\"replaced\":false,\"sha256\":\"" + ids::Hash("# hello") +
                              "\",\"size\":7}");
  EXPECT_EQ(row->Text(1), "203.0.113.5");
  EXPECT_EQ(row->Text(2), "test-agent");
  EXPECT_TRUE(tree_.Siblings(file.id)->size() == 1);
}

TEST_F(Creating, ReplaceKeepsTheNameAndTheOldContentAsAVersion) {
  Node report = MustUpload(root_, "report.pdf", "first", alice_);
  auto replaced = Upload(root_, "Report.PDF", "second", alice_, true);
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_EQ(replaced->id, report.id);
  EXPECT_EQ(replaced->name, "report.pdf");
  EXPECT_EQ(replaced->version, 2);
  EXPECT_EQ(Content(report.id), "second");
  EXPECT_EQ(Versions(report.id), 1);
  // Usage is the 6 bytes of "second"; the 5 bytes of "first" live on in the version and are not
  // counted.
  EXPECT_EQ(tree_.GetUsage(alice_.user_id)->bytes, 6);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'node.upload' AND details LIKE '%\"replaced\":true%'"), 1);

  // The same content again: a new version number, no kept version, no extra reference.
  auto same = Upload(root_, "report.pdf", "second", alice_, true);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->version, 3);
  EXPECT_EQ(Versions(report.id), 1);
  // Storing the same bytes adds a reference that the replacement then releases, so the count is
  // back at 1. A 2 here would keep the blob alive after its last use.
  auto refs = db_.pool->QueryRow("SELECT refcount FROM blobs WHERE sha256 = ?", ids::Hash("second"));
  EXPECT_EQ(refs->Int(0), 1);

  // A stale expected version is refused and leaves no temporary file.
  auto pending = Receive("third");
  // The file is at version 3 after the two replacements, so an expected 2 is stale.
  auto stale = tree_.CreateFileV(root_, "report.pdf", pending, true, alice_, 2, "", "");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrVersionMismatch));
  EXPECT_TRUE(TempEntries().empty());
  // An expected version with nothing to replace makes a new file.
  auto fresh = Receive("fresh");
  EXPECT_TRUE(tree_.CreateFileV(root_, "new.pdf", fresh, true, alice_, 7, "", ""));
}

TEST_F(Creating, VersionsAreTrimmedToThePolicy) {
  tree_.SetVersionPolicy({.keep = 2});
  Node file = MustUpload(root_, "a.txt", "v1", alice_);
  for (const char* content : {"v2", "v3", "v4"}) ASSERT_TRUE(Upload(root_, "a.txt", content, alice_, true));
  // Four uploads make v4 the current content and v1, v2 and v3 its versions; keeping two drops v1.
  // The blobs left are v2, v3 and v4.
  EXPECT_EQ(Versions(file.id), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM blobs"), 3);  // v1 released
  tree_.SetVersionPolicy({.keep = 0});
  ASSERT_TRUE(Upload(root_, "a.txt", "v5", alice_, true));
  // A policy of 0 adds no version but leaves earlier ones alone: v2 and v3 stay, and with v5 as
  // the current content that makes three blobs.
  EXPECT_EQ(Versions(file.id), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM blobs"), 3);  // v4 released at once
}

TEST_F(Creating, RefusalsLeaveNothingBehind) {
  Node file = MustUpload(root_, "f.txt", "x", alice_);
  Node trashed = MustFolder(root_, "Old", alice_);
  ASSERT_TRUE(tree_.Trash(trashed.id, alice_, "", ""));
  ASSERT_TRUE(tree_.SetQuota("a", alice_.user_id, 5, "", ""));
  struct Case {
    const char* name;
    std::string parent, file_name, content;
    const ErrorKind* kind;
  };
  // The quota is 5 and "f.txt" already uses 1 byte, so the 5 bytes of "big.txt" would make 6. An
  // unknown parent is answered as denied rather than not found.
  const Case cases[] = {
      {"bad name", root_, "a:b", "x", &ErrInvalidName},
      {"into a file", file.id, "x.txt", "x", &ErrNotFolder},
      {"into the trash", trashed.id, "x.txt", "x", &ErrInTrash},
      {"over quota", root_, "big.txt", "12345", &ErrQuotaExceeded},
      {"no such folder", "nothing", "x.txt", "x", &ErrDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Upload(c.parent, c.file_name, c.content, alice_);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(*c.kind)) << got.error().Message();
    EXPECT_TRUE(TempEntries().empty());
  }
  // A replacement past the quota by what it adds is refused and keeps the
  // old content.
  ASSERT_TRUE(tree_.SetQuota("a", alice_.user_id, 10, "", ""));
  // The new content has 11 bytes and replaces 1, so it adds 10 to a usage of 1 and passes the
  // limit of 10.
  EXPECT_TRUE(Upload(root_, "f.txt", "0123456789X", alice_, true).error().Is(ErrQuotaExceeded));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE kind = 'file'"), 1);
  EXPECT_EQ(tree_.Get(file.id, alice_)->version, 1);
}

// The replaced content is kept as a version, which the quota does not
// charge: a replacement costs only what it adds, so a full quota still
// takes a file replaced again and again.
TEST_F(Creating, AReplacementIsChargedByWhatItAdds) {
  ASSERT_TRUE(tree_.SetQuota("a", alice_.user_id, 10, "", ""));
  Node file = MustUpload(root_, "f.txt", "123456", alice_);
  // From 6 bytes the sizes go to 7, 10, 5 and 10, which charges 1, 3, -5 and 5. Charging full
  // sizes would already refuse the first replacement, since 6 and 7 make 13.
  for (const std::string content : {"abcdefg", "ABCDEFGHIJ", "short", "0123456789"}) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(Upload(root_, "f.txt", content, alice_, true));
    Usage usage = tree_.GetUsage(alice_.user_id).value();
    EXPECT_EQ(usage.bytes, static_cast<int64_t>(content.size()));
    EXPECT_EQ(usage.files, 1);
  }
  EXPECT_EQ(Versions(file.id), 4);
}

TEST_F(Creating, GuardSeesReplacementsAndRansomNotes) {
  testing::RecordingGuard guard;
  tree_.SetGuard(&guard);
  Node file = MustUpload(root_, "doc.txt", "a", alice_);
  ASSERT_TRUE(Upload(root_, "doc.txt", "b", alice_, true));
  ASSERT_TRUE(Upload(root_, "plain.txt", "c", alice_));
  // Set this late so that the earlier uploads pass and the refusal falls on the note alone.
  guard.refuse = true;
  auto note = Upload(root_, "HOW_TO_DECRYPT.txt", "pay", alice_);
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().Message(), "session suspended");
  // The first upload of "doc.txt" and the one of "plain.txt" are not reported. A replacement is
  // named by its node id, a ransom note by its file name, since it has no node yet.
  EXPECT_EQ(guard.seen, (std::vector<std::string>{"replacement " + file.id, "ransom_note HOW_TO_DECRYPT.txt"}));
  EXPECT_TRUE(tree_.ChildByName(root_, "HOW_TO_DECRYPT.txt").error().Is(ErrNotFound));
  EXPECT_TRUE(TempEntries().empty());
}

// With a scanner configured, new content over an existing file is scanned
// again, whatever the old content's result was.
TEST_F(Creating, ReplacedContentIsScannedAgain) {
  tree_.SetScanOnUpload(true);
  Node file = MustUpload(root_, "doc.txt", "a", alice_);
  // Stands in for a scanner that has finished with the old content, so a result carried over to
  // the new content would show.
  ASSERT_TRUE(db_.pool->Exec("UPDATE nodes SET scan_status = 'clean', scanned_at = ? WHERE id = ?", db::Now(), file.id));
  ASSERT_TRUE(Upload(root_, "doc.txt", "b", alice_, true));
  auto row = db_.pool->QueryRow("SELECT scan_status, scanned_at FROM nodes WHERE id = ?", file.id);
  EXPECT_EQ(row->Text(0), "pending");
  EXPECT_TRUE(row->IsNull(1));
}

// Another upload taking the name between the name test and the insert is a
// taken name, not a database error.
TEST_F(Creating, NameRaceIsNameExists) {
  // The trigger puts a rival in just before the row, so the insert clashes. The failed statement
  // takes the rival away with it, so the search for a variant finds "race.txt" free, and the retry
  // meets the trigger again. That second clash must come out as a taken name.
  ASSERT_TRUE(db_.pool->Exec(
      "CREATE TRIGGER test_race BEFORE INSERT ON nodes WHEN NEW.name = 'race.txt' BEGIN "
      "INSERT INTO nodes (id, owner_id, parent_id, kind, name, created_at, updated_at) "
      "VALUES ('racer', NEW.owner_id, NEW.parent_id, 'folder', 'RACE.TXT', NEW.created_at, NEW.updated_at); END"));
  auto raced = Upload(root_, "race.txt", "x", alice_);
  ASSERT_FALSE(raced);
  EXPECT_TRUE(raced.error().Is(ErrNameExists)) << raced.error().Message();
}

TEST_F(Creating, EnsureFolderReusesOrMakesRoom) {
  MustUpload(root_, "Photos", "a file", alice_);
  // A file holds the name and is not a folder to reuse, so the folder gets the next free variant.
  auto first = tree_.EnsureFolder(root_, "Photos", alice_, "", "importer");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->name, "Photos (2)");
  auto second = tree_.EnsureFolder(root_, "Photos", alice_, "", "importer");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->id, first->id) << "the folder made room for stays the one";
  EXPECT_EQ(second->name, "Photos (2)");

  // Past a file on the first free name too.
  MustUpload(root_, "Music", "a file", alice_);
  MustUpload(root_, "Music (2)", "another file", alice_);
  auto music = tree_.EnsureFolder(root_, "Music", alice_, "", "importer");
  ASSERT_TRUE(music) << music.error().Message();
  EXPECT_EQ(music->name, "Music (3)");
  // The repeated call passes over both files again and stops at the folder made before.
  EXPECT_EQ(tree_.EnsureFolder(root_, "Music", alice_, "", "importer")->id, music->id);
  Node albums = MustFolder(root_, "Albums", alice_);
  EXPECT_EQ(tree_.EnsureFolder(root_, "albums", alice_, "", "")->id, albums.id);
}

TEST_F(Creating, OpeningContent) {
  Node folder = MustFolder(root_, "Videos", alice_);
  Node video = MustUpload(folder.id, "movie.mp4", "\0\0\0\x18" "ftypmp42", alice_);
  Node subs = MustUpload(folder.id, "movie.srt", "1\n", alice_);
  Node gone = MustUpload(folder.id, "old.srt", "2\n", alice_);
  MustFolder(folder.id, "Extras", alice_);
  ASSERT_TRUE(tree_.Trash(gone.id, alice_, "", ""));
  auto siblings = tree_.Siblings(video.id);
  ASSERT_TRUE(siblings);
  // Of the four other entries made here, just the subtitles count: the trashed file and the folder
  // are left out, as is the video itself.
  ASSERT_EQ(siblings->size(), 1u);
  EXPECT_EQ((*siblings)[0].id, subs.id);
  EXPECT_TRUE(tree_.Siblings(root_)->empty());

  // A folder exists but has no content, so it gets the same answer as an unknown id.
  EXPECT_TRUE(tree_.OpenContent(folder.id).error().Is(ErrNotFound));
  EXPECT_TRUE(tree_.OpenContent("nothing").error().Is(ErrNotFound));
  EXPECT_EQ(Content(gone.id), "2\n");  // trashed content still opens
  auto access = tree_.BlobAccess(subs.id);
  ASSERT_TRUE(access);
  EXPECT_FALSE(access->path.empty());
  auto place = tree_.BlobLocation(access->blob.id);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->volume_root, (dirs_ / "volume").string());
  EXPECT_EQ(place->sha256, ids::Hash("1\n"));
  EXPECT_TRUE(tree_.BlobLocation("nothing").error().Is(ErrNotFound));
  // Done last, because quarantine blocks both ways to the content that were shown to work above.
  MarkInfected(subs);
  EXPECT_TRUE(tree_.OpenContent(subs.id).error().Is(ErrQuarantined));
  EXPECT_TRUE(tree_.BlobAccess(subs.id).error().Is(ErrQuarantined));
}

}  // namespace
}  // namespace tallowmere::files
