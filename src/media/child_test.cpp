#include "media/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "testutil/testutil.h"

namespace tallowmere::media {
namespace {

using namespace std::chrono_literals;

Outcome MustRun(const Command& command) {
  auto outcome = media::Run(command);
  if (!outcome) ADD_FAILURE() << outcome.error().Message();
  return outcome.value_or(Outcome{});
}

std::string Field(const std::string& text, const std::string& name) {
  const size_t at = text.find(name + "=");
  if (at == std::string::npos) return "<missing " + name + ">";
  const size_t start = at + name.size() + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// What the child sees of its own set-up, one "name=value" a line.
constexpr const char* kInspect = R"SH(
env | sort | tr '\n' ' ' | sed 's/ $//' | sed 's/^/env=/'; echo
echo "nice=$(cut -d' ' -f19 /proc/self/stat)"
echo "sid=$(cut -d' ' -f6 /proc/self/stat) pid=$$"
echo "blocked=$(grep SigBlk /proc/$$/status | cut -f2)"
echo "ignored=$(grep SigIgn /proc/$$/status | cut -f2)"
echo "fds=$(ls /proc/self/fd | tr '\n' ' ')"
echo "stdin=$(cat | wc -c)"
echo "tty=$(cat /proc/$$/stat | cut -d' ' -f7)"
)SH";

TEST(Run, ChildGetsTheHardenedSetUpWhateverTheServerBlocksOrIgnores) {
  // The server's own state: SIGTERM and SIGINT blocked, SIGPIPE ignored,
  // and a descriptor left open without close-on-exec.
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  const int leak = ::dup(2);

  Outcome out = MustRun({.program = "/bin/sh", .args = {"-c", kInspect}});

  ::close(leak);
  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);

  EXPECT_EQ(out.exit_status, 0) << out.err;
  // sh adds PWD itself; nothing else of ours reaches the child.
  EXPECT_EQ(Field(out.out, "env"), "LANG=C PATH=/usr/bin:/bin PWD=" + std::filesystem::current_path().string());
  EXPECT_EQ(Field(out.out, "nice"), "10");
  const std::string ids = Field(out.out, "sid");
  EXPECT_EQ(ids.substr(0, ids.find(' ')), ids.substr(ids.find("pid=") + 4)) << "the child leads its own session";
  EXPECT_EQ(Field(out.out, "blocked"), "0000000000000000");
  EXPECT_EQ(Field(out.out, "ignored"), "0000000000000000");
  // 0, 1, 2 and the one ls opens to list them.
  EXPECT_EQ(Field(out.out, "fds"), "0 1 2 3 ");
  EXPECT_EQ(Field(out.out, "stdin"), "0");
  EXPECT_EQ(Field(out.out, "tty"), "0") << "no controlling terminal";
}

TEST(Run, OutputIsCollectedStreamedOrMergedAndStderrIsCapped) {
  const std::string script = "printf out1; printf err1 >&2; head -c 200000 /dev/zero >&2; printf out2; exit 3";
  Outcome apart = MustRun({.program = "/bin/sh", .args = {"-c", script}});
  EXPECT_EQ(apart.exit_status, 3);
  EXPECT_FALSE(apart.Ok());
  EXPECT_EQ(apart.out, "out1out2");
  EXPECT_TRUE(apart.err.starts_with("err1"));
  EXPECT_EQ(apart.err.size(), size_t{64} << 10);

  StringWriter sink;
  Outcome streamed = MustRun({.program = "/bin/sh", .args = {"-c", "head -c 1000000 /dev/zero | tr '\\0' a"}, .out = &sink});
  EXPECT_EQ(streamed.exit_status, 0);
  EXPECT_EQ(streamed.out, "");
  EXPECT_EQ(sink.str(), std::string(1'000'000, 'a'));

  Outcome merged = MustRun({.program = "/bin/sh", .args = {"-c", "printf a; printf b >&2"}, .merge_stderr = true});
  EXPECT_EQ(merged.out, "ab");
}

// Gone, or a zombie that nobody has reaped yet.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, comm, state;
  return static_cast<bool>(stat >> pid_text >> comm >> state) && state != "Z";
}

pid_t ReadPid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(Run, TimeLimitAndCancellationEndTheWholeGroup) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    bool cancel;
    const ErrorKind* kind;
  };
  for (const Case& c : {Case{"timeout", 300ms, false, &ErrTimedOut}, Case{"cancel", 30s, true, &ErrCancelled}}) {
    SCOPED_TRACE(c.name);
    const auto pid_file = dir.path() / c.name;
    // The grandchild is what a plain kill of the child would leave behind;
    // it writes its pid before the parent tells us it is ready.
    const std::string script = "sleep 60 & echo $! > " + pid_file.string() + "; echo ready; wait";
    std::stop_source stop;
    // Cancels once the child has said it is ready.
    class CancelOnReady final : public Writer {
     public:
      CancelOnReady(std::stop_source& s, bool on) : s_(s), on_(on) {}
      Status Write(std::string_view) override {
        if (on_) s_.request_stop();
        return {};
      }

     private:
      std::stop_source& s_;
      bool on_;
    } sink(stop, c.cancel);
    auto outcome = media::Run({.program = "/bin/sh", .args = {"-c", script}, .timeout = c.timeout, .stop = stop.get_token(), .out = &sink});
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().Is(*c.kind)) << outcome.error().Message();
    const pid_t grandchild = ReadPid(pid_file);
    ASSERT_GT(grandchild, 0);
    // Killed and, being reparented to init or a subreaper, reaped shortly.
    for (int i = 0; i < 100 && Alive(grandchild); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(Alive(grandchild));
  }
}

TEST(Run, AProgramThatCannotStartExitsWith127) {
  Outcome out = MustRun({.program = "/nonexistent/ffprobe"});
  EXPECT_EQ(out.exit_status, 127);
}

}  // namespace
}  // namespace tallowmere::media
