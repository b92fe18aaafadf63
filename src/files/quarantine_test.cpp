/*
 * Runs the scan queue, the verdicts and the quarantine against the fixture's tree and database,
 * with a clock the tests move by hand. Each test starts with a user, a root folder and a log
 * captured in a string. State reads a node's scan columns back as one string, so that status,
 * detail, scan time and quarantine are compared at once. Two tests make an audit insert fail to
 * show which operation depends on it and which does not.
 */
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>

#include "files/test_fixture.h"

namespace tallowmere::files {
namespace {

class Quarantine : public testing::TreeTest {
 protected:
  Quarantine() {
    tree_.SetLogger(log::New(log_, "debug", "json"));
    alice_ = MakeUser("alice");
    root_ = Root(alice_).id;
  }

  // Builds for example "clean <null> scanned". The marker tells a NULL detail from an empty one.
  // "quarantined" is added only for the node's current content, so quarantined content in a
  // version does not show.
  std::string State(const std::string& id) {
    auto row = db_.pool->QueryRow(
        "SELECT scan_status, COALESCE(scan_detail, '<null>'), scanned_at IS NOT NULL, "
        "EXISTS (SELECT 1 FROM quarantined_blobs q WHERE q.blob_id = nodes.blob_id) FROM nodes WHERE id = ?",
        id);
    if (!row) return "missing";
    return row->Text(0) + " " + row->Text(1) + (row->Int(2) ? " scanned" : "") + (row->Int(3) ? " quarantined" : "");
  }

  // A file the job found infected.
  Node Infected(const std::string& name, const std::string& content) {
    Node file = MustUpload(root_, name, content, alice_);
    MarkInfected(file, "Test.EICAR");
    return file;
  }

  // Makes every audit row of `action` fail to write.
  void RefuseAudit(const std::string& action) {
    // The trigger aborts only inserts with this action, so other audit rows are still written and
    // the failure hits one step.
    ASSERT_TRUE(db_.pool->Exec(
        "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_events WHEN NEW.action = '" + action +
        "' BEGIN SELECT RAISE(ABORT, 'audit refused'); END"));
  }

  StringWriter log_;
  authz::Subject alice_;
  std::string root_;
};

// Only a.txt meets every condition of the queueing statement: b.txt is in the trash, c.txt has a
// verdict and the folder is no file. So exactly one row may change.
TEST_F(Quarantine, QueueingTakesFilesNeverQueuedOutsideTheTrash) {
  Node plain = MustUpload(root_, "a.txt", "a", alice_);
  Node trashed = MustUpload(root_, "b.txt", "b", alice_);
  ASSERT_TRUE(tree_.Trash(trashed.id, alice_, "", ""));
  Node judged = MustUpload(root_, "c.txt", "c", alice_);
  ASSERT_TRUE(tree_.RecordScan(judged.id, judged.blob_id, "clean", ""));
  MustFolder(root_, "folder", alice_);

  auto marked = tree_.MarkPendingScan();
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked, 1);
  EXPECT_EQ(State(plain.id), "pending <null>");
  EXPECT_EQ(State(trashed.id), "none <null>");
  EXPECT_EQ(State(judged.id), "clean <null> scanned");
  // The first file is 'pending' by now, so no file outside the trash is left at 'none'.
  EXPECT_EQ(*tree_.MarkPendingScan(), 0);
}

// The uploads come one second apart, then third.txt gets a change time in 2000. It must come first
// although it was uploaded after second.txt, which shows that the change time decides, not the
// order of insertion.
TEST_F(Quarantine, PendingScansGivesTheOldestChangesFirstAndLeavesTheTrashOut) {
  // Uploads start out 'pending' with this on, so MarkPendingScan is not called.
  tree_.SetScanOnUpload(true);
  Node folder = MustFolder(root_, "docs", alice_);
  Node second = MustUpload(folder.id, "second.txt", "22", alice_);
  clock_.Advance(std::chrono::seconds(1));
  Node third = MustUpload(root_, "third.txt", "333", alice_);
  clock_.Advance(std::chrono::seconds(1));
  Node trashed = MustUpload(root_, "trashed.txt", "t", alice_);
  ASSERT_TRUE(tree_.Trash(trashed.id, alice_, "", ""));
  ASSERT_TRUE(db_.pool->Exec("UPDATE nodes SET updated_at = ? WHERE id = ?", "2000-01-01T00:00:00Z", third.id));

  auto all = tree_.PendingScans(10);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].node_id, third.id);
  EXPECT_EQ((*all)[0].parent_id, root_);
  const ScanItem& item = (*all)[1];
  EXPECT_EQ(item.node_id, second.id);
  EXPECT_EQ(item.name, "second.txt");
  EXPECT_EQ(item.owner_id, alice_.user_id);
  EXPECT_EQ(item.size, 2);
  EXPECT_EQ(item.status, "pending");
  EXPECT_EQ(item.parent_id, folder.id);
  EXPECT_EQ(item.blob_id, second.blob_id);
  EXPECT_EQ(tree_.PendingScans(1)->size(), 1u);

  // A file the daemon could not judge waits behind the others.
  clock_.Advance(std::chrono::seconds(1));
  // The postponement is later than both uploads, so third.txt now sorts by it instead of by its
  // change time in 2000 and falls behind second.txt.
  ASSERT_TRUE(tree_.PostponeScan(third.id));
  auto postponed = tree_.PendingScans(10);
  ASSERT_EQ(postponed->size(), 2u);
  EXPECT_EQ((*postponed)[0].node_id, second.id);
  EXPECT_EQ((*postponed)[1].node_id, third.id);
}

