// For tests: the media service over a file tree with one volume, fixtures
// made at test time with ffmpeg and libvips, and an encrypting store.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "files/test_fixture.h"
#include "keys/test_fixture.h"
#include "media/media.h"
#include "testutil/testutil.h"

namespace tallowmere::media::testing {

class MediaTest : public files::testing::TreeTest {
 protected:
  void SetUp() override {
    SKIP_WITHOUT("ffmpeg");
    user_ = MakeUser("ada");
    root_ = Root(user_).id;
  }

  // Runs a shell line in the fixture folder; fails the test when it fails.
  void Shell(const std::string& line) {
    const auto log = work_.path() / "shell.log";
    const std::string command = "cd '" + work_.path().string() + "' && (" + line + ") >'" + log.string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << line << "\n" << testutil::ReadFile(log);
  }

  std::string Made(const std::string& name) { return testutil::ReadFile(work_.path() / name); }

  files::Node Put(const std::string& name, const std::string& content) { return MustUpload(root_, name, content, user_); }

  void Encrypt() { store_.SetEncryption(&ring_, true); }

  std::unique_ptr<Service> NewService(Tools tools) {
    auto service = Service::New(*db_.pool, store_, tree_, std::move(tools), 2);
    service->SetRing(&ring_);
    return service;
  }
  Tools RealTools() { return FindTools("", ""); }

  testutil::TempDir work_;
  testutil::TempDir key_dir_;
  keys::Ring ring_ = keys::testing::KnownRing(key_dir_);
  authz::Subject user_;
  std::string root_;
};

// ffmpeg lines for the fixtures, short and small.
inline constexpr const char* kMp4 =
    "ffmpeg -nostdin -y -f lavfi -i testsrc=duration=2:size=320x240:rate=25 -f lavfi -i sine=duration=2 "
    "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest -metadata TITLE='Test clip' "
    "-metadata Artist=Ada -metadata encoder=x clip.mp4";

}  // namespace tallowmere::media::testing
