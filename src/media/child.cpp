/*
 * Runs a program in a child process, gathers or streams its output, and ends its process group.
 * Run prepares arguments, environment and pipes, then forks. StartChild sets up the child's side
 * and execs, while Drain reads the pipes in the parent. The Child guard owns the process from the
 * fork on: after a good Drain, Run calls Reap, and on an early return the destructor calls Kill. A
 * set-up step that fails in the child shows only as exit status 127.
 */
#include "media/child.h"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "kernel/fs.h"

namespace tallowmere::media {
namespace {

using namespace std::chrono_literals;

// 16 MiB. Collected output that would pass this fails the run, unlike standard error, which is cut
// short.
constexpr size_t kMaxCollected = size_t{16} << 20;
constexpr size_t kMaxStderr = size_t{64} << 10;
constexpr auto kTermGrace = 2s;
// The longest single poll, so a stop request is noticed even while the child prints nothing.
constexpr auto kTick = 100ms;

// Reads errno, so call it before anything else can change that.
Error Errno(std::string_view step) { return Error::Msg(fmt::format("media: {}: {}", step, std::strerror(errno))); }

struct Pipe {
  UniqueFd read{-1};
  UniqueFd write{-1};
};

// Setting close-on-exec at creation keeps a fork and exec in another thread from inheriting a
// write end, which would hold back end of file here.
Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errno("pipe"));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The new user namespace is what lets a process without privileges make the other two.
constexpr int kIsolation = CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWPID;

// The calling child stays to wait for the first process of a new PID
// namespace and passes on how it ended; that process returns to exec. Only
// the namespace's first process gets to leave a child behind when it dies:
// the kernel kills the rest, so nothing the tool starts outlives us.
void SplitIntoNamespace() {
  if (::unshare(kIsolation) != 0) ::_exit(127);
  int lifeline[2];
  if (::pipe2(lifeline, O_CLOEXEC) != 0) ::_exit(127);
  // Unlike fork, _Fork runs no atfork handlers, so it is async-signal-safe.
  const pid_t first = ::_Fork();
  if (first < 0) ::_exit(127);
  if (first == 0) {
    ::close(lifeline[1]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Its parent may have died before the signal was asked for.
    pollfd gone{lifeline[0], POLLIN, 0};
    // This process closed its copy of the write end, so once the waiting parent dies poll reports
    // a hang-up and returns 1. The parent's id cannot be compared as in StartChild, since it is
    // not visible from inside the new PID namespace.
    if (::poll(&gone, 1, 0) != 0) ::_exit(127);
    return;
  }
  ::close(lifeline[0]);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  // Dying of the same signal lets Run see a signalled child and leave exit_status at -1.
  if (WIFSIGNALED(status)) ::kill(::getpid(), WTERMSIG(status));
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// Between fork and exec only async-signal-safe calls.
[[noreturn]] void StartChild(pid_t parent, int null_in, int out, int err, bool isolated, const char* program,
                             char* const* argv, char* const* envp) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before prctl took effect. The child then has a new parent, and no
  // signal would come.
  if (::getppid() != parent) ::_exit(127);
  ::setsid();
  ::setpriority(PRIO_PROCESS, 0, 10);
  // The server blocks and ignores signals that the child must obey.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Exec resets caught signals but keeps ignored ones ignored, so each is set back by hand.
  // SIGKILL and SIGSTOP cannot be changed.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (::dup2(null_in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
  ::close_range(3, ~0U, 0);
  // Comes after the descriptors are closed, because the process that stays behind to wait never
  // reaches exec and would keep them open.
  if (isolated) SplitIntoNamespace();
  ::execve(program, argv, envp);
  ::_exit(127);
}

constexpr auto kGroupExitWait = 3s;

// Killed members of the group may still be exiting, or writing into the
// folders their caller is about to remove: wait until none is left.
void AwaitGroupGone(pid_t group) {
  // Signal 0 only asks whether the group still has members. The limit keeps a stuck process from
  // holding the caller for good.
  const auto until = std::chrono::steady_clock::now() + kGroupExitWait;
  while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
}

// The child's setsid makes its pid the group's id too, so a signal to -pid_ reaches the
// descendants that stayed in the group.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) Kill();
  }

