/*
 * Runs sharing against a migrated database: who may grant which rights to whom, who may change or
 * revoke a share, and what the two listings return. The fixture makes an owner, a folder with one
 * file and two sharers with different rights, using the service for those grants, so row and audit
 * counts must allow for them. Refusals form a table whose entries build their request on the live
 * fixture. Other tests call the service and then check rows, audit entries and effective rights,
 * writing rows by hand where the service would not produce the state needed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "files/test_fixture.h"

namespace tallowmere::files {
namespace {

using namespace std::chrono_literals;

// Alice owns a folder; Carol may view and share it, Dave may edit and share.
class Shares : public testing::TreeTest {
 protected:
  // Bob is given nothing here, so a test decides what he holds. The emails are set afterwards
  // because MakeUser does not fill them in.
  Shares() {
    alice_ = MakeUser("alice");
    bob_ = MakeUser("bob");
    carol_ = MakeUser("carol");
    dave_ = MakeUser("dave");
    root_ = Root(alice_).id;
    folder_ = MustFolder(root_, "Team", alice_);
    file_ = MustUpload(folder_.id, "plan.txt", "p", alice_);
    // Carol lacks preview, which the MoreThanHeld case depends on.
    Grant(alice_, carol_, authz::kView | authz::kShare);
    Grant(alice_, dave_, authz::kEdit | authz::kShare);
    (void)db_.pool->Exec("UPDATE users SET email = 'bob@example.org' WHERE id = ?", bob_.user_id);
    (void)db_.pool->Exec("UPDATE users SET email = 'alice@example.org' WHERE id = ?", alice_.user_id);
  }

  // Subject to the same checks as any grant: the granter must hold the rights passed on. A refusal
  // is reported through Fatal, so use it only where the grant is expected to work.
  files::Share Grant(const authz::Subject& by, const authz::Subject& to, authz::Capability caps) {
    auto share = tree_.Share("", "", Request(by, UserName(to), caps));
    if (!share) Fatal(share.error().Message());
    return *share;
  }

  // Aims at the folder. For another node a test overwrites node_id; for a group it passes an empty
  // username and sets group_id.
  ShareRequest Request(const authz::Subject& by, const std::string& username, authz::Capability caps) {
    return {.subject = by, .node_id = folder_.id, .username = username, .capabilities = caps};
  }

  // A Subject from MakeUser carries only the id, while a share request names its grantee by login.
  std::string UserName(const authz::Subject& s) {
    return db_.pool->QueryRow("SELECT username FROM users WHERE id = ?", s.user_id)->Text(0);
  }

  // The membership row does not change the member's Subject. SharedWithMe reads the groups from
  // the Subject, so a test that needs them there must set them itself.
  std::string MakeGroup(const std::string& name, const authz::Subject& member) {
    const std::string id = ids::New();
    (void)db_.pool->Exec("INSERT INTO groups (id, name, created_at, updated_at) VALUES (?, ?, ?, ?)", id, name,
                         db::Now(), db::Now());
    (void)db_.pool->Exec("INSERT INTO group_members (group_id, user_id) VALUES (?, ?)", id, member.user_id);
    return id;
  }

  // Counts the whole table, the fixture's own grants included, so compare it before and after
  // rather than with a fixed number.
  int64_t Rows() { return Count("SELECT COUNT(*) FROM acl_entries"); }

  authz::Subject alice_, bob_, carol_, dave_;
  std::string root_;
  Node folder_, file_;
};

// Declared early because the cases take a reference to the fixture, while the fixture's base class
// needs the case type.
class ShareRefusals;

struct RefusalCase {
  std::string name;
  // A function rather than a finished request, since the user and node ids do not exist until the
  // fixture of the running test is built. It may also change state first, such as trashing the
  // folder.
  std::function<ShareRequest(ShareRefusals&)> request;
  const ErrorKind* kind;
  std::string message;  // empty: the kind's own text
};

// Opens up what the case lambdas need: they are not members, and the fixture keeps its fields
// protected.
class ShareRefusals : public Shares, public ::testing::WithParamInterface<RefusalCase> {
 public:
  using Shares::Request;
  authz::Subject alice() const { return alice_; }
  authz::Subject carol() const { return carol_; }
  authz::Subject dave() const { return dave_; }
  authz::Subject bob() const { return bob_; }
  std::string file() const { return file_.id; }
  void Disable(const authz::Subject& s) { (void)db_.pool->Exec("UPDATE users SET status = 'disabled' WHERE id = ?", s.user_id); }
  // A failed ASSERT leaves only this helper; the test body goes on and would then fail on the
  // error kind as well.
  void TrashFolder() { ASSERT_TRUE(tree_.Trash(folder_.id, alice_, "", "")); }
};

TEST_P(ShareRefusals, RefusedWithTheErrorAndNothingWritten) {
  const RefusalCase& c = GetParam();
  ShareRequest request = c.request(*this);
  // Counted after the request is built, so that whatever the case did to set itself up is not
  // taken for a write by the refused grant.
  const int64_t rows = Rows();
  const int64_t audits = Count("SELECT COUNT(*) FROM audit_events WHERE action = 'share.grant'");
  auto share = tree_.Share("", "", request);
  ASSERT_FALSE(share);
  EXPECT_TRUE(share.error().Is(*c.kind)) << share.error().Message();
  if (!c.message.empty()) {
    EXPECT_EQ(share.error().Message(), c.message);
  }
  EXPECT_EQ(Rows(), rows);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'share.grant'"), audits);
}

// The kind's text followed by the detail from RequireGrantable; a change to the list of rights
// there must be repeated here.
const std::string kChooseFrom =
    "files: cannot grant more than you hold: choose from view, preview, play, download, upload, edit, delete, share";

INSTANTIATE_TEST_SUITE_P(
    Cases, ShareRefusals,
    ::testing::Values(
        RefusalCase{"Empty", [](ShareRefusals& r) { return r.Request(r.alice(), "bob", {}); },
                    &ErrShareTooWide, kChooseFrom},
        RefusalCase{"Manage",
                    [](ShareRefusals& r) {
                      // Alice holds manage as the owner and is still refused, so this case shows
                      // that the rule does not depend on what the granter holds.
                      return r.Request(r.alice(), "bob", authz::kView | authz::kManage);
                    },
                    &ErrShareTooWide, kChooseFrom},
        RefusalCase{"MoreThanHeld",
                    [](ShareRefusals& r) {
                      // Carol holds view and share but not preview. The refusal comes from the
                      // comparison with her own rights, so the message has no list of choices.
                      return r.Request(r.carol(), "bob", authz::kPreview);
                    },
                    &ErrShareTooWide, "files: cannot grant more than you hold"},
        RefusalCase{"WithoutShareRight",
                    [](ShareRefusals& r) {
                      // Bob holds nothing on the folder, so the share right is found missing
                      // before the grantee is looked up.
                      return r.Request(r.bob(), "carol", authz::kView);
                    },
                    &ErrDenied, ""},
        RefusalCase{"UnknownNode",
                    [](ShareRefusals& r) {
                      auto request = r.Request(r.alice(), "bob", authz::kView);
                      // The rights check comes before the node is loaded, so an unknown id is
                      // answered as denied, not as missing.
                      request.node_id = "no-such-node";
                      return request;
                    },
                    &ErrDenied, ""},
        RefusalCase{"NodeInTrash",
                    [](ShareRefusals& r) {
                      // The request is made as the owner, who still holds rights on a trashed
                      // folder and so gets as far as the trash check.
                      r.TrashFolder();
                      return r.Request(r.alice(), "bob", authz::kView);
                    },
                    &ErrInTrash, ""},
        RefusalCase{"UnknownUser",
                    [](ShareRefusals& r) {
                      return r.Request(r.alice(), "nobody", authz::kView);
                    },
                    &ErrNoSuchUser, ""},
        RefusalCase{"DisabledUser",
                    [](ShareRefusals& r) {
                      r.Disable(r.bob());
                      return r.Request(r.alice(), "bob", authz::kView);
                    },
                    &ErrNoSuchUser, ""},
        RefusalCase{"UnknownGroup",
                    [](ShareRefusals& r) {
                      auto request = r.Request(r.alice(), "", authz::kView);
                      // With group_id set, the empty username is not looked at.
                      request.group_id = "no-such-group";
                      return request;
                    },
                    &ErrNoSuchUser, ""},
        RefusalCase{"SelfByName",
                    [](ShareRefusals& r) {
                      // View is within Carol's rights, so only the self check can refuse. The
                      // spaces and capitals show that the login is still matched to her.
                      return r.Request(r.carol(), " CAROL ", authz::kView);
                    },
                    &ErrShareSelf, ""},
        RefusalCase{"OwnerByEmail",
                    [](ShareRefusals& r) {
                      // Dave is neither the owner nor the grantee, so this reaches the owner half
                      // of the self check, through the email and in different case.
                      return r.Request(r.dave(), "Alice@Example.org", authz::kView);
                    },
                    &ErrShareSelf, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(Shares, GrantsWithinHeldRightsAndRegrantReplaces) {
  // Edit implies download, so an editor may grant it.
  auto first = tree_.Share("203.0.113.5", "agent", Request(dave_, "bob@example.org", authz::kDownload));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->node_id, folder_.id);
  EXPECT_EQ(first->node_name, "Team");
  EXPECT_EQ(first->node_kind, "folder");
  EXPECT_EQ(first->subject_type, "user");
  EXPECT_EQ(first->subject_id, bob_.user_id);
  EXPECT_EQ(first->subject_name, "bob");
  // A share reports the rights as granted, without the ones they imply; effective rights are a
  // separate matter, as the SharedWithMe test shows.
  EXPECT_EQ(first->capabilities, "download");
  EXPECT_EQ(first->granted_by, dave_.user_id);
  EXPECT_EQ(first->granted_by_name, "dave");
  // The share is on the folder, and the right reaches the file inside it.
  EXPECT_TRUE(tree_.CheckCap(authz::kDownload, file_.id, bob_));

  // Without the step, the second grant would carry the same time and the created_at check below
  // would prove nothing.
  clock_.Advance(1min);
  auto second = tree_.Share("", "", Request(dave_, "bob", authz::kView));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->capabilities, "view");
  EXPECT_EQ(second->granted_by, dave_.user_id);
  EXPECT_EQ(second->created_at, db::FormatTime(clock_.Now()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM acl_entries WHERE subject_id = '" + bob_.user_id + "'"), 1);
  // The regrant to view took download away again: the sets are replaced, not merged.
  EXPECT_FALSE(tree_.CheckCap(authz::kDownload, file_.id, bob_));

  // Filtering by actor leaves out the fixture's own grants, which Alice made.
  auto audit = db_.pool->QueryRow(
      "SELECT actor_user_id, object_id, ip, details FROM audit_events WHERE action = 'share.grant' "
      "AND actor_user_id = ?",
      dave_.user_id);
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->Text(1), folder_.id);
  EXPECT_EQ(audit->Text(2), "203.0.113.5");
  // The keys are expected in alphabetical order, not in the order in which Share passes them to
  // Audit.
  EXPECT_EQ(audit->Text(3), R"({"capabilities":"download","subject_id":")" + bob_.user_id + R"(","subject_type":"user"})");
}

// Carol and Dave may share the folder but not manage it; Alice owns it.
// A grantee's upload is checked and answered from the rows its write turn
// reads once: the answer is what a later read gives, and the trash above
// the folder stops it as it stops a share.
TEST_F(Shares, AnUploadIntoASharedFolderFollowsTheRightAndTheTrash) {
  Grant(alice_, bob_, authz::kView | authz::kUpload);
  Node inner = MustFolder(folder_.id, "Inner", alice_);
  Node uploaded = MustUpload(inner.id, "b.txt", "bob's", bob_);
  auto again = tree_.Get(uploaded.id, bob_);
  ASSERT_TRUE(again);
  // A file uploaded into a shared folder belongs to the folder's owner, not to the uploader.
  EXPECT_EQ(uploaded.owner_id, alice_.user_id);
  EXPECT_EQ(uploaded.capabilities, again->capabilities);
  EXPECT_EQ(uploaded.sha256, again->sha256);
  EXPECT_EQ(uploaded.updated, again->updated);

  // Carol may view and share, but holds no upload right.
  EXPECT_TRUE(Upload(inner.id, "c.txt", "carol's", carol_).error().Is(ErrDenied));
  ASSERT_TRUE(tree_.Trash(folder_.id, alice_, "", ""));
  // In the trash Bob's share gives him nothing, so he is denied on rights. Alice still has hers as
  // the owner and is stopped by the trash check instead, hence the different error in the last
  // line.
  EXPECT_TRUE(Upload(inner.id, "late.txt", "x", bob_).error().Is(ErrDenied));
  EXPECT_TRUE(Upload(folder_.id, "late.txt", "x", bob_).error().Is(ErrDenied));
  EXPECT_TRUE(Upload(folder_.id, "late.txt", "x", alice_).error().Is(ErrInTrash));
}

TEST_F(Shares, OnlyTheGranterOrAManagerChangesAShare) {
  const files::Share by_alice = Grant(alice_, bob_, authz::kPreview);
  clock_.Advance(1min);
  // Both hold share and view, so the request is within their rights; it fails because the row is
  // Alice's and neither holds manage.
  for (const authz::Subject& other : {carol_, dave_}) {
    SCOPED_TRACE(UserName(other));
    auto taken = tree_.Share("", "", Request(other, "bob", authz::kView));
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().Is(ErrShareTooWide)) << taken.error().Message();
    EXPECT_TRUE(tree_.Unshare(by_alice.id, "", "", other).error().Is(ErrDenied));
  }
  // The refused attempts must leave the row as it was, time included; the clock was moved so that
  // a rewrite would show in created_at.
  const std::vector<files::Share> alices = tree_.SharedByMe(alice_.user_id).value();
  auto kept = std::ranges::find(alices, by_alice.id, &files::Share::id);
  ASSERT_NE(kept, alices.end());
  EXPECT_EQ(kept->capabilities, by_alice.capabilities);
  EXPECT_EQ(kept->created_at, by_alice.created_at);
  EXPECT_TRUE(tree_.CheckCap(authz::kPreview, file_.id, bob_));
  EXPECT_TRUE(tree_.SharedByMe(carol_.user_id)->empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'share.grant' AND actor_user_id IN ('" +
                  carol_.user_id + "', '" + dave_.user_id + "')"),
            0);

  // A manager may change another's share, which stays the granter's.
  const authz::Subject erin = MakeUser("erin");
  const files::Share by_dave = Grant(dave_, erin, authz::kView);
  auto changed = tree_.Share("", "", Request(alice_, "erin", authz::kDownload));
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(changed->id, by_dave.id);
  EXPECT_EQ(changed->capabilities, "download");
  // Alice changed the rights, but the share remains Dave's: he can still revoke it, and it stays
  // in his list.
  EXPECT_EQ(changed->granted_by, dave_.user_id);
}

// Alice is in the group she shares with. The self check applies to single users only, so this is
// allowed.
TEST_F(Shares, GroupsMayIncludeTheGranter) {
  const std::string group = MakeGroup("Family", alice_);
  auto request = Request(alice_, "", authz::kView);
  request.group_id = group;
  auto share = tree_.Share("", "", request);
  ASSERT_TRUE(share) << share.error().Message();
  EXPECT_EQ(share->subject_type, "group");
  EXPECT_EQ(share->subject_name, "Family");
}

// Each call takes the write lock before it looks for a row, so one inserts and the other seven
// find that row and update it. With the lookup outside the lock, several could see no row and
// insert.
TEST_F(Shares, RacingGrantsLeaveOneRow) {
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Failures are only counted here and checked after the join, on the test's own thread.
      if (!tree_.Share("", "", Request(alice_, "bob", authz::kView))) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM acl_entries WHERE subject_id = '" + bob_.user_id + "'"), 1);
}

// A second row for the same grantee (as a race on an older build left
// them) goes with the revoke of either.
TEST_F(Shares, RevokeRemovesEveryRowOfTheGrantee) {
  files::Share share = Grant(alice_, bob_, authz::kView);
  // Written with SQL because a second call to Share would update the first row instead of adding
  // one.
  ASSERT_TRUE(db_.pool->Exec(
      "INSERT INTO acl_entries (id, object_type, object_id, subject_type, subject_id, capabilities, effect, "
      "granted_by, created_at) VALUES (?, 'node', ?, 'user', ?, ?, 'allow', ?, ?)",
      ids::New(), folder_.id, bob_.user_id, authz::kDownload.bits, alice_.user_id, db::Now()));
  // Only the first row's id is given. The delete goes by node and grantee, so the second row is
  // removed too.
  ASSERT_TRUE(tree_.Unshare(share.id, "", "", alice_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM acl_entries WHERE subject_id = '" + bob_.user_id + "'"), 0);
  EXPECT_FALSE(tree_.CheckCap(authz::kView, file_.id, bob_));
}

TEST_F(Shares, WhoMayRevoke) {
  files::Share by_carol = Grant(carol_, bob_, authz::kView);
  // Dave holds edit and share, but he is not the granter and has no manage.
  EXPECT_TRUE(tree_.Unshare(by_carol.id, "", "", dave_).error().Is(ErrDenied)) << "no manage";
  // The granter keeps the right to revoke after losing the node.
  ASSERT_TRUE(db_.pool->Exec("DELETE FROM acl_entries WHERE subject_id = ?", carol_.user_id));
  ASSERT_TRUE(tree_.Unshare(by_carol.id, "192.0.2.1", "ua", carol_));
  // The row is gone after the first revoke, so a repeat reports the share as not found.
  EXPECT_TRUE(tree_.Unshare(by_carol.id, "", "", carol_).error().Is(ErrShareNotFound));
  // The address was used by the successful revoke alone, so the count of one is that call's audit
  // entry.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'share.revoke' AND ip = '192.0.2.1'"), 1);

  files::Share by_dave = Grant(dave_, bob_, authz::kView);
  EXPECT_TRUE(tree_.Unshare(by_dave.id, "", "", alice_)) << "the owner holds manage";

  // Link entries sit in the same table but are filtered out by the share query. Even the owner
  // gets not found, and the row has to survive the attempt.
  const std::string link = ids::New();
  ASSERT_TRUE(db_.pool->Exec(
      "INSERT INTO acl_entries (id, object_type, object_id, subject_type, subject_id, capabilities, effect, "
      "created_at) VALUES (?, 'node', ?, 'link', 'l1', 1, 'allow', ?)",
      link, folder_.id, db::Now()));
  EXPECT_TRUE(tree_.Unshare(link, "", "", alice_).error().Is(ErrShareNotFound));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM acl_entries WHERE id = '" + link + "'"), 1);
}

TEST_F(Shares, SharedByMeNewestFirst) {
  EXPECT_TRUE(tree_.SharedByMe(bob_.user_id)->empty());
  Grant(dave_, bob_, authz::kView);
  // The listing sorts by created_at alone, so two shares made at the same moment would have no
  // fixed order.
  clock_.Advance(1s);
  auto request = Request(dave_, "bob", authz::kView);
  request.node_id = file_.id;
  ASSERT_TRUE(tree_.Share("", "", request));
  // Trashing the file after sharing it shows that the granter's list does not drop trashed nodes.
  ASSERT_TRUE(tree_.Trash(file_.id, alice_, "", ""));
  auto mine = tree_.SharedByMe(dave_.user_id);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 2u) << "trashed nodes included";
  EXPECT_EQ((*mine)[0].node_id, file_.id);
  EXPECT_EQ((*mine)[1].node_id, folder_.id);
}

TEST_F(Shares, SharedWithMeListsTheTopOfEachBranch) {
  Grant(alice_, bob_, authz::kView);
  auto inner = Request(alice_, "bob", authz::kView);
  // The file lies inside the folder Bob already has, so this second share must not add an entry of
  // its own.
  inner.node_id = file_.id;
  ASSERT_TRUE(tree_.Share("", "", inner));
  Node loose = MustUpload(root_, "loose.txt", "l", alice_);
  Node gone = MustUpload(root_, "gone.txt", "g", alice_);
  auto to_group = Request(alice_, "", authz::kView | authz::kDownload);
  to_group.node_id = loose.id;
  to_group.group_id = MakeGroup("Family", bob_);
  ASSERT_TRUE(tree_.Share("", "", to_group));
  auto trashed = Request(alice_, "bob", authz::kView);
  // Shared first and trashed afterwards, so there is a matching row that the listing has to skip
  // because of the trash.
  trashed.node_id = gone.id;
  ASSERT_TRUE(tree_.Share("", "", trashed));
  ASSERT_TRUE(tree_.Trash(gone.id, alice_, "", ""));
  // Bob's own node shared back to him by a group entry never shows.
  Node own = MustFolder(Root(bob_).id, "Own", bob_);
  ASSERT_TRUE(db_.pool->Exec(
      "INSERT INTO acl_entries (id, object_type, object_id, subject_type, subject_id, capabilities, effect, "
      "created_at) VALUES (?, 'node', ?, 'group', ?, 1, 'allow', ?)",
      ids::New(), own.id, to_group.group_id, db::Now()));

  authz::Subject bob = bob_;
  // Membership reaches the service through the Subject, so the copy gets the group while bob_
  // stays without it for the last check.
  bob.groups = {to_group.group_id};
  auto nodes = tree_.SharedWithMe(bob);
  ASSERT_TRUE(nodes) << nodes.error().Message();
  std::map<std::string, std::string> seen;
  for (const auto& n : *nodes) seen[n.name] = n.capabilities;
  // The node shared with view and download shows four rights, because the listing gives effective
  // rights, implied ones included. The inner file, the trashed file and Bob's own folder are
  // absent.
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"Team", "view"}, {"loose.txt", "view,preview,play,download"}}));
  EXPECT_TRUE(tree_.SharedWithMe(bob_)->size() == 1) << "without the group only the folder";
}

// What the owner moved to the trash is no longer shared: by id, through
// its versions or its content, whether trashed itself or below a folder.
TEST_F(Shares, TheTrashIsTheOwnersAndTheAdministratorsFallbackOnly) {
  Grant(alice_, bob_, authz::kView | authz::kDownload);
  Node loose = MustUpload(root_, "loose.txt", "v1", alice_);
  auto direct = Request(alice_, "bob", authz::kView | authz::kDownload);
  direct.node_id = loose.id;
  ASSERT_TRUE(tree_.Share("", "", direct));
  // The last argument allows replacing the existing file, which leaves a version to list and open.
  ASSERT_TRUE(Upload(folder_.id, "plan.txt", "p2", alice_, true));
  const std::string version = tree_.ListVersions(file_.id, alice_)->at(0).id;
  // Bob can read both before anything is trashed, so the refusals further down are due to the
  // trash and not to missing rights.
  ASSERT_TRUE(tree_.Get(file_.id, bob_));
  ASSERT_TRUE(tree_.OpenVersion(file_.id, version, bob_));

  ASSERT_TRUE(tree_.Trash(folder_.id, alice_, "", ""));
  ASSERT_TRUE(tree_.Trash(loose.id, alice_, "", ""));
  // Covers both ways into the trash: the folder and the loose file were trashed themselves, while
  // the inner file only lies below the folder.
  for (const Node& node : {folder_, file_, loose}) {
    SCOPED_TRACE(node.name);
    EXPECT_TRUE(testing::FailsWith(tree_.Get(node.id, bob_), ErrDenied));
    EXPECT_TRUE(testing::FailsWith(tree_.CheckCap(authz::kDownload, node.id, bob_), ErrDenied));
    EXPECT_TRUE(testing::FailsWith(tree_.ListVersions(node.id, bob_), ErrDenied));
    EXPECT_TRUE(tree_.Get(node.id, alice_)) << "the owner still sees it";
  }
  EXPECT_TRUE(testing::FailsWith(tree_.OpenVersion(file_.id, version, bob_), ErrDenied));
  EXPECT_TRUE(testing::FailsWith(tree_.ListChildren(folder_.id, bob_, {}), ErrDenied));
  EXPECT_TRUE(tree_.SharedWithMe(bob_)->empty());
  EXPECT_TRUE(tree_.OpenVersion(file_.id, version, alice_));

  authz::Subject admin = MakeUser("admin");
  admin.is_admin = true;
  // With this callback set, an administrator who holds no share on the file can still read it in
  // the trash.
  tree_.SetAdminAccess([](std::string_view, std::string_view) { return std::optional<std::string>(""); });
  EXPECT_TRUE(tree_.Get(file_.id, admin));
  EXPECT_TRUE(tree_.CheckCap(authz::kDownload, file_.id, admin));

  // Trashing leaves the share's row in place, so restoring the folder gives Bob his access back
  // without a new grant.
  ASSERT_TRUE(tree_.Restore(folder_.id, alice_, "", ""));
  EXPECT_TRUE(tree_.Get(file_.id, bob_));
}

// A corrupt loop of parents must not hang the trash check that every read
// of a shared or owned node makes.
TEST_F(Shares, ALoopOfParentsEndsTheTrashCheck) {
  Node inner = MustFolder(folder_.id, "Inner", alice_);
  Node deep = MustUpload(inner.id, "deep.txt", "d", alice_);
  // The folder now has its own child as parent: folder, Inner, folder again. A climb from deep.txt
  // never meets a root, so it ends only if the walk itself is bounded.
  ASSERT_TRUE(db_.pool->Exec("UPDATE nodes SET parent_id = ? WHERE id = ?", inner.id, folder_.id));
  EXPECT_TRUE(tree_.Get(deep.id, alice_)) << "nothing on the loop is trashed";
}

}  // namespace
}  // namespace tallowmere::files
