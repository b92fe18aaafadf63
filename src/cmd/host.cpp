#include "cmd/host.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "config/config.h"

namespace tallowmere::cmd {
namespace {

constexpr std::uintmax_t kServiceLogRotateBytes = 10 * 1024 * 1024;
// How long a stop request waits for the server before the process ends
// anyway; systemd's own limit (TimeoutStopSec) is longer.
constexpr std::chrono::seconds kServiceStopWait{25};

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::string ErrnoText() { return std::strerror(errno); }

// Signals that arrived after the last look are absorbed, then the mask
// from before the run applies again.
void RestoreSignals(const sigset_t& signals, const sigset_t& previous) {
  const timespec none{0, 0};
  while (sigtimedwait(&signals, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

Status hostSignals(const RunOperation& run) {
  // Blocked before the run operation starts any thread, so every thread
  // inherits the mask and only the relay below ever sees these signals.
  sigset_t signals = ShutdownSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);

  std::stop_source stop;
  std::atomic<bool> done{false};
  std::thread relay([&] {
    const timespec tick{0, 100'000'000};
    while (!done.load()) {
      if (sigtimedwait(&signals, nullptr, &tick) > 0) stop.request_stop();
    }
  });

  Status result = run({.stop = stop.get_token(), .file_log = false, .ready = {}});

  done.store(true);
  relay.join();
  RestoreSignals(signals, previous);
  return result;
}

namespace {

// INVOCATION_ID alone is no sign of the service: every process of a
// systemd user session's terminal has one.
bool StartedAsService() {
  const char* notify = std::getenv("NOTIFY_SOCKET");
  return notify && *notify;
}

// Standard error closed, or /dev/null (StandardError=null).
bool StandardErrorDiscarded() {
  struct stat err {}, null {};
  if (::fstat(2, &err) != 0) return true;
  return S_ISCHR(err.st_mode) && ::stat("/dev/null", &null) == 0 && err.st_rdev == null.st_rdev;
}

// One datagram of systemd's notify protocol; without a socket, or when the
// manager is gone, there is nobody to tell.
void Notify(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un address{};
  const size_t length = std::strlen(path);
  if (length >= sizeof(address.sun_path)) return;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';  // an abstract socket
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  ::close(fd);
}

// Opens `name` in `folder` (made 0750 when missing) for appending, 0640
// whatever the umask.
Result<std::unique_ptr<LogFile>> OpenLogForAppend(const std::filesystem::path& folder, const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Fail(Error::Msg("mkdir " + folder.string() + ": " + ec.message()));
  ::chmod(folder.c_str(), 0750);
  const std::filesystem::path file = folder / name;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(Error::Msg("open " + file.string() + ": " + ErrnoText()));
  auto log = std::make_unique<LogFile>(fd);
  // The umask would narrow it to 0600; the log is the group's to read.
  if (::fchmod(fd, 0640) != 0) return Fail(Error::Msg("chmod " + file.string() + ": " + ErrnoText()));
  return log;
}

// Leaves the reason of a failed service run where an operator finds it even
// when the configured data folder is unusable. Nothing more can be done
// when that fails too.
void ServiceRunFailed(const Error& error) {
  auto file = OpenLogForAppend(std::filesystem::path(config::DefaultDataDir()) / "logs", "service-error.log");
  if (file) (void)(*file)->Write(fmt::format("{} service stopped with an error: {}\n", kProgramName, error.Message()));
}

// The run's result, handed from its thread to the host.
struct Outcome {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Status> result;
};

// Waits for the run's own end or the first stop signal. A stop ends the
// service successfully whatever the run gives, and the process without
// the run when it overstays.
Status WaitAsService(const sigset_t& signals, Outcome& outcome, std::stop_source& stop) {
  const timespec tick{0, 100'000'000};
  for (;;) {
    {
      std::lock_guard lock(outcome.mutex);
      if (outcome.result) break;
    }
    if (sigtimedwait(&signals, nullptr, &tick) <= 0) continue;
    Notify("STOPPING=1");
    stop.request_stop();
    std::unique_lock lock(outcome.mutex);
    if (!outcome.done.wait_for(lock, kServiceStopWait, [&] { return outcome.result.has_value(); })) std::_Exit(0);
    return {};
  }
  Status result = std::move(*outcome.result);
  if (!result) ServiceRunFailed(result.error());
  return result;
}

// The server under systemd: ready once it answers, stopping on the first
// SIGTERM or SIGINT, and an exit status the unit's restart policy can judge.
Status HostSystemd(const RunOperation& run) {
  sigset_t signals = ShutdownSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);

  auto outcome = std::make_shared<Outcome>();
  auto stop = std::make_shared<std::stop_source>();
  std::thread worker([run, outcome, stop] {
    Status result = run({.stop = stop->get_token(),
                         .file_log = StandardErrorDiscarded(),
                         .ready = [] { Notify("READY=1"); }});
    std::lock_guard lock(outcome->mutex);
    outcome->result = std::move(result);
    outcome->done.notify_all();
  });

  Status result = WaitAsService(signals, *outcome, *stop);
  worker.join();
  RestoreSignals(signals, previous);
  return result;
}

}  // namespace

Status hostServe(const RunOperation& run) {
  if (!StartedAsService()) return hostSignals(run);
  return HostSystemd(run);
}

LogFile::~LogFile() { ::close(fd_); }

Result<std::unique_ptr<LogFile>> openServiceLog(const std::string& data_dir) {
  namespace fs = std::filesystem;
  fs::path folder = fs::path(data_dir) / "logs";
  fs::path file = folder / "server.log";
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (!ec && size > kServiceLogRotateBytes) {
    fs::path older = file.string() + ".1";
    fs::remove(older, ec);
    fs::rename(file, older, ec);
  }
  return OpenLogForAppend(folder, "server.log");
}

}  // namespace tallowmere::cmd
