/*
 * Tests the metadata writes and the content lookups against a real node tree. Metadata uploads one
 * photo, writes through SetMeta and checks the result twice, through the service with Fetch and in
 * the table with Stored. Presence sets up two users to show that lookups keep to the given owner,
 * leave out trashed files and respect sharing.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>

#include "files/test_fixture.h"

namespace tallowmere::files {
namespace {

// The cast to unsigned char matters because toupper is undefined for negative values, which a
// plain char may hold.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Each test starts with alice's photo uploaded and no metadata written by the fixture.
class Metadata : public testing::TreeTest {
 protected:
  void SetUp() override {
    alice_ = MakeUser("alice");
    root_ = Root(alice_).id;
    photo_ = MustUpload(root_, "beach.jpg", "sand and sea", alice_);
  }

  Node Fetch() {
    auto node = tree_.Get(photo_.id, alice_);
    if (!node) Fatal(node.error().Message());
    return *node;
  }

  // COALESCE turns a NULL column into the text "NULL", which keeps it apart from "no row". The
  // column name is joined into the SQL because a parameter can only stand for a value.
  std::string Stored(const std::string& column) {
    auto row = db_.pool->QueryRow("SELECT COALESCE(" + column + ", 'NULL') FROM node_meta WHERE node_id = ?", photo_.id);
    return row ? row->Text(0) : "no row";
  }

  authz::Subject alice_;
  std::string root_;
  Node photo_;
};

const db::Instant kTaken = db::ParseTime("2024-05-01T09:30:00Z");
const db::Instant kEdited = db::ParseTime("2024-06-02T10:00:00Z");

TEST_F(Metadata, WritesNothingWithoutAFullField) {
  for (const Meta& meta : {Meta{}, Meta{.latitude = 48.1}, Meta{.longitude = 11.5}}) {
    ASSERT_TRUE(meta.Empty());
    // Succeeds for an unknown node because SetMetaIn returns before it runs any SQL; the same id
    // fails further down once there is something to write.
    EXPECT_TRUE(tree_.SetMeta("no such node", meta));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM node_meta"), 0);
}

TEST_F(Metadata, CoordinatesOnlyAsAValidPair) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<double> latitude, longitude;
    bool kept;
  };
  // The limits themselves are kept, values just past them are not, and one bad or absent half
  // drops the other.
  const Case cases[] = {
      {48.1, std::nullopt, false}, {90, -180, true},   {-90, 180, true},  {90.5, 10, false},
      {10, 180.01, false},         {nan, 10, false},   {10, nan, false},
  };
  for (const auto& c : cases) {
    // Without a fresh start the merge would keep the pair from an earlier case, and a rejected
    // pair would look as if it had been stored.
    ASSERT_TRUE(db_.pool->Exec("DELETE FROM node_meta"));
    // The source makes the Meta non-empty, so a row is written even when the coordinates are
    // dropped.
    ASSERT_TRUE(tree_.SetMeta(photo_.id, {.latitude = c.latitude, .longitude = c.longitude, .source = "upload"}));
    EXPECT_EQ(Stored("source"), "upload");
    EXPECT_EQ(Stored("latitude") != "NULL", c.kept) << c.latitude.value_or(-1) << "," << c.longitude.value_or(-1);
    EXPECT_EQ(Fetch().latitude.has_value(), c.kept);
    EXPECT_EQ(Fetch().longitude.has_value(), c.kept);
  }
}

TEST_F(Metadata, LaterWritesMergeAndNeverClear) {
  ASSERT_TRUE(tree_.SetMeta(photo_.id, {.latitude = 48.1, .longitude = 11.5, .source = "camera import"}));
  ASSERT_TRUE(tree_.SetMeta(photo_.id, {.taken_at = kTaken}));
  // Latitude 95 costs this write its coordinates but not its modified_at, and the pair 48.1, 11.5
  // from the first write stays.
  ASSERT_TRUE(tree_.SetMeta(photo_.id, {.modified_at = kEdited, .latitude = 95, .longitude = 11.5}));
  ASSERT_TRUE(tree_.SetMeta(photo_.id, {.taken_at = db::Instant(), .source = ""}));  // a zero time is no time

  EXPECT_EQ(Count("SELECT COUNT(*) FROM node_meta"), 1);
  EXPECT_EQ(Stored("source"), "camera import");
  Node node = Fetch();
  EXPECT_EQ(node.taken_at, db::FormatTime(kTaken));
  EXPECT_EQ(node.modified_at, db::FormatTime(kEdited));
  ASSERT_TRUE(node.latitude && node.longitude);
  EXPECT_DOUBLE_EQ(*node.latitude, 48.1);
  EXPECT_DOUBLE_EQ(*node.longitude, 11.5);

  // A valid pair does replace the stored one, so merging protects only against absent or invalid
  // values.
  ASSERT_TRUE(tree_.SetMeta(photo_.id, {.latitude = -33.9, .longitude = 151.2}));
  EXPECT_DOUBLE_EQ(*Fetch().latitude, -33.9);
}

TEST_F(Metadata, UnknownNodeFailsAndRowsGoWithTheirNode) {
  // The source gets this Meta past the empty check, so the insert is tried and the unknown node
  // makes it fail.
  EXPECT_FALSE(tree_.SetMeta("no such node", {.source = "upload"}));
  ASSERT_TRUE(tree_.SetMeta(photo_.id, {.taken_at = kTaken}));
  ASSERT_TRUE(tree_.Trash(photo_.id, alice_, "", ""));
  ASSERT_TRUE(tree_.DeletePermanently(photo_.id, alice_, "", ""));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM node_meta"), 0);
}

TEST_F(Metadata, FoldersCarryNone) {
  Node folder = MustFolder(root_, "Trips", alice_);
  // The write itself is accepted for a folder; it is FillMeta that passes over nodes whose kind is
  // not "file".
  ASSERT_TRUE(tree_.SetMeta(folder.id, {.taken_at = kTaken, .latitude = 1, .longitude = 2}));
  auto read = tree_.Get(folder.id, alice_);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->taken_at.empty());
  EXPECT_FALSE(read->latitude);
  EXPECT_TRUE(Fetch().taken_at.empty());  // the file has no row
}

class Presence : public testing::TreeTest {
 protected:
  void SetUp() override {
    alice_ = MakeUser("alice");
    bob_ = MakeUser("bob");
    root_ = Root(alice_).id;
  }

  // Takes the digest the service reports for the file, so the tests need no hashing of their own.
  std::string HashOf(const Node& file) {
    auto read = tree_.Get(file.id, alice_);
    if (!read) Fatal(read.error().Message());
    return read->sha256;
  }

  authz::Subject alice_, bob_;
  std::string root_;
};

TEST_F(Presence, HashesFoundInAnyCaseWithBlanks) {
  Node first = MustUpload(root_, "one.txt", "same words", alice_);
  // Same content as the first file, so one digest has two candidates and the lower id has to be
  // returned.
  Node second = MustUpload(root_, "two.txt", "same words", alice_);
  Node trashed = MustUpload(root_, "three.txt", "only in the trash", alice_);
  const std::string same = HashOf(first), gone = HashOf(trashed);
  ASSERT_TRUE(tree_.Trash(trashed.id, alice_, "", ""));
  Root(bob_);
  MustUpload(Root(bob_).id, "bob.txt", "bob's own", bob_);
  // Well formed, so it passes the digest check and reaches the query, where it has to match
  // nothing.
  const std::string bobs = std::string(64, 'f');

  // Only the first entry should be found, after trimming and lowercasing. The trashed file's
  // digest is valid but filtered out by the query; the 63-character, "xyz", empty and "g" entries
  // fail the digest check.
  auto found = tree_.HashesPresent(alice_.user_id, {" \t" + Upper(same) + " \n", gone, same.substr(1), "xyz",
                                                    "", bobs, "g" + same.substr(1)});
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->at(same), std::min(first.id, second.id));

  EXPECT_EQ(tree_.VisibleFileWithContent(alice_.user_id, Upper(same), alice_), std::min(first.id, second.id));
  EXPECT_EQ(tree_.VisibleFileWithContent(alice_.user_id, gone, alice_), std::nullopt);
  // Bob owns no file with this content, and the search is confined to the owner passed in.
  EXPECT_EQ(tree_.VisibleFileWithContent(bob_.user_id, same, bob_), std::nullopt);
  EXPECT_EQ(tree_.VisibleFileWithContent(alice_.user_id, " " + same, alice_), std::nullopt);  // not trimmed
  // Alice's files are Bob's to find only once she shares one.
  EXPECT_EQ(tree_.VisibleFileWithContent(alice_.user_id, same, bob_), std::nullopt);
  ASSERT_TRUE(tree_.Share("", "", {.subject = alice_, .node_id = second.id, .username = "bob",
                                   .capabilities = authz::kView}));
  // Only the second file is shared, so the first is passed over whichever id is lower.
  EXPECT_EQ(tree_.VisibleFileWithContent(alice_.user_id, same, bob_), second.id);
}

TEST_F(Presence, ListSizes) {
  Node file = MustUpload(root_, "one.txt", "content", alice_);
  const std::string hash = HashOf(file);
  // Exactly at the limit: 500 entries are accepted and collapse into one result.
  std::vector<std::string> full(500, hash);
  auto at_limit = tree_.HashesPresent(alice_.user_id, full);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 1u);

  full.push_back(hash);
  auto over = tree_.HashesPresent(alice_.user_id, full);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "files: too many hashes");

  // A list with nothing usable in it is a success with an empty map, not an error.
  for (const auto& none : {std::vector<std::string>{}, std::vector<std::string>{"  ", hash.substr(0, 63)}}) {
    auto empty = tree_.HashesPresent(alice_.user_id, none);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }
}

}  // namespace
}  // namespace tallowmere::files
