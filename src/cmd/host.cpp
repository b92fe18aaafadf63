#include "cmd/host.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace tallowmere::cmd {
namespace {

constexpr std::uintmax_t kServiceLogRotateBytes = 10 * 1024 * 1024;

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::string ErrnoText() { return std::strerror(errno); }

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

  Status result = run(stop.get_token(), false);

  done.store(true);
  relay.join();
  // Signals that arrived after the relay's last look are absorbed too.
  const timespec none{0, 0};
  while (sigtimedwait(&signals, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

Status hostServe(const RunOperation& run, Writer& /*log*/) {
  // This platform has no service control manager that starts processes the
  // way the service host expects, so every start is a console start.
  return hostSignals(run);
}

LogFile::~LogFile() { ::close(fd_); }

Result<std::unique_ptr<LogFile>> openServiceLog(const std::string& data_dir) {
  namespace fs = std::filesystem;
  fs::path folder = fs::path(data_dir) / "logs";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Fail(Error::Msg("mkdir " + folder.string() + ": " + ec.message()));
  ::chmod(folder.c_str(), 0750);

  fs::path file = folder / "server.log";
  auto size = fs::file_size(file, ec);
  if (!ec && size > kServiceLogRotateBytes) {
    fs::path older = file.string() + ".1";
    fs::remove(older, ec);
    fs::rename(file, older, ec);
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(Error::Msg("open " + file.string() + ": " + ErrnoText()));
  // The umask would narrow it to 0600; the log is the group's to read.
  if (::fchmod(fd, 0640) != 0) {
    Error failed = Error::Msg("chmod " + file.string() + ": " + ErrnoText());
    ::close(fd);
    return Fail(failed);
  }
  return std::make_unique<LogFile>(fd);
}

}  // namespace tallowmere::cmd
