/*
 * Exercises version history, folder restore, pruning, trash purging and blob scrubbing through the
 * service, against a real database and blob files and with a clock the tests move by hand. The
 * History fixture makes one user with a root folder and offers helpers that replace a file and
 * read its versions back. FolderRestore builds a fixed timeline on top of it, around one chosen
 * instant. Tests act through the service and then check its answers, the stored rows and the audit
 * entries. Order matters throughout: policies, guards and clock steps take effect for the calls
 * that come after them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "blobs/blobs.h"
#include "files/internal.h"
#include "files/test_fixture.h"

namespace tallowmere::files {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so alice_ and root_ are made afresh each
// time and versions do not carry over between tests.
class History : public testing::TreeTest {
 protected:
  History() {
    alice_ = MakeUser("alice");
    root_ = Root(alice_).id;
  }

  // Each replacement a minute after the last.
  Node Replace(const std::string& parent, const std::string& name, const std::string& content) {
    // The step gives each version a span of its own, so newest first is a definite order and a
    // point in time falls within one version.
    clock_.Advance(1min);
    // The final true lets the upload replace the file of that name. The node keeps its id and the
    // old content becomes a version, which is why tests can go on using the id from the first
    // upload.
    auto file = Upload(parent, name, content, alice_, true);
    if (!file) Fatal(file.error().Message());
    return *file;
  }

  std::vector<Version> Versions(const std::string& id) { return tree_.ListVersions(id, alice_).value(); }

  // A failure comes back as text instead of stopping the test, so it shows up as a mismatch in the
  // comparison. Reading is limited to 1 << 20 bytes, far above the few bytes the tests store.
  std::string VersionContent(const std::string& id, const std::string& version_id) {
    auto opened = tree_.OpenVersion(id, version_id, alice_);
    if (!opened) return "error: " + opened.error().Message();
    return ReadAll(*opened->content, 1 << 20).value_or("error");
  }

  int64_t Audits(const std::string& action) {
    return Count("SELECT COUNT(*) FROM audit_events WHERE action = '" + action + "'");
  }

  authz::Subject alice_;
  std::string root_;
};

// With n replacements the contents run from v0 to vn. The last is the current content and not a
// version, so it never appears in kept.
struct PolicyCase {
  int keep;
  int replacements;
  std::vector<std::string> kept;  // contents, newest first
};

class VersionPolicyTest : public History, public ::testing::WithParamInterface<PolicyCase> {};

// The policy is set before the first replacement, so surplus versions are dropped as the
// replacements happen, with no call to PruneVersions.
TEST_P(VersionPolicyTest, KeepsTheNewestAndReleasesTheRest) {
  const PolicyCase& c = GetParam();
  tree_.SetVersionPolicy({.keep = c.keep});
  Node file = MustUpload(root_, "a.txt", "v0", alice_);
  for (int i = 1; i <= c.replacements; ++i) Replace(root_, "a.txt", "v" + std::to_string(i));
  std::vector<std::string> kept;
  for (const auto& v : Versions(file.id)) kept.push_back(VersionContent(file.id, v.id));
  EXPECT_EQ(kept, c.kept);
  // The current content and each kept version hold one blob each.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM blobs"), static_cast<int64_t>(c.kept.size()) + 1);
}

// With keep 1 and two replacements, v0 and v1 are displaced and v2 is current, so v1 is kept and
// two blobs remain. Keep 0 retains no version, and keep 10 is above the three displaced contents,
// so they all stay and four blobs remain.
INSTANTIATE_TEST_SUITE_P(Cases, VersionPolicyTest,
                         ::testing::Values(PolicyCase{0, 2, {}}, PolicyCase{1, 2, {"v1"}},
                                           PolicyCase{2, 3, {"v2", "v1"}}, PolicyCase{10, 3, {"v2", "v1", "v0"}}));

TEST_F(History, RestoreVersionSwapsAndKeepsTheDisplacedContent) {
  Node file = MustUpload(root_, "a.txt", "short", alice_);
  Node replaced = Replace(root_, "a.txt", "much longer content");
  // One replacement has displaced one content, so the sole version is "short", with version number
  // 1.
  const Version first = Versions(file.id)[0];
  EXPECT_EQ(first.version, 1);
  EXPECT_EQ(first.reason, "replace");
  EXPECT_EQ(first.created_by, alice_.user_id);
  // Taken after the replacement, so that the check below measures the effect of the restore alone.
  const int64_t used = tree_.GetUsage(alice_.user_id)->bytes;

  clock_.Advance(1min);
  auto restored = tree_.RestoreVersion(file.id, first.id, alice_, "203.0.113.5", "ua");
  ASSERT_TRUE(restored) << restored.error().Message();
  // A restore moves the version number forward and does not go back to the old one.
  EXPECT_EQ(restored->version, replaced.version + 1);
  EXPECT_EQ(Content(file.id), "short");
  // "much longer content" has 19 bytes and "short" has 5, so usage must fall by 14.
  EXPECT_EQ(tree_.GetUsage(alice_.user_id)->bytes, used - (19 - 5));
  auto versions = Versions(file.id);
  // Restoring adds the displaced content as a version and does not use up the chosen one, so one
  // version becomes two.
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].reason, "restore");
  EXPECT_EQ(VersionContent(file.id, versions[0].id), "much longer content");
  EXPECT_EQ(versions[1].id, first.id) << "the chosen version stays";
  EXPECT_EQ(Audits("node.restore_version"), 1);
}

TEST_F(History, RestoreVersionRefusals) {
  Node file = MustUpload(root_, "a.txt", "a0", alice_);
  Replace(root_, "a.txt", "a1");
  Node other = MustUpload(root_, "b.txt", "b0", alice_);
  Replace(root_, "b.txt", "b1");
  const std::string others_version = Versions(other.id)[0].id;
  const std::string own_version = Versions(file.id)[0].id;
  authz::Subject bob = MakeUser("bob");
  // Counted before the refusals, to prove at the end that none of them recorded a version.
  const int64_t rows = Count("SELECT COUNT(*) FROM node_versions");

  EXPECT_TRUE(tree_.RestoreVersion(file.id, others_version, alice_, "", "").error().Is(ErrNoSuchVersion));
  EXPECT_TRUE(tree_.OpenVersion(file.id, others_version, alice_).error().Is(ErrNoSuchVersion));
  EXPECT_TRUE(tree_.RestoreVersion(file.id, own_version, bob, "", "").error().Is(ErrDenied));
  // Alice may edit her root, so the permission check passes and it is the check for a file that
  // refuses, before the version is looked up.
  EXPECT_TRUE(tree_.RestoreVersion(root_, own_version, alice_, "", "").error().Is(ErrNotFound));
  ASSERT_TRUE(tree_.Trash(file.id, alice_, "", ""));
  // The same version that belongs to this file is refused once the file is in the trash.
  EXPECT_TRUE(tree_.RestoreVersion(file.id, own_version, alice_, "", "").error().Is(ErrNotFound));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM node_versions"), rows);
  EXPECT_EQ(Audits("node.restore_version"), 0);
}

TEST_F(History, RestoreVersionAsksTheGuardFirst) {
  testing::RecordingGuard guard;
  tree_.SetGuard(&guard);
  Node file = MustUpload(root_, "a.txt", "a0", alice_);
  Replace(root_, "a.txt", "a1");
  // Set after the upload and the replacement, so the guard refuses just the restore.
  guard.refuse = true;
  EXPECT_FALSE(tree_.RestoreVersion(file.id, Versions(file.id)[0].id, alice_, "", ""));
  // The guard sees a restore as a "replacement" of the node, and its refusal leaves the current
  // content as it was.
  EXPECT_EQ(guard.seen.back(), "replacement " + file.id);
  EXPECT_EQ(Content(file.id), "a1");
}

// Versions are no way around the quarantine: infected content stays
// refused as a version, and an older clean version still opens.
TEST_F(History, QuarantinedContentIsRefusedAsAVersion) {
  Node file = MustUpload(root_, "a.txt", "a0", alice_);
  Node infected = Replace(root_, "a.txt", "a1");
  // Marked while a1 is still current; the next replacement then turns the infected content into a
  // version.
  MarkInfected(infected);
  Replace(root_, "a.txt", "a2");
  const std::vector<Version> versions = Versions(file.id);
  ASSERT_EQ(versions.size(), 2u);
  // Newest first: a1 was displaced last and is at 0, a0 is at 1.
  const Version& bad = versions[0];
  const Version& clean = versions[1];
  auto opened = tree_.OpenVersion(file.id, clean.id, alice_);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->version.created_by, "") << "read without its author";
  EXPECT_EQ(ReadAll(*opened->content, 16).value_or(""), "a0");
  EXPECT_TRUE(testing::FailsWith(tree_.OpenVersion(file.id, bad.id, alice_), ErrQuarantined));
  EXPECT_TRUE(testing::FailsWith(tree_.RestoreVersion(file.id, bad.id, alice_, "", ""), ErrQuarantined));
  // The refused restore has left the current content in place.
  EXPECT_EQ(Content(file.id), "a2");
}

// Content made current again has to pass the scanner like new content.
TEST_F(History, RestoredContentIsQueuedForAScan) {
  // Without this setting a restore leaves the scan columns alone, and the status would stay as the
  // test sets it below.
  tree_.SetScanOnUpload(true);
  Node file = MustUpload(root_, "a.txt", "a0", alice_);
  Replace(root_, "a.txt", "a1");
  // Gives the file a finished scan first, so the "pending" and the NULL scan time found later can
  // come from nothing but the restore.
  ASSERT_TRUE(db_.pool->Exec("UPDATE nodes SET scan_status = 'clean', scanned_at = ? WHERE id = ?", db::Now(), file.id));
  ASSERT_TRUE(tree_.RestoreVersion(file.id, Versions(file.id)[0].id, alice_, "", ""));
  auto row = db_.pool->QueryRow("SELECT scan_status, scanned_at IS NULL FROM nodes WHERE id = ?", file.id);
  EXPECT_EQ(row->Text(0), "pending");
  EXPECT_EQ(row->Int(1), 1);
}

class FolderRestore : public History {
 protected:
  // At t the folder holds kept.txt (changed since), renamed.txt (renamed
  // since), gone.txt (trashed since) and old.txt (trashed before t); new.txt
  // comes after t.
  FolderRestore() {
    // The 3 appears again in the text of the note that PlanWritesNothing expects.
    tree_.SetVersionPolicy({.keep = 3});
    folder_ = MustFolder(root_, "Work", alice_);
    old_ = MustUpload(folder_.id, "old.txt", "old", alice_);
    (void)tree_.Trash(old_.id, alice_, "", "");
    kept_ = MustUpload(folder_.id, "kept.txt", "then", alice_);
    renamed_ = MustUpload(folder_.id, "renamed.txt", "same", alice_);
    gone_ = MustUpload(folder_.id, "gone.txt", "gone then", alice_);
    // Puts the uploads a minute before t_, so they count as existing at that time.
    clock_.Advance(1min);
    t_ = clock_.Now();
    // Each Replace moves the clock a minute: kept.txt changes at t + 1, gone.txt at t + 2, where
    // the trashing and the rename also fall. new.txt then comes at t + 3.
    Replace(folder_.id, "kept.txt", "now");
    Replace(folder_.id, "gone.txt", "gone now");
    (void)tree_.Trash(gone_.id, alice_, "", "");
    (void)tree_.Rename(renamed_.id, "renamed2.txt", alice_, "", "");
    clock_.Advance(1min);
    new_ = MustUpload(folder_.id, "new.txt", "new", alice_);
  }

  // Writes an action as path and action, with " v" if it names a version. Version ids differ from
  // run to run, so the text tells only that one is there.
  static std::vector<std::string> Lines(const RestorePlan& plan) {
    std::vector<std::string> lines;
    for (const auto& a : plan.actions) lines.push_back(a.path + " " + a.action + (a.version_id.empty() ? "" : " v"));
    return lines;
  }

  Node folder_, old_, kept_, renamed_, gone_, new_;
  db::Instant t_;
};

TEST_F(FolderRestore, PlanWritesNothing) {
  const int64_t audits = Count("SELECT COUNT(*) FROM audit_events");
  auto plan = tree_.RestoreFolderTo(folder_.id, t_, false, alice_, "", "");
  ASSERT_TRUE(plan) << plan.error().Message();
  // old.txt is missing because it was in the trash before t_. gone.txt needs two steps, out of the
  // trash and then back to its earlier content, and must have them in that order.
  EXPECT_EQ(Lines(*plan), (std::vector<std::string>{"/gone.txt untrash", "/gone.txt restore_version v",
                                                     "/kept.txt restore_version v", "/new.txt trash",
                                                     "/renamed2.txt keep"}));
  // The rest of the detail holds times, so just the 13 characters before them are compared.
  EXPECT_EQ(plan->actions[1].detail.substr(0, 13), "content from ");
  EXPECT_EQ(plan->notes, (std::vector<std::string>{
                             "/renamed2.txt: no version from that time is available (the version policy keeps 3 "
                             "per file)"}));
  EXPECT_FALSE(plan->applied);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events"), audits);
  // kept_ is a file, and alice may manage it, so the refusal is about its kind.
  EXPECT_TRUE(tree_.RestoreFolderTo(kept_.id, t_, false, alice_, "", "").error().Is(ErrNotFolder));
}

TEST_F(FolderRestore, ApplyTakesTheFolderBack) {
  auto plan = tree_.RestoreFolderTo(folder_.id, t_, true, alice_, "", "");
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_TRUE(plan->applied);
  // A failed action would have added a note of its own, so a single note also shows that the
  // actions went through.
  EXPECT_EQ(plan->notes.size(), 1u) << "only the keep note";
  EXPECT_EQ(Content(kept_.id), "then");
  EXPECT_EQ(Content(gone_.id), "gone then");
  EXPECT_FALSE(tree_.GetNode(*db_.pool, gone_.id)->trashed);
  EXPECT_TRUE(tree_.GetNode(*db_.pool, new_.id)->trashed);
  EXPECT_EQ(Audits("node.restore_folder_to"), 1);
}

// A manager of the folder sees in the plan only what the manager may view.
TEST_F(FolderRestore, PlanListsOnlyViewableNodes) {
  authz::Subject bob = MakeUser("bob");
  // Writes the access entry straight to the table. The lambda must return void, because
  // ASSERT_TRUE leaves it with a plain return.
  auto entry = [&](const std::string& node, authz::Capability caps, const char* effect) {
    ASSERT_TRUE(db_.pool->Exec(
        "INSERT INTO acl_entries (id, object_type, object_id, subject_type, subject_id, capabilities, effect, "
        "created_at) VALUES (?, 'node', ?, 'user', ?, ?, ?, ?)",
        ids::New(), node, bob.user_id, caps.bits, effect, db::Now()));
  };
  entry(folder_.id, authz::kManage, "allow");
  // The denial on the file itself has to win over the viewing right that comes from managing the
  // folder.
  entry(kept_.id, authz::kView, "deny");
  auto plan = tree_.RestoreFolderTo(folder_.id, t_, false, bob, "", "");
  ASSERT_TRUE(plan) << plan.error().Message();
  for (const auto& a : plan->actions) {
    EXPECT_NE(a.node_id, kept_.id);
    EXPECT_NE(a.node_id, gone_.id) << "what the owner trashed is the owner's alone";
  }
  // What remains is the trash action for new.txt and the keep for renamed2.txt.
  EXPECT_EQ(plan->actions.size(), 2u);
}

TEST_F(History, PruneByAgeSparesProtectedOwners) {
  Node file = MustUpload(root_, "a.txt", "a0", alice_);
  Replace(root_, "a.txt", "a1");
  // An age of zero turns pruning by age off; it does not mean that every version is too old.
  tree_.SetVersionPolicy({.keep = 10, .age = 0s});
  EXPECT_EQ(tree_.PruneVersions().count, 0);
  tree_.SetVersionPolicy({.keep = 10, .age = 24h});
  clock_.Advance(25h);
  // The version is now 25 hours old against a limit of 24, so the owner's protection is the one
  // thing that spares it.
  ASSERT_TRUE(db_.pool->Exec("UPDATE users SET protected_until = ? WHERE id = ?",
                             db::FormatTime(clock_.Now() + 1h), alice_.user_id));
  EXPECT_EQ(tree_.PruneVersions().count, 0);
  // Two hours on, the protection of one hour has run out, and the same call removes the version.
  clock_.Advance(2h);
  BatchRun run = tree_.PruneVersions();
  EXPECT_TRUE(run.status);
  EXPECT_EQ(run.count, 1);
  EXPECT_TRUE(Versions(file.id).empty());
  // The pruned version's blob is gone too, leaving the one for the current content.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM blobs"), 1);
}

TEST_F(History, PurgeTrashCountsWhatWasTrashed) {
  Node folder = MustFolder(root_, "Old", alice_);
  Node inner = MustUpload(folder.id, "inner.txt", "i", alice_);
  ASSERT_TRUE(tree_.Trash(inner.id, alice_, "", ""));
  ASSERT_TRUE(tree_.Trash(folder.id, alice_, "", ""));
  Node recent = MustUpload(root_, "recent.txt", "r", alice_);
  // The folder and the inner file have now been in the trash for 31 days, while recent.txt goes in
  // only after this step and is far from the limit of 30.
  clock_.Advance(31 * 24h);
  ASSERT_TRUE(tree_.Trash(recent.id, alice_, "", ""));
  ASSERT_TRUE(db_.pool->Exec("UPDATE users SET protected_until = ? WHERE id = ?",
                             db::FormatTime(clock_.Now() + 1h), alice_.user_id));
  EXPECT_EQ(tree_.PurgeTrash(30 * 24h).count, 0) << "protected";
  ASSERT_TRUE(db_.pool->Exec("UPDATE users SET protected_until = NULL WHERE id = ?", alice_.user_id));
  BatchRun run = tree_.PurgeTrash(30 * 24h);
  EXPECT_TRUE(run.status);
  // Both were trashed separately, yet the run counts one and writes one audit entry.
  EXPECT_EQ(run.count, 1) << "the inner file went with its folder";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE id IN ('" + folder.id + "', '" + inner.id + "')"), 0);
  EXPECT_TRUE(tree_.GetNode(*db_.pool, recent.id));
  EXPECT_EQ(Audits("node.retention_purge"), 1);
  // The remaining file is recent.txt: a file in the trash still counts towards its owner's usage.
  EXPECT_EQ(tree_.GetUsage(alice_.user_id)->files, 1);
}

TEST_F(History, ScrubReportsMissingAndDamagedBlobs) {
  Node intact = MustUpload(root_, "a.txt", "intact", alice_);
  Node removed = MustUpload(root_, "b.txt", "removed", alice_);
  Node altered = MustUpload(root_, "c.txt", "altered", alice_);
  auto file_of = [&](const Node& n) { return std::filesystem::path(tree_.BlobAccess(n.id)->path); };
  std::filesystem::remove(file_of(removed));
  const auto altered_file = file_of(altered);
  // Adds the owner's write permission so that the stream below can open the stored file.
  std::filesystem::permissions(altered_file, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  // The new bytes have the same length as the old, 7, so a comparison of sizes would not notice
  // the damage. The temporary stream closes at the end of the statement, so the bytes are written
  // before Scrub reads them.
  std::ofstream(altered_file, std::ios::binary | std::ios::trunc) << "ALTERED";
  ScrubReport report = tree_.Scrub({}, 0);
  EXPECT_TRUE(report.status);
  EXPECT_EQ(report.checked, 3);
  EXPECT_EQ(report.missing, std::vector<std::string>{removed.blob_id});
  EXPECT_EQ(report.damaged, std::vector<std::string>{altered.blob_id});
  EXPECT_EQ(Audits("storage.blob_missing"), 1);
  EXPECT_EQ(Audits("storage.blob_corrupt"), 1);
  // The second argument limits how many blobs are checked, and 0, as above, sets no limit.
  EXPECT_EQ(tree_.Scrub({}, 2).checked, 2);
  (void)intact;
}

// The running totals match a full recount after uploads, a replacement, the
// trash and a purge; a total that drifted is reported and set to the count.
TEST_F(History, ScrubChecksTheRunningTotalsAgainstARecount) {
  Node kept = MustUpload(root_, "a.txt", "12345", alice_);
  ASSERT_TRUE(Upload(root_, "a.txt", "1234567", alice_, true));
  Node trashed = MustUpload(root_, "b.txt", "abc", alice_);
  ASSERT_TRUE(tree_.Trash(trashed.id, alice_, "", ""));
  Node purged = MustUpload(root_, "c.txt", "gone", alice_);
  ASSERT_TRUE(tree_.Trash(purged.id, alice_, "", ""));
  ASSERT_TRUE(tree_.DeletePermanently(purged.id, alice_, "", ""));
  // Run before the totals are altered, to show that normal use keeps them right and that later
  // findings come from the changes below.
  ScrubReport clean = tree_.Scrub({}, 0);
  ASSERT_TRUE(clean.status);
  EXPECT_TRUE(clean.miscounted.empty());

  const std::string volume = tree_.Store().ListVolumes()->front().id;
  // Adds to the recorded figure without touching a blob, so just the total is wrong.
  ASSERT_TRUE(db_.pool->Exec("UPDATE volumes SET used_bytes = used_bytes + 99"));
  ASSERT_TRUE(db_.pool->Exec("UPDATE usage SET bytes = 1, files = 9 WHERE user_id = ?", alice_.user_id));
  ScrubReport report = tree_.Scrub({}, 0);
  ASSERT_TRUE(report.status);
  std::vector<std::string> found;
  for (const blobs::Miscount& m : report.miscounted) {
    found.push_back(fmt::format("{} {} {}", m.what, m.recorded, m.counted));
  }
  // Includes the displaced "12345", since its blob is still stored, unlike the user's total below.
  const int64_t stored = Count("SELECT SUM(size) FROM blobs");
  // Recorded value first, then the counted one. The user has "1234567" with 7 bytes and the
  // trashed "abc" with 3, so 10 bytes in 2 files; the displaced version is not charged.
  EXPECT_EQ(found, (std::vector<std::string>{fmt::format("volume {} {} {}", volume, stored + 99, stored),
                                             "user " + alice_.user_id + " bytes 1 10",
                                             "user " + alice_.user_id + " files 9 2"}));
  EXPECT_EQ(tree_.Store().GetVolume(volume)->used_bytes, stored);
  EXPECT_EQ(tree_.GetUsage(alice_.user_id)->bytes, 10);
  EXPECT_EQ(tree_.GetUsage(alice_.user_id)->files, 2);
  // The previous run also corrected the totals, so a second one finds nothing.
  EXPECT_TRUE(tree_.Scrub({}, 0).miscounted.empty());
  (void)kept;
}

// Told by kind, never by a word in the message.
TEST(IsMissingTest, ByKind) {
  // Adding detail or wrapping an error must not change its kind.
  EXPECT_TRUE(IsMissing(Error(blobs::ErrBlobMissing).WithDetail("volume removed")));
  EXPECT_TRUE(IsMissing(Error(blobs::ErrBlobMissing).Wrap("scrub")));
  // This and the next message contain the word "missing" but are errors of another kind, so a
  // search in the text would wrongly accept them.
  EXPECT_FALSE(IsMissing(Error(blobs::ErrHashMismatch).WithDetail("3 bytes missing")));
  EXPECT_FALSE(IsMissing(Error::Msg("db: no such column: missing")));
}

}  // namespace
}  // namespace tallowmere::files
