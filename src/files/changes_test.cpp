/*
 * Tests changes to existing nodes against a real tree and database, with Alice as the owner and
 * Bob as the other user. The cases call a service method, then check the returned error or node
 * and often the tables behind it: reference counts, quota use, versions, audit events and the
 * delete log. Some state is inserted by SQL directly, such as rights, deep chains and a full
 * trash. Many steps build on the ones before them within a test, so their order matters.
 */
#include <gtest/gtest.h>

#include "files/test_fixture.h"

namespace tallowmere::files {
namespace {

class Changes : public testing::TreeTest {
 protected:
  void SetUp() override {
    alice_ = MakeUser("alice");
    bob_ = MakeUser("bob");
    root_ = Root(alice_).id;
  }

  // Reads the row without a rights check, so it also shows nodes in the trash.
  Node Read(const std::string& id) {
    auto node = tree_.GetNode(*db_.pool, id);
    if (!node) Fatal(node.error().Message());
    return *node;
  }

  std::vector<std::string> ChildNames(const std::string& folder, const authz::Subject& s) {
    std::vector<std::string> names;
    // Default options and no cursor: only the first page, which is enough for the few children
    // used here.
    auto page = tree_.ListChildren(folder, s, {});
    if (!page) Fatal(page.error().Message());
    for (const auto& n : page->items) names.push_back(n.name);
    return names;
  }

  // Builds a line of nested folders in one transaction and returns their ids from the top down, so
  // front() is the highest and back() the deepest.
  std::vector<std::string> Chain(const std::string& parent, int depth) {
    std::vector<std::string> out;
    std::string current = parent;
    auto tx = db_.pool->BeginWrite();
    for (int i = 0; i < depth; ++i) {
      std::string id = ids::New();
      if (!tx->Exec("INSERT INTO nodes (id, owner_id, parent_id, kind, name, created_at, updated_at) "
                    "VALUES (?, ?, ?, 'folder', ?, ?, ?)",
                    id, alice_.user_id, current, "d" + std::to_string(i), db::Now(), db::Now())) {
        Fatal("insert");
      }
      out.push_back(id);
      current = id;
    }
    if (!tx->Commit()) Fatal("commit");
    return out;
  }

