/*
 * Exercises duplicate grouping against a real tree and database. One test builds its files through
 * the service and checks which count, their order and their JSON; the other writes rows by hand to
 * get one content stored on two volumes. Both start from a fresh user and root folder.
 */
#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include "files/test_fixture.h"

namespace tallowmere::files {
namespace {

class Duplicates : public testing::TreeTest {
 protected:
  void SetUp() override {
    alice_ = MakeUser("alice");
    root_ = Root(alice_).id;
  }

  // Keeps the group's own order, so comparing the result also checks the sorting.
  std::vector<std::string> Names(const DuplicateGroup& group) {
    std::vector<std::string> names;
    for (const auto& n : group.files) names.push_back(n.name);
    return names;
  }

  authz::Subject alice_;
  std::string root_;
};

TEST_F(Duplicates, GroupsLiveFilesBySharedContent) {
  Node sub = MustFolder(root_, "sub", alice_);
  MustUpload(root_, "b.txt", "same words", alice_);
  MustUpload(sub.id, "a.txt", "same words", alice_);
  // A third copy that must not count: were trashed files included, the second group would hold
  // three names.
  Node trashed = MustUpload(sub.id, "c.txt", "same words", alice_);
  ASSERT_TRUE(tree_.Trash(trashed.id, alice_, "", ""));
  MustUpload(root_, "Z-big.bin", "a longer content, so it comes first", alice_);
  MustUpload(sub.id, "big copy.bin", "a longer content, so it comes first", alice_);
  // Equal names with different contents form no group, since the hash decides and not the name.
  MustUpload(root_, "note.txt", "one", alice_);
  MustUpload(sub.id, "note.txt", "two", alice_);
  auto bob = MakeUser("bob");
  MustUpload(Root(bob).id, "bob.txt", "one", bob);  // another owner's copy makes no pair

  auto groups = tree_.Duplicates(alice_.user_id);
  ASSERT_TRUE(groups) << groups.error().Message();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].size, int64_t(std::string("a longer content, so it comes first").size()));
  EXPECT_EQ(Names((*groups)[0]), (std::vector<std::string>{"Z-big.bin", "big copy.bin"}));  // byte order
  // "same words" is 10 bytes, so this group sorts after the longer content.
  EXPECT_EQ((*groups)[1].size, 10);
  EXPECT_EQ(Names((*groups)[1]), (std::vector<std::string>{"a.txt", "b.txt"}));
  // The two copies lie in different folders, and a.txt is the one in sub: grouping spans the whole
  // tree.
  EXPECT_EQ((*groups)[1].files[0].parent_id, sub.id);

  auto json = boost::json::value_from((*groups)[1]).as_object();
  EXPECT_EQ(json.at("sha256").as_string().size(), 64u);
  EXPECT_EQ(json.at("size").as_int64(), 10);
  auto file = json.at("files").as_array().at(0).as_object();
  // The hash is written once on the group; the nodes leave it empty, and empty members are left
  // out of their JSON.
  EXPECT_FALSE(file.contains("sha256"));
  EXPECT_FALSE(file.contains("capabilities"));
  EXPECT_EQ(file.at("name").as_string(), "a.txt");
}

TEST_F(Duplicates, SameContentOnTwoVolumesCounts) {
  std::filesystem::create_directories(dirs_ / "second");
  auto second = store_.AddVolume({.root = (dirs_ / "second").string()});
  ASSERT_TRUE(second) << second.error().Message();
  Node first = MustUpload(root_, "one.txt", "kept twice", alice_);
  auto sha = db_.pool->QueryRow("SELECT b.sha256 FROM blobs b JOIN nodes n ON n.blob_id = b.id WHERE n.id = ?", first.id);
  ASSERT_TRUE(sha);
  const std::string blob = ids::New(), copy = ids::New();
  // The row reuses the first file's hash under a new blob id and volume. Its size of 10 matches
  // "kept twice", as a group takes its size from its first row.
  ASSERT_TRUE(db_.pool->Exec("INSERT INTO blobs (id, volume_id, sha256, size, refcount, created_at) VALUES (?, ?, ?, 10, 1, ?)",
                             blob, second->id, sha->Text(0), db::Now()));
  ASSERT_TRUE(db_.pool->Exec(
      "INSERT INTO nodes (id, owner_id, parent_id, kind, name, blob_id, size, created_at, updated_at) "
      "VALUES (?, ?, ?, 'file', 'two.txt', ?, 10, ?, ?)",
      copy, alice_.user_id, root_, blob, db::Now(), db::Now()));

  // Grouping by blob id would see two single files here and return nothing.
  auto groups = tree_.Duplicates(alice_.user_id);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ(Names(groups->front()), (std::vector<std::string>{"one.txt", "two.txt"}));
}

}  // namespace
}  // namespace tallowmere::files
