/*
 * Drives the file tree's service against the fixture's database and checks what owners, other
 * users and administrators get back. Most state is built through the service by the fixture's
 * helpers, while Share and Chain insert rows directly. The tests then ask tree_ and compare its
 * answers, or read the audit and usage tables. AdminFallback extends the same setup with an access
 * callback whose answer a test sets in granted_ before the call it wants to influence, and whose
 * use is counted in asked_.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "files/test_fixture.h"
#include "ids/encoding.h"

namespace tallowmere::files {
namespace {

class Tree : public testing::TreeTest {
 protected:
  // Inserts the entry directly, so a deny is set up in the same way as an allow. A failed ASSERT
  // here ends only this helper and marks the test as failed; the test body itself carries on.
  void Share(const std::string& node_id, const authz::Subject& with, authz::Capability caps, bool deny = false) {
    ASSERT_TRUE(db_.pool->Exec(
        "INSERT INTO acl_entries (id, object_type, object_id, subject_type, subject_id, capabilities, effect, "
        "created_at) VALUES (?, 'node', ?, 'user', ?, ?, ?, ?)",
        ids::New(), node_id, with.user_id, caps.bits, deny ? "deny" : "allow", db::Now()));
  }

  // Nested folders under `parent`, the deepest last.
  std::vector<std::string> Chain(const std::string& parent, int depth, const authz::Subject& s) {
    std::vector<std::string> ids_;
    std::string current = parent;
    // All levels go in under one transaction, so a chain of 300 costs a single commit.
    auto tx = db_.pool->BeginWrite();
    for (int i = 0; i < depth; ++i) {
      std::string id = ids::New();
      auto made = tx->Exec(
          "INSERT INTO nodes (id, owner_id, parent_id, kind, name, created_at, updated_at) "
          "VALUES (?, ?, ?, 'folder', ?, ?, ?)",
          id, s.user_id, current, "level " + std::to_string(i), db::Now(), db::Now());
      if (!made) Fatal(made.error().Message());
      ids_.push_back(id);
      // Each new folder becomes the parent of the next. With a depth of 3 the ids returned are
      // those of "level 0", "level 1" and "level 2", from the top down.
      current = id;
    }
    if (!tx->Commit()) Fatal("commit");
    return ids_;
  }

  std::vector<std::string> Names(const Page& page) {
    std::vector<std::string> names;
    for (const auto& n : page.items) names.push_back(n.name);
    return names;
  }

  // A failed query gives -1, so it cannot pass for a count of zero.
  int64_t AuditRows(const std::string& action) {
    auto row = db_.pool->QueryRow("SELECT COUNT(*) FROM audit_events WHERE action = ?", action);
    return row ? row->Int(0) : -1;
  }
};

TEST_F(Tree, EnsureRootOncePerUser) {
  auto alice = MakeUser("alice");
  Node root = Root(alice);
  EXPECT_EQ(root.name, "My Files");
  EXPECT_TRUE(root.is_root);
  EXPECT_TRUE(root.parent_id.empty());
  // Asking again must return the same node, and the usage count below must stay at one row for the
  // one user.
  EXPECT_EQ(Root(alice).id, root.id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM usage"), 1);
  auto json = boost::json::value_from(root).as_object();
  // A root has no parent, a folder has no content and this one is not in the trash, so the JSON
  // leaves these keys out instead of writing empty values.
  EXPECT_FALSE(json.contains("parent_id"));
  EXPECT_FALSE(json.contains("blob_id"));
  EXPECT_FALSE(json.contains("trashed_at"));
  EXPECT_EQ(json.at("kind").as_string(), "folder");
}

TEST_F(Tree, OthersSeeNothingAndMissingLooksTheSame) {
  auto alice = MakeUser("alice"), bob = MakeUser("bob");
  Node docs = MustFolder(Root(alice).id, "Docs", alice);
  auto denied = tree_.Get(docs.id, bob);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Is(ErrDenied));
  auto missing = tree_.Get("no-such-node", bob);
  ASSERT_FALSE(missing);
  // Equal messages keep bob from learning which ids exist: a node he may not see reads just like
  // one that is not there.
  EXPECT_EQ(missing.error().Message(), denied.error().Message());
  auto got = tree_.Get(docs.id, alice);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->capabilities, authz::kAll.String());
}

TEST_F(Tree, ListChildrenPagesFoldersFirst) {
  auto alice = MakeUser("alice");
  const std::string root = Root(alice).id;
  // Two folders and three files, created out of order. Pages of two then split into both folders,
  // two files and one file left over.
  for (const char* name : {"b.txt", "A.txt", "c.txt"}) MustUpload(root, name, name, alice);
  for (const char* name : {"zeta", "Alpha"}) MustFolder(root, name, alice);
  auto first = tree_.ListChildren(root, alice, {.limit = 2});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Names(*first), (std::vector<std::string>{"Alpha", "zeta"}));
  ASSERT_FALSE(first->next_cursor.empty());
  auto second = tree_.ListChildren(root, alice, {.limit = 2, .cursor = first->next_cursor});
  EXPECT_EQ(Names(*second), (std::vector<std::string>{"A.txt", "b.txt"}));
  auto last = tree_.ListChildren(root, alice, {.limit = 2, .cursor = second->next_cursor});
  EXPECT_EQ(Names(*last), (std::vector<std::string>{"c.txt"}));
  // An empty cursor marks the end of the listing.
  EXPECT_TRUE(last->next_cursor.empty());
  // Descending order turns the names around within each group, but folders still come before
  // files.
  auto desc = tree_.ListChildren(root, alice, {.desc = true});
  EXPECT_EQ(Names(*desc), (std::vector<std::string>{"zeta", "Alpha", "c.txt", "b.txt", "A.txt"}));
  // The limit equals the number of children. A cursor here would send the caller on to an empty
  // page.
  auto exact = tree_.ListChildren(root, alice, {.limit = 5});
  EXPECT_EQ(exact->items.size(), 5u);
  EXPECT_TRUE(exact->next_cursor.empty());
  // A cursor that cannot be used is no error: the listing starts again from the first page.
  for (const char* bad : {"!!!", "o:5", "bzotMQ", "b-_", "bzo5OTk5OTk5OTk5OTk5OTk5OTk5OTk5"}) {
    auto restarted = tree_.ListChildren(root, alice, {.limit = 2, .cursor = bad});
    ASSERT_TRUE(restarted) << bad;
    EXPECT_EQ(Names(*restarted), (std::vector<std::string>{"Alpha", "zeta"})) << bad;
  }
  // A well-formed cursor beyond the five children is honoured, giving an empty page rather than a
  // restart.
  auto past = tree_.ListChildren(root, alice, {.cursor = ids::Base64Url("o:50")});
  EXPECT_TRUE(past->items.empty());
  // The lookup ignores letter case: "A.TXT" finds the file stored as "A.txt".
  auto file = tree_.ChildByName(root, "A.TXT");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->sha256.empty());
  EXPECT_TRUE(tree_.ListChildren(file->id, alice, {}).error().Is(ErrNotFolder));
  auto bob = MakeUser("bob");
  EXPECT_TRUE(tree_.ListChildren(root, bob, {}).error().Is(ErrDenied));
  // An unknown folder is refused with the same error as one that belongs to somebody else.
  EXPECT_TRUE(tree_.ListChildren("nothing", alice, {}).error().Is(ErrDenied));
}

TEST_F(Tree, ListChildrenPageSizeBounds) {
  auto alice = MakeUser("alice");
  const std::string root = Root(alice).id;
  {
    auto tx = db_.pool->BeginWrite();
    // 600 children are more than either bound checked below, so the page sizes come from the
    // bounds and not from running out of rows.
    for (int i = 0; i < 600; ++i) {
      ASSERT_TRUE(tx->Exec("INSERT INTO nodes (id, owner_id, parent_id, kind, name, created_at, updated_at) "
                           "VALUES (?, ?, ?, 'folder', ?, ?, ?)",
                           ids::New(), alice.user_id, root, "f" + std::to_string(i), db::Now(), db::Now()));
    }
    ASSERT_TRUE(tx->Commit());
  }
  // A limit of 0 falls back to a page of 200, and 1000 is cut to 500.
  EXPECT_EQ(tree_.ListChildren(root, alice, {.limit = 0})->items.size(), 200u);
  EXPECT_EQ(tree_.ListChildren(root, alice, {.limit = 1000})->items.size(), 500u);
}

TEST_F(Tree, SharedChildrenCarryTheirOwnSets) {
  auto alice = MakeUser("alice"), bob = MakeUser("bob");
  const std::string root = Root(alice).id;
  Node shared = MustFolder(root, "Shared", alice);
  Node open = MustUpload(shared.id, "open.txt", "o", alice);
  Node hidden = MustUpload(shared.id, "hidden.txt", "h", alice);
  Share(shared.id, bob, authz::kDownload);
  // The deny names only view, yet the set expected below is empty: without view, the preview, play
  // and download inherited from the folder are gone as well.
  Share(hidden.id, bob, authz::kView, true);
  auto page = tree_.ListChildren(shared.id, bob, {});
  ASSERT_TRUE(page) << page.error().Message();
  // The denied file stays in the listing of a folder bob may read; only its capabilities are
  // empty.
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].name, "hidden.txt");
  EXPECT_EQ(page->items[0].capabilities, "");
  EXPECT_EQ(page->items[1].capabilities, "view,preview,play,download");
  // No entry names open.txt itself, so bob reaches it through the one on its folder.
  EXPECT_TRUE(tree_.Get(open.id, bob));
  // The path of a shared item begins at the shared folder.
  auto path = tree_.Path(open.id, bob);
  ASSERT_TRUE(path) << path.error().Message();
  ASSERT_EQ(path->size(), 2u);
  EXPECT_EQ((*path)[0].id, shared.id);
  // The owner's path has three elements, the root, "Shared" and "open.txt", where bob's has two.
  EXPECT_EQ(tree_.Path(open.id, alice)->size(), 3u);
  EXPECT_TRUE(tree_.Path(hidden.id, bob).error().Is(ErrDenied));
}

// However deep the tree, a node is found below its ancestor.
TEST_F(Tree, DescendantTestHasNoDepthLimit) {
  auto alice = MakeUser("alice");
  const std::string root = Root(alice).id;
  // The front is "level 0", directly below the root, and the back is "level 299".
  auto chain = Chain(root, 300, alice);
  EXPECT_TRUE(*tree_.IsDescendantOf(chain.back(), chain.front()));
  EXPECT_TRUE(*tree_.IsDescendantOf(chain.back(), root));
  EXPECT_FALSE(*tree_.IsDescendantOf(chain.front(), chain.back()));
  // The relation is strict: a node is not its own descendant.
  EXPECT_FALSE(*tree_.IsDescendantOf(chain[5], chain[5]));
}

// Gives alice a small tree and an administrator who holds no entry on it, so whatever the
// administrator can read comes from the callback. The tree is the root with "Photos" (holding
// "a.jpg") and "other.txt" side by side, which lets a grant on the folder be told from one on the
// account.
class AdminFallback : public Tree {
 protected:
  void SetUp() override {
    alice_ = MakeUser("alice");
    admin_ = MakeUser("admin");
    admin_.is_admin = true;
    admin_.session_id = "session-1";
    root_ = Root(alice_).id;
    photos_ = MustFolder(root_, "Photos", alice_);
    photo_ = MustUpload(photos_.id, "a.jpg", "jpeg", alice_);
    other_ = MustUpload(root_, "other.txt", "x", alice_);
    tree_.SetAdminAccess([this](std::string_view admin, std::string_view owner) -> std::optional<std::string> {
      // Counted before the pair is checked, so a refused question counts too and zero means that
      // the callback was not reached at all.
      ++asked_;
      // Only this administrator asking about this owner gets an answer; any other pair is refused.
      if (admin != admin_.user_id || owner != alice_.user_id) return std::nullopt;
      return granted_;
    });
  }

  authz::Subject alice_, admin_;
  std::string root_;
  Node photos_, photo_, other_;
  // What the callback answers: nullopt refuses, a folder's id limits the grant to that folder and
  // what lies below it, and the initial value stands for the whole account. The callback reads it
  // anew on each call, so tests may change it midway.
  std::optional<std::string> granted_ = "";
  int asked_ = 0;
};

TEST_F(AdminFallback, WholeAccountGrantOpensReadingOnly) {
  auto got = tree_.Get(photo_.id, admin_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->capabilities, "view,preview,play,download");
  EXPECT_FALSE(got->sha256.empty());
  // One read through the fallback leaves exactly one audit row, which also makes the query below,
  // with no order of its own, unambiguous.
  EXPECT_EQ(AuditRows("admin.content_read"), 1);
  auto row = db_.pool->QueryRow("SELECT actor_user_id, actor_session_id, object_id, details FROM audit_events "
                                "WHERE action = 'admin.content_read'");
  EXPECT_EQ(row->Text(0), admin_.user_id);
  EXPECT_EQ(row->Text(1), "session-1");
  EXPECT_EQ(row->Text(2), photo_.id);
  EXPECT_EQ(row->Text(3), "{\"capability\":\"view\",\"owner\":\"" + alice_.user_id + "\"}");
  EXPECT_TRUE(tree_.CheckCap(authz::kDownload, photo_.id, admin_));
  EXPECT_TRUE(tree_.CheckCap(authz::kEdit, photo_.id, admin_).error().Is(ErrDenied));
  // View and download asked for in one call are refused, although the administrator's set holds
  // both. Callers have to check them one at a time.
  EXPECT_TRUE(tree_.CheckCap(authz::kView | authz::kDownload, photo_.id, admin_).error().Is(ErrDenied));

  auto page = tree_.ListChildren(root_, admin_, {});
  ASSERT_TRUE(page) << page.error().Message();
  // The two children are "Photos" and "other.txt"; "a.jpg" lies a level deeper.
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].capabilities, "view,preview,play,download");
  EXPECT_EQ(tree_.Path(photo_.id, admin_)->size(), 3u);
}

// When and where a photo was taken stay the owner's, even to an
// administrator reading the file itself.
TEST_F(AdminFallback, AGrantLeavesPhotoMetadataOut) {
  ASSERT_TRUE(tree_.SetMeta(photo_.id, {.taken_at = db::Instant(std::chrono::sys_seconds(std::chrono::seconds(1700000000))),
                                        .latitude = 48.1,
                                        .longitude = 11.5,
                                        .source = "upload"}));
  // The owner reads first, which proves that the values were stored. The blanks in the
  // administrator's copy then mean withheld, not missing.
  auto owners = tree_.Get(photo_.id, alice_);
  ASSERT_TRUE(owners);
  EXPECT_FALSE(owners->taken_at.empty());
  EXPECT_TRUE(owners->latitude.has_value());
  auto admins = tree_.Get(photo_.id, admin_);
  ASSERT_TRUE(admins) << admins.error().Message();
  EXPECT_EQ(admins->taken_at, "");
  EXPECT_FALSE(admins->latitude.has_value());
  EXPECT_FALSE(admins->longitude.has_value());
  // The content hash is still there, so the grant itself works and only the photo's metadata is
  // left out.
  EXPECT_FALSE(admins->sha256.empty());
}

TEST_F(AdminFallback, FolderGrantCoversOnlyItsSubtree) {
  // The grant covers the folder itself and the photo in it, but not "other.txt", which lies beside
  // the folder.
  granted_ = photos_.id;
  EXPECT_TRUE(tree_.CheckCap(authz::kView, photo_.id, admin_));
  EXPECT_TRUE(tree_.CheckCap(authz::kView, photos_.id, admin_));
  EXPECT_TRUE(tree_.CheckCap(authz::kView, other_.id, admin_).error().Is(ErrDenied));
  // Taking the grant away works on the very next call.
  granted_ = std::nullopt;
  EXPECT_TRUE(tree_.Get(photo_.id, admin_).error().Is(ErrDenied));
}

// A "tv" session never acts as an administrator.
TEST_F(AdminFallback, TvSessionsGetNoFallback) {
  // Only the profile differs from the administrator who is let in by the tests above, so the
  // refusal must come from it.
  authz::Subject tv = admin_;
  tv.profile = "tv";
  EXPECT_TRUE(tree_.Get(photo_.id, tv).error().Is(ErrDenied));
  EXPECT_TRUE(tree_.CheckCap(authz::kPlay, photo_.id, tv).error().Is(ErrDenied));
  EXPECT_FALSE(tree_.Effective(photo_.id, tv)->Has(authz::kView));
  EXPECT_EQ(AuditRows("admin.content_read"), 0);
  // The callback must not even be asked: the profile is decisive before any grant is looked up.
  EXPECT_EQ(asked_, 0);
}

TEST_F(Tree, QuotaHeadroomAndCharges) {
  auto alice = MakeUser("alice");
  ASSERT_TRUE(tree_.SetQuota("admin-id", alice.user_id, 100, "203.0.113.9", "agent"));
  EXPECT_EQ(AuditRows("quota.set"), 1);
  {
    auto tx = db_.pool->BeginWrite();
    // Charges 90 bytes and one file against the limit of 100.
    ASSERT_TRUE(tree_.ChargeQuota(*tx, alice.user_id, 90, 1));
    ASSERT_TRUE(tx->Commit());
  }
  // 90 + 10 fills the quota exactly and is allowed; 90 + 11 is one byte over.
  EXPECT_TRUE(tree_.CheckQuotaHeadroom(alice.user_id, 10));
  auto over = tree_.CheckQuotaHeadroom(alice.user_id, 11);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrQuotaExceeded));
  EXPECT_EQ(over.error().Message(), "files: storage quota exceeded: 90 of 100 bytes used");
  {
    auto tx = db_.pool->BeginWrite();
    // A refused charge leaves the transaction usable: the next charge and the commit go through on
    // the same one.
    EXPECT_TRUE(tree_.ChargeQuota(*tx, alice.user_id, 11, 1).error().Is(ErrQuotaExceeded));
    ASSERT_TRUE(tree_.ChargeQuota(*tx, alice.user_id, -500, -5));  // floored at zero
    ASSERT_TRUE(tx->Commit());
  }
  auto usage = tree_.GetUsage(alice.user_id);
  EXPECT_EQ(usage->bytes, 0);
  EXPECT_EQ(usage->files, 0);
  EXPECT_EQ(usage->limit_bytes, 100);

  // A default other than zero tells the two special limits apart: 0 is kept as the user's own
  // setting, while -1 removes that setting and the default of 1234 applies.
  tree_.default_quota_bytes = 1234;
  ASSERT_TRUE(tree_.SetQuota("admin-id", alice.user_id, 0, "", ""));
  EXPECT_EQ(tree_.GetUsage(alice.user_id)->limit_bytes, 0);  // explicit unlimited
  EXPECT_TRUE(tree_.CheckQuotaHeadroom(alice.user_id, int64_t{1} << 50));
  ASSERT_TRUE(tree_.SetQuota("admin-id", alice.user_id, -1, "", ""));
  EXPECT_EQ(tree_.GetUsage(alice.user_id)->limit_bytes, 1234);
}

TEST_F(Tree, CheckSpace) {
  auto alice = MakeUser("alice");
  auto unlimited = tree_.CheckSpace(alice.user_id, 10);
  ASSERT_TRUE(unlimited);
  // Without a quota the free amount is reported as -1, which must not be read as a number of
  // bytes.
  EXPECT_EQ(unlimited->quota_free, -1);
  EXPECT_GT(unlimited->storage_free, 0);
  EXPECT_TRUE(unlimited->fits);
  ASSERT_TRUE(tree_.SetQuota("a", alice.user_id, 50, "", ""));
  auto limited = tree_.CheckSpace(alice.user_id, 60);
  EXPECT_EQ(limited->quota_free, 50);
  // 60 bytes are needed and the quota leaves 50.
  EXPECT_FALSE(limited->fits);
  // With the volumes read-only no storage is free, whatever the quota still allows.
  ASSERT_TRUE(db_.pool->Exec("UPDATE volumes SET state = 'read_only'"));
  auto none = tree_.CheckSpace(alice.user_id, 0);
  EXPECT_EQ(none->storage_free, 0);
  // Needing zero bytes fits even where zero are free.
  EXPECT_TRUE(none->fits);
  // Compared as text, so the names and the order of the keys are both fixed.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(*none)),
            R"({"fits":true,"needed":0,"quota_free":50,"storage_free":0})");
}

}  // namespace
}  // namespace tallowmere::files