  authz::Subject alice_, bob_;
  std::string root_;
};

TEST_F(Changes, RenameChecksNamesAndReportsExtensionChanges) {
  testing::RecordingGuard guard;
  tree_.SetGuard(&guard);
  Node file = MustUpload(root_, "report.txt", "r", alice_);
  Node other = MustUpload(root_, "other.txt", "o", alice_);
  ASSERT_TRUE(tree_.Rename(file.id, "report.TXT", alice_, "", ""));
  ASSERT_TRUE(tree_.Rename(file.id, "report", alice_, "", ""));
  auto locked = tree_.Rename(file.id, "report.locked", alice_, "", "");
  ASSERT_TRUE(locked);
  // The upload is version 1 and each of the three renames adds one, also the one that changes only
  // the case.
  EXPECT_EQ(locked->version, 4);
  // Neither txt to TXT nor dropping the extension is reported. The list is compared here, before
  // the renames further down can add to it.
  EXPECT_EQ(guard.seen, (std::vector<std::string>{"rename report>report.locked"}));
  // Names of siblings are compared without regard to case, so this meets other.txt.
  EXPECT_TRUE(tree_.Rename(file.id, "OTHER.txt", alice_, "", "").error().Is(ErrNameExists));
  ASSERT_TRUE(tree_.Trash(other.id, alice_, "", ""));
  EXPECT_TRUE(tree_.Rename(file.id, "other.txt", alice_, "", ""));  // a trashed sibling frees its name
  EXPECT_TRUE(tree_.Rename(root_, "Mine", alice_, "", "").error().Is(ErrRootImmutable));
  EXPECT_TRUE(tree_.Rename(other.id, "x.txt", alice_, "", "").error().Is(ErrInTrash));
  // Alice has the right to rename, so what is refused is the character in the name.
  EXPECT_TRUE(tree_.Rename(file.id, "bad?", alice_, "", "").error().Is(ErrInvalidName));
  // Bob has no entry at all on this node, and the name is valid, so the rights decide.
  EXPECT_TRUE(tree_.Rename(file.id, "stolen", bob_, "", "").error().Is(ErrDenied));
}

TEST_F(Changes, MoveStaysInTheOwnersTreeAndOutOfItself) {
  Node a = MustFolder(root_, "A", alice_);
  Node b = MustFolder(a.id, "B", alice_);
  Node file = MustUpload(root_, "f.txt", "f", alice_);
  MustUpload(b.id, "f.txt", "other", alice_);
  // The folder itself and a folder below it are both refused as targets.
  EXPECT_TRUE(tree_.Move(a.id, a.id, alice_, "", "").error().Is(ErrCycle));
  EXPECT_TRUE(tree_.Move(a.id, b.id, alice_, "", "").error().Is(ErrCycle));
  // B already holds an f.txt, and a move does not look for a free name as a copy does.
  EXPECT_TRUE(tree_.Move(file.id, b.id, alice_, "", "").error().Is(ErrNameExists));
  Node bobs = Root(bob_);
  // Gives Alice rights on Bob's root, so the move gets past the upload check and it is the
  // difference in owners that stops it.
  ASSERT_TRUE(db_.pool->Exec(
      "INSERT INTO acl_entries (id, object_type, object_id, subject_type, subject_id, capabilities, created_at) "
      "VALUES ('e1', 'node', ?, 'user', ?, 511, ?)",
      bobs.id, alice_.user_id, db::Now()));
  EXPECT_TRUE(tree_.Move(file.id, bobs.id, alice_, "", "").error().Is(ErrCrossOwner));
  auto moved = tree_.Move(file.id, a.id, alice_, "", "");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->parent_id, a.id);
  // The upload made version 1 and the refused moves did not count, so this first real move gives
  // 2.
  EXPECT_EQ(moved->version, 2);
  EXPECT_EQ(tree_.Move(file.id, a.id, alice_, "", "")->version, 3);  // same folder: still a change
}

// A folder can never go into its own subtree, however deep.
TEST_F(Changes, DeepCyclesAreRefused) {
  auto chain = Chain(root_, 300);
  EXPECT_TRUE(tree_.Move(chain.front(), chain.back(), alice_, "", "").error().Is(ErrCycle));
  EXPECT_TRUE(tree_.Copy(chain.front(), chain.back(), alice_, "", "").error().Is(ErrCycle));
  // The 300 folders and the root: the refused copy left no rows behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes"), 301);
}

TEST_F(Changes, CopyMakesNewNodesOverTheSameBlobs) {
  Node holiday = MustFolder(root_, "Holiday", alice_);
  MustUpload(holiday.id, "beach.jpg", "sand", alice_);
  Node skipped = MustFolder(holiday.id, "Skipped", alice_);
  MustUpload(skipped.id, "hidden.txt", "h", alice_);
  // Marks the folder only. The hidden.txt inside stays unmarked, yet must not turn up in the copy.
  ASSERT_TRUE(tree_.Trash(skipped.id, alice_, "", ""));
  auto copy = tree_.Copy(holiday.id, root_, alice_, "", "");
  ASSERT_TRUE(copy) << copy.error().Message();
  // The copy lands beside its source, where the name Holiday is taken.
  EXPECT_EQ(copy->name, "Holiday (2)");
  EXPECT_EQ(ChildNames(copy->id, alice_), (std::vector<std::string>{"beach.jpg"}));
  auto refs = db_.pool->QueryRow("SELECT refcount FROM blobs WHERE sha256 = ?", ids::Hash("sand"));
  // Two nodes now share one blob, the original and its copy.
  EXPECT_EQ(refs->Int(0), 2);
  // The two uploads and the copy; hidden.txt counts although its folder is in the trash.
  EXPECT_EQ(tree_.GetUsage(alice_.user_id)->files, 3);

  // Into another user's folder: that user owns and pays for the copy.
  Node bobs = Root(bob_);
  // Copy checks for upload on the target, so this entry has to cover it.
  ASSERT_TRUE(db_.pool->Exec(
      "INSERT INTO acl_entries (id, object_type, object_id, subject_type, subject_id, capabilities, created_at) "
      "VALUES ('e1', 'node', ?, 'user', ?, 16, ?)",
      bobs.id, alice_.user_id, db::Now()));
  auto given = tree_.Copy(holiday.id, bobs.id, alice_, "", "");
  ASSERT_TRUE(given) << given.error().Message();
  // Bob's root, the copied folder and beach.jpg in it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE owner_id = '" + bob_.user_id + "'"), 3);
  EXPECT_EQ(tree_.GetUsage(bob_.user_id)->bytes, 4);
  // Bob already uses 4 bytes, and another 4 would make 8, one more than the 7 allowed.
  ASSERT_TRUE(tree_.SetQuota("a", bob_.user_id, 7, "", ""));
  const int64_t before = Count("SELECT COUNT(*) FROM nodes");
  EXPECT_TRUE(tree_.Copy(holiday.id, bobs.id, alice_, "", "").error().Is(ErrQuotaExceeded));
  // The new folder row was written before the charge for the file failed, so an equal count shows
  // that it was rolled back.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes"), before);
  // The two copies that went through; the refused one returned before its event was written.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'node.copy'"), 2);
}

// Copying is no way around the quarantine.
TEST_F(Changes, CopyOfAQuarantinedFileStaysQuarantined) {
  Node file = MustUpload(root_, "bad.exe", "virus", alice_);
  MarkInfected(file);
  Node clean = MustUpload(root_, "ok.txt", "fine", alice_);
  // The copy itself is allowed, but its content stays as closed as that of the source.
  auto copy = tree_.Copy(file.id, root_, alice_, "", "");
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_TRUE(tree_.OpenContent(copy->id).error().Is(ErrQuarantined));
  auto row = db_.pool->QueryRow("SELECT scan_status, scan_detail FROM nodes WHERE id = ?", copy->id);
  // Status and detail come from the source row and not from a new scan.
  EXPECT_EQ(row->Text(0), "infected");
  EXPECT_EQ(row->Text(1), "Eicar");
  // The other branch: content that is not in quarantine can be opened from its copy.
  auto clean_copy = tree_.Copy(clean.id, root_, alice_, "", "");
  ASSERT_TRUE(clean_copy);
  EXPECT_EQ(Content(clean_copy->id), "fine");
}

TEST_F(Changes, TrashMarksOnlyTheNodeAskedFor) {
  Node folder = MustFolder(root_, "Folder", alice_);
  Node inner = MustUpload(folder.id, "inner.txt", "i", alice_);
  EXPECT_TRUE(tree_.Trash(root_, alice_, "", "").error().Is(ErrRootImmutable));
  ASSERT_TRUE(tree_.Trash(folder.id, alice_, "", ""));
  EXPECT_TRUE(tree_.Trash(folder.id, alice_, "", "").error().Is(ErrInTrash));
  // Nothing below the folder is marked; the inner file is out of sight only because its folder is.
  EXPECT_FALSE(Read(inner.id).trashed);
  Node trashed = Read(folder.id);
  EXPECT_TRUE(trashed.trashed);
  EXPECT_EQ(trashed.trashed_from, root_);
  // Unlike a rename or move, trashing leaves the version alone.
  EXPECT_EQ(trashed.version, 1);
  auto trash = tree_.ListTrash(alice_.user_id);
  // One entry, the folder: its content is not listed on its own.
  ASSERT_EQ(trash->size(), 1u);
  EXPECT_EQ((*trash)[0].id, folder.id);
  EXPECT_EQ((*trash)[0].capabilities, authz::kAll.String());
  EXPECT_TRUE(ChildNames(root_, alice_).empty());
  // The trashed folder can still be listed by its id, so its content can be looked at before it is
  // restored or deleted.
  EXPECT_EQ(ChildNames(folder.id, alice_), (std::vector<std::string>{"inner.txt"}));
  EXPECT_EQ(tree_.GetUsage(alice_.user_id)->files, 1);  // trashed files still count
}

TEST_F(Changes, RestoreFindsAPlaceAndAFreeName) {
  Node folder = MustFolder(root_, "Folder", alice_);
  Node notes = MustUpload(folder.id, "notes.txt", "n", alice_);
  ASSERT_TRUE(tree_.Trash(notes.id, alice_, "", ""));
  // Takes the name while the old file is in the trash, which forces the restore to find another.
  MustUpload(folder.id, "notes.txt", "newer", alice_);
  auto back = tree_.Restore(notes.id, alice_, "", "");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->name, "notes (2).txt");
  EXPECT_EQ(back->parent_id, folder.id);
  EXPECT_FALSE(back->trashed);
  EXPECT_TRUE(tree_.Restore(notes.id, alice_, "", "").error().Is(ErrNotInTrash));

