/*
 * Runs a clamd child process in a temporary folder for the length of a test. Start writes the
 * signature database, then Spawn picks a port, writes the configuration and launches the daemon,
 * and WaitUntilReady polls until it answers. The methods share pid_, where -1 means there is no
 * child to signal or reap; Stop, Pause and Resume rely on that.
 */
#include "testutil/clamd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "testutil/http_client.h"

extern char** environ;

namespace tallowmere::testutil {
namespace {

// Applies to each attempt, not to Start as a whole.
constexpr auto kReadyTimeout = std::chrono::seconds(30);
constexpr int kStartAttempts = 3;  // the free TCP port may be taken before clamd binds it

std::string HexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The unsigned type keeps the shift within 0 to 15 for bytes of 0x80 and above; 'X' becomes
  // "58".
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

// One PING over the Unix socket; true when the daemon answers PONG.
bool Pings(const std::string& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Bounds the wait for a reply, so a daemon that accepts but stays silent cannot block the
  // polling loop for good.
  timeval limit{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short, and the zeroed struct supplies the terminator.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  bool pong = false;
  // The z prefix marks a command ended by a zero byte, so the literal's own terminator is sent as
  // the sixth byte.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, "zPING", 6, MSG_NOSIGNAL) == 6) {
    char reply[16] = {};
    // Asks for 15 bytes, more than PONG needs, so this returns when the daemon closes the
    // connection or the timeout ends; a reply split into pieces is still gathered.
    ssize_t n = ::recv(fd, reply, sizeof reply - 1, MSG_WAITALL);
    pong = n >= 4 && std::string_view(reply, 4) == "PONG";
  }
  ::close(fd);
  return pong;
}

}  // namespace

std::string Clamd::Eicar() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

std::unique_ptr<Clamd> Clamd::Start(const Options& options) {
  std::unique_ptr<Clamd> clamd(new Clamd());
  // The fields are name, target type (0 for any file), offset (* for anywhere) and the hex
  // pattern.
  WriteFile(clamd->dir_ / "db/test.ndb", "Test.EICAR.NDB:0:*:" + HexOf(Eicar()) + "\n");
  std::filesystem::create_directories(clamd->dir_ / "tmp");
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (!clamd->Spawn(options)) break;
    if (clamd->WaitUntilReady()) return clamd;
    // Must come before the next Spawn, which overwrites pid_; it does nothing if the child has
    // already exited.
    clamd->Stop();
  }
  ADD_FAILURE() << "clamd did not start:\n" << clamd->Log();
  return nullptr;
}

bool Clamd::Spawn(const Options& options) {
  port_ = FreePort();
  const auto& w = dir_.path();
  // Foreground keeps clamd from forking away, so pid_ is the daemon itself. FixStaleSocket lets a
  // retry replace a socket file left by an earlier attempt.
  std::string config = "LocalSocket " + (w / "clamd.sock").string() + "\nFixStaleSocket yes\n" +
                       "TCPSocket " + std::to_string(port_) + "\nTCPAddr 127.0.0.1\n" +
                       "DatabaseDirectory " + (w / "db").string() + "\nTemporaryDirectory " +
                       (w / "tmp").string() + "\nPidFile " + (w / "clamd.pid").string() + "\nLogFile " +
                       (w / "clamd.log").string() + "\nForeground yes\n";
  if (!options.stream_max_length.empty()) config += "StreamMaxLength " + options.stream_max_length + "\n";
  WriteFile(w / "clamd.conf", config);

  std::string program = FindProgram("clamd");
  std::string config_path = (w / "clamd.conf").string();
  std::vector<char*> argv = {program.data(), const_cast<char*>("-c"), config_path.data(), nullptr};
  std::string output = (w / "clamd.out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is opened first, then duplicated to standard error. Appending keeps the output
  // of earlier attempts for Log.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

bool Clamd::WaitUntilReady() {
  std::string socket_path = (dir_ / "clamd.sock").string();
  auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // An early exit is reaped at once instead of waiting for the deadline; clearing pid_ keeps
    // Stop from signalling a process id the system may reuse.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (Pings(socket_path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Runs before the members are destroyed, so the daemon has ended before dir_ goes.
Clamd::~Clamd() { Stop(); }

std::string Clamd::UnixAddress() const { return "unix:" + (dir_ / "clamd.sock").string(); }

std::string Clamd::TcpAddress() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

void Clamd::Stop() {
  if (pid_ < 0) return;
  // A stopped process does not act on SIGTERM until it continues, so without this the waitpid
  // below would hang.
  Resume();
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void Clamd::Pause() {
  if (pid_ >= 0 && ::kill(pid_, SIGSTOP) == 0) paused_ = true;
}

void Clamd::Resume() {
  if (paused_ && ::kill(pid_, SIGCONT) == 0) paused_ = false;
}

std::string Clamd::Log() const {
  return ReadFile(dir_ / "clamd.log") + ReadFile(dir_ / "clamd.out");
}

}  // namespace tallowmere::testutil