  // Waits for the leader, then clears whatever it left in its group.
  int Reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ::kill(-pid_, SIGKILL);
    AwaitGroupGone(pid_);
    // The id may now be reused, so the destructor must not signal it.
    pid_ = -1;
    return status;
  }

  // Asks the group to end and gives the leader two seconds. Once the leader is gone, the others
  // are killed without further grace.
  void Kill() {
    ::kill(-pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + kTermGrace;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);
        AwaitGroupGone(pid_);
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(-pid_, SIGKILL);
    Reap();
  }

 private:
  pid_t pid_;
};

// Reads both pipes until they close; an error means the child must die.
Status Drain(const Command& command, int out_fd, int err_fd, Outcome& outcome) {
  // Adding the largest millisecond count to the current time would overflow, so no limit is a case
  // of its own.
  const auto deadline = command.timeout == kNoTimeout ? std::chrono::steady_clock::time_point::max()
                                                      : std::chrono::steady_clock::now() + command.timeout;
  // Poll skips negative descriptors. A merged run passes -1 for err_fd, and a pipe that closes is
  // set to -1 below.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = err_fd >= 0 ? 2 : 1;
  char buffer[64 * 1024];
  while (open > 0) {
    if (command.stop.stop_requested()) return Fail(ErrCancelled);
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0ms) return Fail(ErrTimedOut);
    const auto wait = std::min<std::chrono::nanoseconds>(left, kTick);
    // Rounding up turns a remainder of 0.4 ms into 1, where 0 would make the loop spin.
    const int ready = ::poll(fds, 2, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (ready < 0 && errno != EINTR) return Fail(Errno("poll"));
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      const std::string_view chunk(buffer, static_cast<size_t>(n));
      if (i == 1) {
        // With 65,000 bytes held, 536 more are kept. At the cap the rest is still read and
        // dropped, so the child does not block on a full pipe.
        outcome.err.append(chunk.substr(0, kMaxStderr - std::min(kMaxStderr, outcome.err.size())));
      } else if (command.out != nullptr) {
        TRY(command.out->Write(chunk));
      } else if (outcome.out.size() + chunk.size() > kMaxCollected) {
        return Fail(Error::Msg("media: child output too large"));
      } else {
        outcome.out.append(chunk);
      }
    }
  }
  return {};
}

// The pointers lead into the strings themselves, so texts must stay alive and unchanged until
// exec. The null ends the array for execve.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> HardenedEnvironment() { return {"LANG=C", "PATH=/usr/bin:/bin"}; }

Result<Outcome> Run(const Command& command) {
  std::vector<std::string> argv_text{command.program};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_text = HardenedEnvironment();
  env_text.insert(env_text.end(), command.extra_env.begin(), command.extra_env.end());
  std::vector<char*> argv = Pointers(argv_text);
  std::vector<char*> envp = Pointers(env_text);

  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) return Fail(Errno("open /dev/null"));
  Pipe out = TRY(MakePipe());
  Pipe err = TRY(MakePipe());
  const int err_write = command.merge_stderr ? out.write.get() : err.write.get();

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Errno("fork"));
  if (pid == 0) {
    StartChild(parent, null_in.get(), out.write.get(), err_write, command.no_network, argv[0], argv.data(),
               envp.data());
  }

  // The guard comes first, so any later failure ends the child. The parent then drops its write
  // ends, without which its reads would never see end of file.
  Child child(pid);
  ::close(out.write.Release());
  ::close(err.write.Release());
  Outcome outcome;
  const int err_read = command.merge_stderr ? -1 : err.read.get();
  TRY(Drain(command, out.read.get(), err_read, outcome));
  const int status = child.Reap();
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  return outcome;
}

bool NetworkIsolationAvailable() {
  // Tried in a forked child, because unshare would move the server itself into the new namespaces.
  static const bool available = [] {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) ::_exit(::unshare(kIsolation) == 0 ? 0 : 1);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return available;
}

}  // namespace tallowmere::media
