/*
 * Follows the change feed through real tree operations: collapsing of repeated changes, nodes
 * deleted since, page sizes, cursor progress and failed reads. The fixture notes the latest cursor
 * once the root exists, and the tests read forward from there, so they see the changes they make
 * themselves.
 */
#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include <set>

#include "files/test_fixture.h"

namespace tallowmere::files {
namespace {

class Feed : public testing::TreeTest {
 protected:
  void SetUp() override {
    alice_ = MakeUser("alice");
    root_ = Root(alice_).id;
    // Must come after Root, so that changes logged while making the root lie behind the cursor.
    start_ = Latest();
  }

  int64_t Latest() {
    auto latest = tree_.LatestCursor(alice_.user_id);
    if (!latest) Fatal(latest.error().Message());
    return *latest;
  }

  // The default limit of 0 is out of range and so gives pages of 500 rows.
  ChangePage Read(int64_t cursor, int limit = 0) {
    auto page = tree_.Changes(alice_.user_id, cursor, limit);
    if (!page) Fatal(page.error().Message());
    return *page;
  }

  // The pointer leads into page.changes, so the page must outlive it.
  const Change* Find(const ChangePage& page, const std::string& node_id) {
    for (const auto& c : page.changes) {
      if (c.node_id == node_id) return &c;
    }
    return nullptr;
  }

  authz::Subject alice_;
  std::string root_;
  int64_t start_ = 0;
};

TEST_F(Feed, EachNodeOnceAtItsLatestChange) {
  Node docs = MustFolder(root_, "Docs", alice_);
  Node file = MustUpload(docs.id, "draft.txt", "words", alice_);
  ASSERT_TRUE(tree_.Rename(file.id, "final.txt", alice_, "", ""));
  // Created, trashed and deleted within one page, so these changes collapse into a single delete
  // entry.
  Node brief = MustUpload(root_, "brief.txt", "short-lived", alice_);
  ASSERT_TRUE(tree_.Trash(brief.id, alice_, "", ""));
  ASSERT_TRUE(tree_.DeletePermanently(brief.id, alice_, "", ""));
  Node binned = MustUpload(root_, "binned.txt", "in the trash", alice_);
  ASSERT_TRUE(tree_.Trash(binned.id, alice_, "", ""));

  ChangePage page = Read(start_);
  EXPECT_EQ(page.next_cursor, Latest());
  std::set<std::string> seen;
  int64_t previous = start_;
  for (const auto& c : page.changes) {
    EXPECT_TRUE(seen.insert(c.node_id).second) << c.node_id << " twice";
    // Collapsing must keep the sequence order, and every entry must lie past the starting cursor.
    EXPECT_GT(c.seq, previous);
    previous = c.seq;
    // Checks that the surviving entry is the node's last change, not its first.
    EXPECT_EQ(c.seq, Count("SELECT MAX(seq) FROM node_changes WHERE node_id = '" + c.node_id + "'"));
  }

  const Change* renamed = Find(page, file.id);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->op, "update");
  ASSERT_TRUE(renamed->node);
  EXPECT_EQ(renamed->node->name, "final.txt");
  EXPECT_EQ(renamed->parent_id, docs.id);

  const Change* deleted = Find(page, brief.id);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->op, "delete");
  EXPECT_FALSE(deleted->node);
  auto json = boost::json::value_from(*deleted).as_object();
  EXPECT_FALSE(json.contains("node"));
  EXPECT_TRUE(json.at("at").as_string().ends_with("Z"));

  const Change* trashed = Find(page, binned.id);
  // Trashing keeps the node's row, so the entry is an update that still carries the node, marked
  // as trashed.
  ASSERT_TRUE(trashed && trashed->node);
  EXPECT_EQ(trashed->op, "update");
  EXPECT_TRUE(trashed->node->trashed);
  EXPECT_TRUE(boost::json::value_from(*trashed).as_object().at("node").as_object().at("trashed").as_bool());

  const Change* root = Find(page, root_);  // touched by every creation in it
  ASSERT_TRUE(root);
  // A root has no parent; the query turns the NULL into empty text, and the JSON leaves the member
  // out.
  EXPECT_FALSE(boost::json::value_from(*root).as_object().contains("parent_id"));
}