  ASSERT_TRUE(tree_.Trash(notes.id, alice_, "", ""));
  // The file went to the trash first, from this folder. With the folder marked as well, Restore
  // cannot use it and falls back to the root.
  ASSERT_TRUE(tree_.Trash(folder.id, alice_, "", ""));
  auto to_root = tree_.Restore(notes.id, alice_, "", "");
  ASSERT_TRUE(to_root);
  EXPECT_EQ(to_root->parent_id, root_);
}

TEST_F(Changes, DeletePermanentlyRemovesTheSubtree) {
  Node folder = MustFolder(root_, "Folder", alice_);
  Node sub = MustFolder(folder.id, "Sub", alice_);
  Node kept = MustUpload(root_, "kept.txt", "shared bytes", alice_);
  // The same bytes as kept.txt, so one blob with two references. Deleting this file must take away
  // one of them and leave the blob.
  MustUpload(sub.id, "dup.txt", "shared bytes", alice_);
  Node only = MustUpload(sub.id, "only.txt", "only here", alice_);
  ASSERT_TRUE(Upload(sub.id, "only.txt", "only here, v2", alice_, true));  // leaves a version
  ASSERT_TRUE(db_.pool->Exec(
      "INSERT INTO acl_entries (id, object_type, object_id, subject_type, subject_id, capabilities, created_at) "
      "VALUES ('e1', 'node', ?, 'user', ?, 1, ?)",
      only.id, bob_.user_id, db::Now()));
  // Permanent deletion is possible only out of the trash, even for the owner.
  EXPECT_TRUE(tree_.DeletePermanently(folder.id, alice_, "", "").error().Is(ErrNotInTrash));
  ASSERT_TRUE(tree_.Trash(folder.id, alice_, "", ""));
  ASSERT_TRUE(tree_.DeletePermanently(folder.id, alice_, "", ""));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes"), 2);  // the root and kept.txt
  // The earlier content of only.txt goes with its node.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM node_versions"), 0);
  // The right given to Bob on a file two levels down is removed too, not just those on the folder
  // itself.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM acl_entries"), 0);
  // Only the shared blob is left; both contents of only.txt lost their last reference.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM blobs"), 1);
  EXPECT_EQ(Content(kept.id), "shared bytes");
  auto usage = tree_.GetUsage(alice_.user_id);
  EXPECT_EQ(usage->files, 1);
  // The 12 bytes of "shared bytes": the use by the three deleted contents was given back.
  EXPECT_EQ(usage->bytes, 12);
  auto deletes = db_.pool->QueryAll("SELECT node_id FROM node_changes WHERE op = 'delete' ORDER BY seq");
  // One row for each node removed: the folder, Sub and the two files in it.
  ASSERT_EQ(deletes->size(), 4u);
  EXPECT_EQ(deletes->back().Text(0), folder.id);  // children before their folder
}

