// An owner's file answered from memory: never to anyone else, read again
// after any commit of this process, and after the entry's age for another's.
#include <gtest/gtest.h>

#include "files/owned_file_cache.h"
#include "files/test_fixture.h"
#include "ids/encoding.h"

namespace tallowmere::files {
namespace {

class OwnedFiles : public testing::TreeTest {
 protected:
  // The place's hash of the content, "none" without a place, "denied".
  std::string Seen(const std::string& id, authz::Subject s) {
    auto found = tree_.PermittedWithPlace(authz::kPreview, id, s);
    if (!found) return found.error().Is(ErrDenied) ? "denied" : found.error().Message();
    return (*found)->place ? (*found)->place->sha256 : "none";
  }
  std::string Sha(const std::string& content) { return ids::HexLower(ids::Sha256(content)); }
  // Through a pool of its own, as the admin commands write.
  void DegradeTheVolumeFromAnotherProcess() {
    auto other = db::Open(db_.dir / "metadata.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->Exec("UPDATE volumes SET state = 'degraded'"));
  }

  authz::Subject ann_ = MakeUser("ann");
  Node photo_ = MustUpload(Root(ann_).id, "photo.jpg", "first", ann_);
};

TEST_F(OwnedFiles, EveryCommitOfThisProcessIsSeenByTheNextRequest) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string then;
  };
  const std::vector<Case> cases = {
      {"a new version", [&] { ASSERT_TRUE(Upload(Root(ann_).id, "a new version", "second", ann_, true)); },
       Sha("second")},
      {"quarantined content", [&] { MarkInfected(photo_); }, "none"},
      {"a statement of another service",
       [&] { ASSERT_TRUE(db_.pool->Exec("UPDATE volumes SET state = 'degraded'")); }, "none"},
      {"deleted for good",
       [&] {
         ASSERT_TRUE(tree_.Trash(photo_.id, ann_, "", ""));
         ASSERT_TRUE(tree_.DeletePermanently(photo_.id, ann_, "", ""));
       },
       "denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_.pool->Exec("UPDATE volumes SET state = 'online'"));
    photo_ = MustUpload(Root(ann_).id, c.name, c.name, ann_);
    ASSERT_EQ(Seen(photo_.id, ann_), Sha(c.name));
    c.change();
    EXPECT_EQ(Seen(photo_.id, ann_), c.then);
  }
}

TEST_F(OwnedFiles, NobodyButTheOwnerIsAnsweredFromMemory) {
  const authz::Subject bob = MakeUser("bob");  // a commit, which would empty the cache
  ASSERT_EQ(Seen(photo_.id, ann_), Sha("first"));
  EXPECT_EQ(Seen(photo_.id, bob), "denied");
  authz::Subject visitor = ann_;
  visitor.link_id = "a-link-to-something-else";
  EXPECT_EQ(Seen(photo_.id, visitor), "denied");
}

TEST_F(OwnedFiles, AnotherProcessesChangeIsSeenOnceTheEntryIsOld) {
  ASSERT_EQ(Seen(photo_.id, ann_), Sha("first"));
  DegradeTheVolumeFromAnotherProcess();
  EXPECT_EQ(Seen(photo_.id, ann_), Sha("first")) << "answered from memory";
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(Seen(photo_.id, ann_), "none");
}

TEST_F(OwnedFiles, AQuietServerKeepsNothing) {
  ASSERT_EQ(Seen(photo_.id, ann_), Sha("first"));
  DegradeTheVolumeFromAnotherProcess();
  tree_.ReleaseCaches();
  EXPECT_EQ(Seen(photo_.id, ann_), "none");
}

// An album larger than the cache: the newest files are kept, not the first.
TEST(OwnedFileCache, AFullCacheMakesRoomForTheNewest) {
  OwnedFileCache cache(4, std::chrono::seconds(2));
  const db::Instant now{};
  auto file = [](int i) {
    return std::make_shared<const Service::PermittedFile>(
        Service::PermittedFile{.node = Node{.id = "n" + std::to_string(i), .owner_id = "ann"}});
  };
  for (int i = 0; i < 10; ++i) cache.Put(file(i), 7, now);
  EXPECT_NE(cache.Get("n9", "ann", 7, now), nullptr);
  EXPECT_EQ(cache.Get("n0", "ann", 7, now), nullptr);
}

}  // namespace
}  // namespace tallowmere::files