TEST_F(Quarantine, RecordingWritesTheStateAndAuditsOnlyTheFailures) {
  struct Case {
    std::string status;
    std::string detail;
    std::string state;
    int audits;
  } cases[] = {
      {"clean", "", "clean <null> scanned", 0},
      {"skipped", "larger than the scan limit (5 bytes)", "skipped larger than the scan limit (5 bytes) scanned", 0},
      {"error", "scan: no reply", "error scan: no reply scanned", 1},
      {"infected", "Test.EICAR", "infected Test.EICAR scanned quarantined", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Node file = MustUpload(root_, c.status + ".txt", c.status, alice_);
    ASSERT_TRUE(tree_.RecordScan(file.id, file.blob_id, c.status, c.detail));
    EXPECT_EQ(State(file.id), c.state);
    // A scan has no acting user, so the audit row is looked up with a NULL actor.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'scan." + c.status + "' AND object_id = '" +
                    file.id + "' AND result = 'failure' AND actor_user_id IS NULL"),
              c.audits);
  }
  Node file = MustUpload(root_, "x.txt", "x", alice_);
  // 'pending' and 'none' are states but not verdicts; "Clean" shows that case matters.
  for (const char* status : {"pending", "none", "Clean", ""}) {
    auto refused = tree_.RecordScan(file.id, file.blob_id, status, "");
    ASSERT_FALSE(refused) << status;
    EXPECT_TRUE(refused.error().Is(ErrBadScanStatus));
  }
  EXPECT_EQ(tree_.RecordScan(file.id, file.blob_id, "pending", "").error().Message(), "files: bad scan status \"pending\"");
  EXPECT_EQ(State(file.id), "none <null>");
}

// OpenContent refuses quarantined content while OpenForScan does not look at the quarantine. A
// folder and an unknown id both answer ErrNotFound.
TEST_F(Quarantine, AQuarantinedFileIsRefusedToUsersButOpensForTheScanner) {
  Node file = Infected("bad.exe", "not really bad");
  EXPECT_TRUE(tree_.OpenContent(file.id).error().Is(ErrQuarantined));
  auto opened = tree_.OpenForScan(file.id);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->size, 14);
  EXPECT_EQ(opened->blob_id, file.blob_id);
  EXPECT_EQ(ReadAll(*opened->content, 1 << 20).value_or("error"), "not really bad");
  EXPECT_TRUE(tree_.OpenForScan(root_).error().Is(ErrNotFound));
  EXPECT_TRUE(tree_.OpenForScan("no-such-node").error().Is(ErrNotFound));
}

