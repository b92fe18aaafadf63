/*
 * Runs the guard together with the file tree, so that ordinary trashes, renames and uploads are
 * what the guard observes. The fixture connects the two through FileTreeGuard, and the tests read
 * the guard's incidents from the shared database to see what was reported. One test drives a
 * session up to its suspension; the other tells apart the kinds of change by the incidents they
 * leave.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "blobs/blobs.h"
#include "blobs/test_drive.h"
#include "files/files.h"
#include "guard/files.h"
#include "guard/test_fixture.h"
#include "kernel/io.h"
#include "testutil/testutil.h"

namespace tallowmere::guard::testing {
namespace {

// The real guard behind a real file tree on the same database.
class FileTreeGuardTest : public GuardTest {
 protected:
  FileTreeGuardTest() {
    // The folder is made first, so the volume's root exists when the store is given it.
    std::filesystem::create_directories(dirs_.path() / "volume");
    auto volume = store_.AddVolume({.root = (dirs_.path() / "volume").string()});
    // ASSERT cannot be used in a constructor, since it returns from the function; this records the
    // failure and goes on.
    if (!volume) ADD_FAILURE() << volume.error().Message();
    tree_.SetGuard(&adapter_);
  }

  files::Node Folder(const std::string& parent, const std::string& name, const authz::Subject& s) {
    auto folder = tree_.CreateFolder(parent, name, s, "", "");
    if (!folder) ADD_FAILURE() << folder.error().Message();
    return folder.value_or(files::Node{});
  }

  Result<files::Node> Upload(const std::string& parent, const std::string& name, const std::string& content,
                             const authz::Subject& s, bool replace = false) {
    // An upload has two steps: the store receives the content, then the tree gives it a name. Only
    // the second one reaches the guard, as the store knows nothing of it.
    StringReader source(content);
    auto pending = TRY(store_.Receive(source, 1 << 30, static_cast<int64_t>(content.size()), ""));
    return tree_.CreateFile(parent, name, pending, replace, s, "", "");
  }

  int64_t Observed(std::string_view kind) {
    return pool().QueryRow("SELECT COUNT(*) FROM guard_incidents WHERE kind = ?", kind)->Int(0);
  }

  // Members are constructed in this order: store_ needs dirs_ and drive_, and tree_ needs store_.
  testutil::TempDir dirs_;
  blobs::testing::FakeDrive drive_;
  blobs::Store store_{pool(), dirs_.path() / "data", drive_.Env()};
  files::Service tree_{pool(), store_, [this] { return clock_.Now(); }};
  FileTreeGuard adapter_{guard()};
};

TEST_F(FileTreeGuardTest, FiveHundredTrashesSuspendTheSessionWithOneIncident) {
  authz::Subject s = NewSession("alice");
  const std::string root = tree_.EnsureRoot(s.user_id)->id;
  std::vector<std::string> folders;
  // One folder more than the limit of 500, so there is something left to try once the session is
  // suspended.
  for (int i = 0; i < 501; ++i) folders.push_back(Folder(root, "f" + std::to_string(i), s).id);

  for (int i = 0; i < 499; ++i) ASSERT_TRUE(tree_.Trash(folders[i], s, "", "")) << "trash " << i + 1;
  auto refused = tree_.Trash(folders[499], s, "", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrSuspended));
  EXPECT_TRUE(tree_.Trash(folders[500], s, "", "").error().Is(ErrSuspended));

  EXPECT_EQ(IncidentCount("suspend", "deletes"), 1);
  // Throttling from the 250th trash, half the limit, up to the 499th gives 499 - 250 + 1 = 250
  // incidents.
  EXPECT_EQ(IncidentCount("throttle", "delete"), 250);
  // The 500th call was refused before it changed anything, so its folder is not in the trash.
  EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM nodes WHERE trashed_at IS NOT NULL")->Int(0), 499);
  EXPECT_TRUE(pool().QueryRow("SELECT suspended_at IS NOT NULL FROM sessions WHERE id = ?", s.session_id)->Bool(0));
}

// Which change the tree reports as which kind, told by the throttle
// incident each leaves once the first rename has reached the throttle level.
TEST_F(FileTreeGuardTest, EachChangeIsReportedAsItsKind) {
  // With a limit of 2 a single rename is enough to throttle the session, while the other limits
  // stay out of reach, so nothing suspends it before the end.
  auto g = Build(Thresholds{.deletes = 1000, .renames = 2, .replacements = 1000, .entropy = 1000});
  FileTreeGuard adapter(*g);
  tree_.SetGuard(&adapter);
  authz::Subject s = NewSession("alice");
  const std::string root = tree_.EnsureRoot(s.user_id)->id;
  // A fixed seed gives the same bytes on every run.
  std::mt19937 bits(7);
  std::string random(65536, '\0');
  for (char& c : random) c = static_cast<char>(bits());
  const std::string text(65536, 'a');

  auto notes = Upload(root, "notes.txt", text, s);
  ASSERT_TRUE(notes);
  ASSERT_TRUE(tree_.Rename(notes->id, "notes.locked", s, "", ""));
  ASSERT_EQ(Observed("rename"), 1);
  // Only the letter case of the extension differs. If this counted, it would be the second rename
  // and reach the limit.
  ASSERT_TRUE(tree_.Rename(notes->id, "Notes.LOCKED", s, "", ""));
  ASSERT_TRUE(Upload(root, "plain.txt", text, s));
  EXPECT_EQ(AllIncidents(), 1) << "a rename keeping the extension and a plain new file are no changes";

  // The new content still compresses well, so this is a plain replacement; the random bytes that
  // follow it are reported as entropy instead.
  ASSERT_TRUE(Upload(root, "Notes.LOCKED", text + "b", s, true));
  EXPECT_EQ(Observed("replacement"), 1);
  ASSERT_TRUE(Upload(root, "Notes.LOCKED", random, s, true));
  EXPECT_EQ(Observed("entropy"), 1);
  ASSERT_TRUE(Upload(root, "README_TO_DECRYPT.txt", "pay", s));
  EXPECT_EQ(Observed("ransom_note"), 1);
  // The leading bytes are those of a JPEG file, which makes the tree store it as image/jpeg, as
  // checked below.
  auto photo = Upload(root, "photo.jpg", "\xFF\xD8\xFF" + random, s);
  ASSERT_TRUE(photo);
  ASSERT_EQ(photo->mime, "image/jpeg");
  // Dropping one byte makes the content differ while it stays just as random.
  ASSERT_TRUE(Upload(root, "photo.jpg", "\xFF\xD8\xFF" + random.substr(1), s, true));
  EXPECT_EQ(Observed("entropy"), 1) << "compressed media replaced by random bytes is an ordinary replacement";
  EXPECT_EQ(Observed("replacement"), 2);
}

}  // namespace
}  // namespace tallowmere::guard::testing