TEST_F(Feed, AChangeOfANodeGoneSinceReadsAsDelete) {
  Node brief = MustUpload(root_, "brief.txt", "short-lived", alice_);
  const int64_t created = Count("SELECT MIN(seq) FROM node_changes WHERE node_id = '" + brief.id + "'");
  ASSERT_TRUE(tree_.Trash(brief.id, alice_, "", ""));
  ASSERT_TRUE(tree_.DeletePermanently(brief.id, alice_, "", ""));

  // The cursor is exclusive, so created - 1 with a limit of 1 reads just the creating row. The
  // later delete is outside this page, and the missing node alone turns the entry into a delete.
  ChangePage page = Read(created - 1, 1);
  ASSERT_EQ(page.changes.size(), 1u);
  EXPECT_EQ(page.changes[0].seq, created);
  EXPECT_EQ(page.changes[0].op, "delete");
  EXPECT_FALSE(page.changes[0].node);
  EXPECT_EQ(page.next_cursor, created);
}

TEST_F(Feed, PageSizes) {
  auto tx = db_.pool->BeginWrite();
  ASSERT_TRUE(tx);
  // 1100 rows exceed the largest page, so the limit decides each size. Fresh ids keep the rows
  // from collapsing, and the 'delete' op needs no node behind them.
  for (int i = 0; i < 1100; ++i) {
    ASSERT_TRUE(tx->Exec("INSERT INTO node_changes (node_id, owner_id, op, ts) VALUES (?, ?, 'delete', ?)",
                         ids::New(), alice_.user_id, db::Now()));
  }
  ASSERT_TRUE(tx->Commit());
  // A limit above 1000 falls back to 500 instead of being cut to 1000: 1000 gives 1000, but 1001
  // gives 500.
  const std::pair<int, size_t> cases[] = {{0, 500}, {-5, 500}, {5000, 500}, {1000, 1000}, {1001, 500}, {7, 7}};
  for (const auto& [limit, rows] : cases) {
    ChangePage page = Read(start_, limit);
    EXPECT_EQ(page.changes.size(), rows) << limit;
    EXPECT_EQ(page.next_cursor, page.changes.back().seq) << limit;
  }
}

TEST_F(Feed, FollowingReachesTheEndAndStaysThere) {
  Node file = MustUpload(root_, "a.txt", "a", alice_);
  auto bob = MakeUser("bob");
  MustUpload(Root(bob).id, "b.txt", "b", bob);
  ASSERT_TRUE(tree_.Rename(file.id, "c.txt", alice_, "", ""));

  int64_t cursor = start_;
  std::vector<std::string> names;
  // The bound ends the loop even if the cursor stopped moving; the check against Latest() would
  // then fail.
  for (int round = 0; round < 10; ++round) {
    // One row a page means nothing collapses, so the file can appear once for each of its changes.
    ChangePage page = Read(cursor, 1);
    if (page.changes.empty()) {
      EXPECT_EQ(page.next_cursor, cursor);
      break;
    }
    for (const auto& c : page.changes) {
      // An entry without a node has no owner to compare and falls back to alice's id.
      EXPECT_NE(c.node ? c.node->owner_id : alice_.user_id, bob.user_id);
      if (c.node && c.node_id == file.id) names.push_back(c.node->name);
    }
    cursor = page.next_cursor;
  }
  EXPECT_EQ(cursor, Latest());
  EXPECT_FALSE(names.empty());
  ChangePage after = Read(Latest());
  EXPECT_TRUE(after.changes.empty());
  EXPECT_EQ(after.next_cursor, Latest());

  // No root is made for carol, so she has no changes and the cursor is 0.
  auto none = tree_.LatestCursor(MakeUser("carol").user_id);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

// Only a node that is gone reads as deleted; a failed read must not tell a
// client to drop its copy.
TEST_F(Feed, AFailedNodeReadFailsThePage) {
  MustUpload(root_, "a.txt", "a", alice_);
  // The change rows stay readable while reading a node fails with something other than
  // ErrNotFound, which must fail the whole call.
  ASSERT_TRUE(db_.pool->Exec("ALTER TABLE nodes RENAME TO nodes_elsewhere"));
  EXPECT_FALSE(tree_.Changes(alice_.user_id, start_, 0));
}

}  // namespace
}  // namespace tallowmere::files