TEST_F(Quarantine, ReleaseMakesTheFileCleanOnce) {
  Node file = Infected("bad.exe", "false positive");
  auto scanned = db_.pool->QueryRow("SELECT scanned_at FROM nodes WHERE id = ?", file.id)->Text(0);
  // Moves the clock so that a release which rewrote scanned_at would show up in the comparison
  // below.
  clock_.Advance(std::chrono::minutes(5));

  ASSERT_TRUE(tree_.ReleaseQuarantine("admin-1", file.id, "198.51.100.7", "admin-agent"));
  EXPECT_EQ(State(file.id), "clean released by administrator scanned");
  EXPECT_EQ(db_.pool->QueryRow("SELECT scanned_at FROM nodes WHERE id = ?", file.id)->Text(0), scanned);
  EXPECT_EQ(Content(file.id), "false positive");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'scan.released' AND object_id = '" + file.id +
                  "' AND actor_user_id = 'admin-1' AND ip = '198.51.100.7' AND user_agent = 'admin-agent' AND "
                  "result = 'success'"),
            1);

  // The first release removed the quarantine row, so a second finds nothing. A file never
  // quarantined and an unknown id get the same answer, and none of the three adds an audit row.
  EXPECT_TRUE(tree_.ReleaseQuarantine("admin-1", file.id, "", "").error().Is(ErrNotFound));
  Node never = MustUpload(root_, "fine.txt", "fine", alice_);
  EXPECT_TRUE(tree_.ReleaseQuarantine("admin-1", never.id, "", "").error().Is(ErrNotFound));
  EXPECT_TRUE(tree_.ReleaseQuarantine("admin-1", "no-such-node", "", "").error().Is(ErrNotFound));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'scan.released'"), 1);
}

// The release took effect; told it failed, an administrator would try again
// and be told the file is not found.
TEST_F(Quarantine, ReleaseSucceedsWhenOnlyItsAuditRowFails) {
  Node file = Infected("bad.exe", "false positive");
  RefuseAudit("scan.released");
  auto released = tree_.ReleaseQuarantine("admin-1", file.id, "", "");
  ASSERT_TRUE(released) << released.error().Message();
  EXPECT_EQ(Content(file.id), "false positive");
  // The log line is matched only up to the node id, so the error text after it may vary.
  EXPECT_NE(log_.str().find("\"level\":\"ERROR\",\"msg\":\"release audit failed\",\"node\":\"" + file.id),
            std::string::npos)
      << log_.str();
}

TEST_F(Quarantine, AdminDeleteRemovesTheNodeWithWhatHangsOnItAndGivesTheQuotaBack) {
  // Keeps the replaced content as a version, so the quarantined content is not the current one
  // when the node is deleted.
  tree_.SetVersionPolicy({.keep = 5});
  Node kept = MustUpload(root_, "kept.txt", "kept", alice_);
  Node file = MustUpload(root_, "bad.exe", "first", alice_);
  ASSERT_TRUE(Upload(root_, "bad.exe", "second!", alice_, true));
  MarkInfected(file, "Test.EICAR");  // the first content, now a version
  const int64_t blobs_before = Count("SELECT COUNT(*) FROM blobs");

  ASSERT_TRUE(tree_.AdminDeleteQuarantined("admin-1", file.id, "198.51.100.7", "admin-agent"));
  EXPECT_EQ(State(file.id), "missing");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM node_versions"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM blobs"), blobs_before - 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM quarantined_blobs"), 0) << "gone with its content";
  auto usage = tree_.GetUsage(alice_.user_id);
  ASSERT_TRUE(usage);
  // Both contents of bad.exe are given back; only kept.txt with its 4 bytes still counts.
  EXPECT_EQ(usage->bytes, 4);
  EXPECT_EQ(usage->files, 1);
  EXPECT_EQ(Content(kept.id), "kept");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'scan.deleted' AND object_id = '" + file.id +
                  "' AND actor_user_id = 'admin-1' AND ip = '198.51.100.7' AND details = '{\"name\":\"bad.exe\"}'"),
            1);

  EXPECT_TRUE(tree_.AdminDeleteQuarantined("admin-1", file.id, "", "").error().Is(ErrNotFound));
  // kept.txt exists but holds nothing quarantined, so the call must not delete it.
  EXPECT_TRUE(tree_.AdminDeleteQuarantined("admin-1", kept.id, "", "").error().Is(ErrNotFound));
  EXPECT_EQ(Content(kept.id), "kept");
}

