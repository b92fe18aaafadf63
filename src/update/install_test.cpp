/*
 * Drives Apply and Rollback on a throwaway installed program and checks the files they leave on
 * disk. SetUp installs a small script, and StageNewBuild writes the staged executable and its
 * signed record by hand, so no download runs. The calls within a test share the data folder: the
 * pending record, the update marker and the rollback request left by one call are what the next
 * one reads.
 */
#include "update/test_fixture.h"

namespace tallowmere::update {
namespace {

using namespace testing;

// The installed program in a folder of its own: a small script, or a copy
// of the built server where the swapped file must really run.
class InstallTest : public ReleaseTest {
 protected:
  void SetUp() override {
    ReleaseTest::SetUp();
    // A skip in the base SetUp returns from that function alone; without this line the rest would
    // go on with no key pair or server.
    if (IsSkipped()) return;
    Install("#!/bin/sh\necho tallowmere 0.13.1\n");
  }
  void Install(std::string program) {
    original_ = std::move(program);
    exe_ = install_ / "tallowmere";
    WriteFile(exe_, original_);
    fs::permissions(exe_, fs::perms(0755));
  }

  // Stages, as Download leaves it, a build that differs from the installed
  // one by a trailing byte, which the loader ignores.
  Staged StageNewBuild() {
    new_build_ = original_ + "\n";
    // Nothing is fetched here, so the asset address need not answer. The signature below covers
    // these exact bytes, which the record carries as base64.
    const std::string manifest = ManifestFor("0.13.2", "https://releases.invalid/b", new_build_);
    Staged staged{.version = "0.13.2",
                  .path = (data_ / "updates/tallowmere-0.13.2").string(),
                  .sha256 = Hex(ids::Sha256(new_build_)),
                  .platform = std::string(kPlatform),
                  .manifest = EncodeBase64(manifest),
                  .signature = *Sign(pair_.private_key, manifest)};
    WriteFile(staged.path, new_build_);
    WriteFile(data_ / "updates/pending.json", StagedJSON(staged));
    return staged;
  }

  std::string VersionOutput() {
    const std::string out = (install_ / "version.out").string();
    EXPECT_EQ(std::system((exe_.string() + " version > " + out).c_str()), 0);
    return ReadFile(out);
  }

  testutil::TempDir install_;
  fs::path exe_;
  std::string original_, new_build_;
};

TEST_F(InstallTest, ApplyThenRollbackSwapsTheExecutables) {
  Install(ReadFile(testutil::ServerBinary()));
  StageNewBuild();
  Result<Installed> installed = Apply(data_.path(), exe_, pair_.public_key, "0.13.1");
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_FALSE(installed->record_error);
  EXPECT_EQ(ReadFile(exe_), new_build_);
  EXPECT_EQ(ReadFile(exe_.string() + ".previous"), original_);
  EXPECT_FALSE(fs::exists(exe_.string() + ".staged"));
  EXPECT_EQ(testutil::ModeOf(exe_), 0755u);
  // Both builds print 0.13.1, since they differ by one trailing byte. This shows that the swapped
  // file runs; the byte comparison above shows which build it is.
  EXPECT_NE(VersionOutput().find("0.13.1"), std::string::npos);
  Staged pending = *ReadPending(data_.path());
  EXPECT_TRUE(pending.applied);
  EXPECT_EQ(pending.previous_binary, exe_.string() + ".previous");
  // The empty version skips the newer test, so the refusal comes from the applied flag.
  EXPECT_EQ(Apply(data_.path(), exe_, pair_.public_key, "").error().Message(),
            "update: the staged update was already applied");

  EXPECT_EQ(JustUpdated(data_.path()), "0.13.2");
  EXPECT_EQ(JustUpdated(data_.path()), std::nullopt);
  ASSERT_TRUE(RequestRollback(data_.path(), "post-update health check failed after 0.13.2"));
  EXPECT_EQ(RollbackRequested(data_.path()), "post-update health check failed after 0.13.2");

  ASSERT_TRUE(Rollback(data_.path(), exe_));
  EXPECT_EQ(ReadFile(exe_), original_);
  EXPECT_EQ(ReadFile(exe_.string() + ".failed"), new_build_);
  EXPECT_FALSE(fs::exists(exe_.string() + ".previous"));
  EXPECT_NE(VersionOutput().find("0.13.1"), std::string::npos);
  EXPECT_EQ(RollbackRequested(data_.path()), std::nullopt);
  EXPECT_EQ(StagedFiles(), std::vector<std::string>{});
  EXPECT_EQ(Rollback(data_.path(), exe_).error().Message(), "update: no previous binary to roll back to");
  EXPECT_EQ(ReadFile(exe_), original_);
}

TEST_F(InstallTest, ApplyRefusesWhatTheSignatureDoesNotCover) {
  EXPECT_TRUE(Apply(data_.path(), exe_, pair_.public_key, "").error().Is(ErrNothingStaged));
  Staged staged = StageNewBuild();
  // The staged 0.13.2 equals the version passed as current, and equal is not newer.
  EXPECT_TRUE(Apply(data_.path(), exe_, pair_.public_key, "0.13.2").error().Is(ErrNotNewer));
  EXPECT_TRUE(Apply(data_.path(), exe_, (*Keygen()).public_key, "").error().Is(ErrSignatureInvalid));

  // The record and its signature stay intact; the executable's bytes alone stop matching the
  // signed hash.
  WriteFile(staged.path, new_build_ + "tampered");
  EXPECT_TRUE(Apply(data_.path(), exe_, pair_.public_key, "").error().Is(ErrHashMismatch));
  EXPECT_EQ(ReadFile(exe_), original_);
  EXPECT_FALSE(fs::exists(exe_.string() + ".staged"));
  EXPECT_FALSE(fs::exists(exe_.string() + ".previous"));

  WriteFile(data_ / "updates/pending.json", "{\"version\": 3");
  EXPECT_TRUE(Apply(data_.path(), exe_, pair_.public_key, "").error().Message().starts_with("update: pending.json"));
  auto service = NewService();
  // A record that cannot be read counts as nothing to discard, so the call succeeds and leaves the
  // file in place.
  EXPECT_TRUE(service->Discard());
  EXPECT_TRUE(fs::exists(data_ / "updates/pending.json"));
}

TEST_F(InstallTest, AFailedRecordRewriteStillLeavesTheMarker) {
  StageNewBuild();
  // The small program is copied whole; the record, far longer, cannot be.
  std::optional<Result<Installed>> applied;
  {
    // The new build is 34 bytes, well under the 200-byte limit. The limit ends with this block,
    // before the assertions read files, which is why the result lives in an optional outside it.
    testutil::FileSizeLimit limit(200);
    applied = Apply(data_.path(), exe_, pair_.public_key, "0.13.1");
  }
  Result<Installed>& installed = *applied;
  ASSERT_TRUE(installed) << installed.error().Message();
  ASSERT_TRUE(installed->record_error);
  EXPECT_EQ(ReadFile(exe_), new_build_);
  EXPECT_EQ(JustUpdated(data_.path()), "0.13.2");
}

}  // namespace
}  // namespace tallowmere::update