TEST_F(Changes, TrashListNewestFirstAtMost500) {
  auto tx = db_.pool->BeginWrite();
  for (int i = 0; i < 501; ++i) {
    // All rows have the name x and the same parent, which is possible because trashed siblings do
    // not hold on to their names.
    ASSERT_TRUE(tx->Exec("INSERT INTO nodes (id, owner_id, parent_id, kind, name, trashed_at, trashed_from, "
                         "created_at, updated_at) VALUES (?, ?, ?, 'folder', 'x', ?, ?, ?, ?)",
                         "n" + std::to_string(1000 + i), alice_.user_id, root_,
                         "2026-01-01T00:" + std::to_string(10 + i / 60) + ":" + std::to_string(10 + i % 50) + "Z",
                         root_, db::Now(), db::Now()));
  }
  ASSERT_TRUE(tx->Commit());
  auto trash = tree_.ListTrash(alice_.user_id);
  ASSERT_TRUE(trash);
  // One of the 501 rows is cut off by the limit.
  EXPECT_EQ(trash->size(), 500u);
  // Greater or equal, since some times occur twice: rows 0 and 50 both get minute 10 and second
  // 10. Adding 10 keeps minutes and seconds at two digits, so the texts sort as times.
  for (size_t i = 1; i < trash->size(); ++i) EXPECT_GE((*trash)[i - 1].trashed_time, (*trash)[i].trashed_time);
}

}  // namespace
}  // namespace tallowmere::files