// Deletion and audit row share a transaction, so the refused row must leave the node, its
// quarantine and the 3 bytes of usage in place. The content must still open too, so it may not
// leave the store before the commit.
TEST_F(Quarantine, AdminDeleteRollsBackWhenItsAuditRowFails) {
  Node file = Infected("bad.exe", "bad");
  RefuseAudit("scan.deleted");
  EXPECT_FALSE(tree_.AdminDeleteQuarantined("admin-1", file.id, "", ""));
  EXPECT_EQ(State(file.id), "infected Test.EICAR scanned quarantined");
  EXPECT_EQ(tree_.GetUsage(alice_.user_id)->bytes, 3);
  auto opened = tree_.OpenForScan(file.id);
  ASSERT_TRUE(opened);
  EXPECT_EQ(ReadAll(*opened->content, 1 << 20).value_or("error"), "bad");
}

TEST_F(Quarantine, TheListAndTheCountsKeepATrashedQuarantinedFile) {
  Node older = Infected("older.exe", "1");
  // Gives the second file a later quarantine time; the list puts the latest first.
  clock_.Advance(std::chrono::seconds(1));
  Node newer = Infected("newer.exe", "22");
  ASSERT_TRUE(tree_.Trash(newer.id, alice_, "", ""));
  MustUpload(root_, "never.txt", "n", alice_);
  Node pending = MustUpload(root_, "pending.txt", "p", alice_);
  ASSERT_TRUE(db_.pool->Exec("UPDATE nodes SET scan_status = 'pending' WHERE id = ?", pending.id));
  for (const char* status : {"clean", "clean", "skipped", "error"}) {
    // The new id in the name keeps the two clean uploads apart.
    Node n = MustUpload(root_, std::string(status) + ids::New() + ".txt", "s", alice_);
    ASSERT_TRUE(tree_.RecordScan(n.id, n.blob_id, status, ""));
  }

  auto list = tree_.Quarantined();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].node_id, newer.id);
  EXPECT_EQ((*list)[1].node_id, older.id);
  const ScanItem& item = (*list)[0];
  EXPECT_EQ(item.name, "newer.exe");
  EXPECT_EQ(item.owner_id, alice_.user_id);
  EXPECT_EQ(item.owner_name, "alice");
  EXPECT_EQ(item.size, 2);
  EXPECT_EQ(item.status, "infected");
  EXPECT_EQ(item.detail, "Test.EICAR");
  EXPECT_FALSE(item.quarantined_at.empty());
  EXPECT_EQ(item.scanned_at, item.quarantined_at);

  auto stats = tree_.ScanStats();
  ASSERT_TRUE(stats);
  // infected is 1 but quarantined is 2 because newer.exe is in the trash, which the counts by
  // status leave out. never.txt is the one unscanned file.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(*stats)),
            R"({"pending":1,"clean":2,"infected":1,"skipped":1,"errors":1,"unscanned":1,"quarantined":2,)"
            R"("last_scan_at":")" + stats->last_scan_at + R"("})");
  // The clock has stood still since newer.exe was marked, so the last verdict carries the current
  // time.
  EXPECT_EQ(stats->last_scan_at, db::FormatTime(clock_.Now()));
}

