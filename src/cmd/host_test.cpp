#include "cmd/host.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace tallowmere::cmd {
namespace {

namespace fs = std::filesystem;

TEST(HostSignals, FirstSignalStopsLaterOnesAreAbsorbed) {
  bool stopped = false;
  Status result = hostSignals([&](std::stop_token stop, bool as_service) -> Status {
    EXPECT_FALSE(as_service);
    ::kill(::getpid(), SIGTERM);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopped = stop.stop_requested();
    // A second signal while shutting down must not kill the process.
    ::kill(::getpid(), SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return Fail(Error::Msg("run result"));
  });
  EXPECT_TRUE(stopped);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "run result");
}

struct RotationCase {
  std::uintmax_t size;
  bool rotates;
};

class ServiceLogRotation : public testing::TestWithParam<RotationCase> {};

TEST_P(ServiceLogRotation, KeepsOneOlderGenerationPastTenMiB) {
  testutil::TempDir dir;
  fs::path logs = dir.path() / "logs";
  testutil::WriteFile(logs / "server.log.1", "oldest");
  testutil::WriteFile(logs / "server.log", std::string(GetParam().size, 'x'));

  auto file = openServiceLog(dir.path().string());
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE((*file)->Write("new line\n"));

  std::string current = testutil::ReadFile(logs / "server.log");
  std::string older = testutil::ReadFile(logs / "server.log.1");
  if (GetParam().rotates) {
    EXPECT_EQ(current, "new line\n");
    EXPECT_EQ(older.size(), GetParam().size);
  } else {
    EXPECT_EQ(current.size(), GetParam().size + 9);
    EXPECT_EQ(older, "oldest");
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ServiceLogRotation,
                         testing::Values(RotationCase{10485760, false}, RotationCase{10485761, true}));

TEST(ServiceLog, FolderAndFileHaveTheirModes) {
  testutil::TempDir dir;
  ::umask(077);
  auto file = openServiceLog(dir.path().string());
  ASSERT_TRUE(file) << file.error().Message();
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((dir.path() / "logs" / "server.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "readable by the group whatever the umask";

  ASSERT_EQ(::chmod((dir.path() / "logs" / "server.log").c_str(), 0666), 0);
  ASSERT_TRUE(openServiceLog(dir.path().string()));
  ASSERT_EQ(::stat((dir.path() / "logs" / "server.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file is narrowed too";
}

TEST(ServiceLog, UnwritableFolderIsAnError) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.path() / "logs", "a file where the folder should be");
  EXPECT_FALSE(openServiceLog(dir.path().string()));
}

}  // namespace
}  // namespace tallowmere::cmd
