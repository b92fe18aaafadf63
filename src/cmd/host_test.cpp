/*
 * Sends real signals to the test process and reads a real datagram socket to see how a run is
 * stopped, what systemd is told and what is logged; the service log's rotation, modes and failure
 * follow. The service fixture puts a socket name and a data folder into the environment before
 * hostServe looks there, and each run callback plays the server. Signals reach the whole process,
 * so they are sent only from inside a run, while the host handles them.
 */
#include "cmd/host.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace tallowmere::cmd {
namespace {

namespace fs = std::filesystem;

TEST(HostSignals, FirstSignalStopsLaterOnesAreAbsorbed) {
  bool stopped = false;
  Status result = hostSignals([&](const RunContext& run) -> Status {
    EXPECT_FALSE(run.file_log);
    EXPECT_FALSE(run.ready);
    const std::stop_token& stop = run.stop;
    ::kill(::getpid(), SIGTERM);
    // The wait is bounded, so a signal that never arrives fails the check on `stopped` instead of
    // hanging the test.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Taken before the second signal, so it records what SIGTERM alone did.
    stopped = stop.stop_requested();
    // A second signal while shutting down must not kill the process.
    ::kill(::getpid(), SIGINT);
    // Keeps the run going long enough for SIGINT to be delivered while the host still absorbs it;
    // after the return, default handling would end the process.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return Fail(Error::Msg("run result"));
  });
  EXPECT_TRUE(stopped);
  // The run's own result comes back even though a signal ended it, unlike a service stop below.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "run result");
}

// The test as systemd: an abstract notify socket, and a default data
// folder of its own for the error log.
class HostServeAsService : public testing::Test {
 protected:
  void SetUp() override {
    const std::string name = "@tallowmere-host-test-" + std::to_string(::getpid());
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The leading '@' is copied and then replaced by a zero byte, which puts the socket in Linux's
    // abstract namespace: no file appears and none needs removing. NOTIFY_SOCKET keeps the '@'
    // spelling.
    std::memcpy(address.sun_path, name.data(), name.size());
    address.sun_path[0] = '\0';
    // The length covers exactly the name's bytes. In an abstract address every counted byte
    // belongs to the name, so passing the full structure size would bind a different name.
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    ::setenv("ProgramData", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("ProgramData");
    ::close(socket_);
  }

  // The notifications that arrived, one per line.
  std::string Notifications() {
    std::string all;
    char buffer[256];
    pollfd p{socket_, POLLIN, 0};
    // A zero timeout takes only what is already queued, so this is called after hostServe has
    // returned. Each recv yields one datagram, which keeps the messages apart.
    while (::poll(&p, 1, 0) == 1) {
      ssize_t n = ::recv(socket_, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      all += std::string(buffer, static_cast<size_t>(n)) + "\n";
    }
    return all;
  }
  fs::path ErrorLog() const { return dir_.path() / "tallowmere" / "logs" / "service-error.log"; }

  testutil::TempDir dir_;
  int socket_ = -1;
};

TEST_F(HostServeAsService, AStopSucceedsWhateverTheRunGives) {
  Status result = hostServe([](const RunContext& run) -> Status {
    EXPECT_FALSE(run.file_log) << "standard error is the journal";
    // Called before the signal, which fixes the order of the two notifications expected below.
    run.ready();
    ::kill(::getpid(), SIGTERM);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!run.stop.stop_requested() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Fails on purpose, to show that an error after a requested stop is neither returned nor
    // logged.
    return Fail(Error::Msg(run.stop.stop_requested() ? "stopped" : "never asked to stop"));
  });
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_EQ(Notifications(), "READY=1\nSTOPPING=1\n");
  EXPECT_FALSE(fs::exists(ErrorLog()));
}

// Ready is the run's to say: one that fails first never was.
TEST_F(HostServeAsService, ARunThatFailsByItselfIsLoggedAndReturned) {
  // Existing text shows that the error is appended and does not replace the log.
  testutil::WriteFile(ErrorLog(), "earlier\n");
  Status result = hostServe([](const RunContext&) -> Status { return Fail(Error::Msg("disk gone")); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "disk gone");
  EXPECT_EQ(Notifications(), "");
  EXPECT_EQ(testutil::ReadFile(ErrorLog()), "earlier\ntallowmere service stopped with an error: disk gone\n");
}

// The size of server.log before it is opened, and whether opening moves it to server.log.1.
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

  // Read while `file` is still open, so the written line must not wait for a close to reach the
  // file.
  std::string current = testutil::ReadFile(logs / "server.log");
  std::string older = testutil::ReadFile(logs / "server.log.1");
  if (GetParam().rotates) {
    EXPECT_EQ(current, "new line\n");
    EXPECT_EQ(older.size(), GetParam().size);
  } else {
    // The new line is 9 bytes long, so 10485760 grows to 10485769.
    EXPECT_EQ(current.size(), GetParam().size + 9);
    EXPECT_EQ(older, "oldest");
  }
}

// 10 MiB is 10485760 bytes: a file of exactly that size stays, one byte more rotates.
INSTANTIATE_TEST_SUITE_P(Sizes, ServiceLogRotation,
                         testing::Values(RotationCase{10485760, false}, RotationCase{10485761, true}));

TEST(ServiceLog, FolderAndFileHaveTheirModes) {
  testutil::TempDir dir;
  ::umask(077);
  // Under umask 077 a plain creation would give at most 0700 and 0600, so the modes below must be
  // set explicitly.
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
  // A regular file in the folder's place blocks it even for root, whom permission bits would not
  // stop.
  testutil::WriteFile(dir.path() / "logs", "a file where the folder should be");
  EXPECT_FALSE(openServiceLog(dir.path().string()));
}

}  // namespace
}  // namespace tallowmere::cmd