// A verdict belongs to the content the scanner read: content that replaced
// it meanwhile stays queued, and infected content stays refused as a version.
TEST_F(Quarantine, AVerdictOnReplacedContentStaysWithThatContent) {
  tree_.SetScanOnUpload(true);
  Node first = MustUpload(root_, "a.com", "infected!", alice_);
  // The upload replaces the content of the same node, so first.id now leads to the new content
  // while first.blob_id still names the old.
  Node second = *Upload(root_, "a.com", "fine", alice_, true);
  // The verdict names the old blob, so it matches no row and the new content stays queued.
  ASSERT_TRUE(tree_.RecordScan(first.id, first.blob_id, "clean", ""));
  EXPECT_EQ(State(first.id), "pending <null>");
  // The quarantine row is made although the node's own status does not change; the list then finds
  // the node through its version.
  MarkInfected(first, "Test.EICAR");
  EXPECT_EQ(State(first.id), "pending <null>");
  EXPECT_EQ(Content(first.id), "fine");
  auto list = tree_.Quarantined();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].node_id, first.id);
  EXPECT_EQ((*list)[0].size, 9) << "the infected content's size";
  EXPECT_EQ((*list)[0].detail, "Test.EICAR");

  ASSERT_TRUE(tree_.RecordScan(first.id, second.blob_id, "clean", ""));
  EXPECT_EQ(State(first.id), "clean <null> scanned");
  // A clean verdict on the new content does not lift the quarantine of the old.
  EXPECT_EQ(tree_.ScanStats()->quarantined, 1);
}

// The content is what is quarantined: a new upload of it is refused before
// any scan, and one release frees it everywhere.
TEST_F(Quarantine, ReleaseFreesTheContentInEveryFileHoldingIt) {
  Node file = Infected("bad.exe", "false positive");
  // Equal bytes share one blob, so this file is quarantined as soon as it is uploaded.
  Node again = MustUpload(root_, "again.exe", "false positive", alice_);
  EXPECT_TRUE(testing::FailsWith(tree_.OpenContent(again.id), ErrQuarantined));
  EXPECT_EQ(tree_.Quarantined()->size(), 1u);
  // The release names the second file although the content was found in the first; both must open
  // afterwards.
  ASSERT_TRUE(tree_.ReleaseQuarantine("admin-1", again.id, "", ""));
  EXPECT_EQ(Content(file.id), "false positive");
  EXPECT_EQ(Content(again.id), "false positive");
  EXPECT_EQ(State(file.id), "clean released by administrator scanned");
  EXPECT_TRUE(tree_.Quarantined()->empty());
}

TEST_F(Quarantine, JSONLeavesOutWhatIsEmpty) {
  // blob_id is set to show that it does not reach the output.
  ScanItem bare{.node_id = "n", .name = "a.txt", .owner_id = "o", .size = 3, .status = "pending", .blob_id = "b"};
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(bare)),
            R"({"node_id":"n","name":"a.txt","owner_id":"o","size":3,"scan_status":"pending"})");
  ScanItem full = bare;
  full.detail = "sig";
  full.scanned_at = "t1";
  full.quarantined_at = "t2";
  full.parent_id = "p";
  full.owner_name = "Alice";
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(full)),
            R"({"node_id":"n","name":"a.txt","owner_id":"o","size":3,"scan_status":"pending","scan_detail":"sig",)"
            R"("scanned_at":"t1","quarantined_at":"t2","parent_id":"p","owner_name":"Alice"})");
  // Counts are written even at zero, while last_scan_at is left out as long as it is empty.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(ScanSummary{})),
            R"({"pending":0,"clean":0,"infected":0,"skipped":0,"errors":0,"unscanned":0,"quarantined":0})");
}

}  // namespace
}  // namespace tallowmere::files
