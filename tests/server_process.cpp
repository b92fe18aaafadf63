/*
 * Runs the server executable for the tests, either as a long-lived child or as a command that runs
 * to its end. Start spawns the child and polls it, Reap collects its exit status, and Wait and
 * Stop are both built on Reap. They share pid_, which is positive while there is a child to signal
 * or collect, and exit_status_, which keeps the result afterwards. Output goes to files beside the
 * data folder, where Log and RunCommand read it back. PrepareOwnedData chains several commands to
 * make a folder ready for a first start.
 */
#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <thread>

#include <boost/json/parse.hpp>

#include "testutil/testutil.h"

namespace tallowmere::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The upper bound for one request; without it a server that accepts but never answers could hold a
// test for as long as the caller's own timeout.
constexpr std::chrono::milliseconds kRequestLimit = std::chrono::seconds(10);

// The settings that give a child started on `data_dir` the drive figures of
// the test's own (fake_drive.c) for everything in the folder beside it: a
// 100 GiB drive with 50 GiB free. None where ctest names no library.
std::vector<std::string> FakeDriveSettings(const std::filesystem::path& data_dir) {
  const char* library = std::getenv("TALLOWMERE_FAKE_DRIVE_LIBRARY");
  if (library == nullptr || *library == '\0') return {};
  const char* preloaded = std::getenv("LD_PRELOAD");
  // The test's library goes first and any library already preloaded is kept after it, separated by
  // a colon, as in "fake.so:other.so".
  std::string preload = std::string("LD_PRELOAD=") + library;
  if (preloaded != nullptr && *preloaded != '\0') preload += std::string(":") + preloaded;
  // The shifts turn GiB into bytes: 100 becomes 107374182400 and 50 becomes 53687091200. Both
  // exceed 32 bits, hence int64_t. The root is the parent folder, so a volume beside the data
  // folder is covered too.
  return {preload, "TALLOWMERE_TEST_DRIVE=" + std::to_string(int64_t{100} << 30) + " " + std::to_string(int64_t{50} << 30),
          "TALLOWMERE_TEST_DRIVE_ROOT=" + data_dir.parent_path().string()};
}

}  // namespace

// The log path is built from the member, as the parameter has been moved from by then; this needs
// data_dir_ to be declared before log_path_. A folder "x/data" logs to "x/data.log".
ServerProcess::ServerProcess(std::filesystem::path data_dir, std::vector<std::string> args)
    : data_dir_(std::move(data_dir)), args_(std::move(args)), log_path_(data_dir_.string() + ".log") {}

// Kills a child that a test left running, for example after a failed assertion, and collects it so
// that no process outlives the object.
ServerProcess::~ServerProcess() {
  if (pid_ > 0) Stop(SIGKILL, std::chrono::seconds(5));
}

// Returning true means that "/healthz" gave 200. After false for an early exit, the status is
// available from Wait; after false for the time limit, the child still runs until Stop or the
// destructor ends it.
bool ServerProcess::Start(std::chrono::seconds limit) {
  port_ = testutil::FreePort();
  std::vector<std::string> words = {testutil::ServerBinary(), "serve"};
  words.insert(words.end(), args_.begin(), args_.end());
  std::vector<char*> argv = testutil::CStrings(words);

  std::vector<std::string> settings = {"TALLOWMERE_DATA_DIR=" + data_dir_.string(),
                                       "TALLOWMERE_LISTEN=127.0.0.1:" + std::to_string(port_)};
  settings.insert(settings.end(), extra_env_.begin(), extra_env_.end());
  std::ranges::move(FakeDriveSettings(data_dir_), std::back_inserter(settings));
  std::vector<std::string> env_text = testutil::ChildEnvironment(settings, "TALLOWMERE_");
  std::vector<char*> envp = testutil::CStrings(env_text);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard error becomes the log, readable by the user alone and truncated, so it holds the
  // latest start; standard output is dropped.
  posix_spawn_file_actions_addopen(&actions, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // posix_spawn returns the error number itself and takes argv[0] as a path, without searching
  // PATH.
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;

  auto give_up = Clock::now() + limit;
  while (Clock::now() < give_up) {
    // Checked before the request, so that a server which exits at once ends the wait now and not
    // when the limit runs out.
    if (Reap()) return false;
    if (Fetch("/healthz").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// WNOHANG makes waitpid return 0 while the child runs, which counts as not ended. Once it is
// collected, pid_ is cleared, because the system may give the number to another process and a
// later signal would hit that one.
bool ServerProcess::Reap() {
  int status = 0;
  if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  // Follows the shell's convention for a death by signal: SIGKILL is 9, so the status becomes 137.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

// Returns at once when the status is already stored, and an empty optional when the limit passes
// first; it sends no signal.
std::optional<int> ServerProcess::Wait(std::chrono::seconds limit) {
  auto give_up = Clock::now() + limit;
  while (!exit_status_ && Clock::now() < give_up) {
    if (!Reap()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return exit_status_;
}

// Gives an empty optional when there is no child to stop, even if one ended earlier; Wait is the
// way to read that status.
std::optional<int> ServerProcess::Stop(int signal, std::chrono::seconds limit) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, signal);
  auto status = Wait(limit);
  // The wait can block here because SIGKILL cannot be caught or ignored. The status is thrown
  // away, so the caller sees an empty result and not 137.
  if (!status && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return status;
}

std::string ServerProcess::BaseURL() const {
  return base_url_.empty() ? "http://127.0.0.1:" + std::to_string(port_) : base_url_;
}

std::string ServerProcess::Log() const { return testutil::ReadFile(log_path_); }

// The shorter of the two timeouts wins: a caller asking for 60 seconds gets 10, one asking for 2
// keeps 2. A transfer may fail after its status line has arrived, so the status is cleared to keep
// a broken 200 from passing as a success.
Response ServerProcess::Fetch(const std::string& path, const RequestOptions& options) const {
  RequestOptions bounded = options;
  bounded.timeout = std::min(options.timeout, kRequestLimit);
  Response response = testutil::Fetch(BaseURL() + path, bounded);
  if (response.code != CURLE_OK) response.status = 0;
  return response;
}

// Input and output go through files and not pipes, so a command that writes a lot cannot block on
// a full pipe while this function waits for it. The input file must be written before the spawn,
// as the child opens it on starting.
int RunCommand(const std::filesystem::path& data_dir, std::vector<std::string> args, std::string* output,
               const std::string& input) {
  std::vector<std::string> words = {testutil::ServerBinary()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv = testutil::CStrings(words);
  std::vector<std::string> settings = FakeDriveSettings(data_dir);
  settings.push_back("TALLOWMERE_DATA_DIR=" + data_dir.string());
  std::vector<std::string> env_text = testutil::ChildEnvironment(settings, "TALLOWMERE_");
  std::vector<char*> envp = testutil::CStrings(env_text);
  const std::string out_path = data_dir.string() + ".command-output";
  const std::string in_path = data_dir.string() + ".command-input";
  testutil::WriteFile(in_path, input);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so this must follow the opening of descriptor
  // 1; both streams then share one file and one position.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // Waits without a limit, so a command that hangs holds the test. On either return of -1,
  // `output` is left untouched.
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (output) *output = testutil::ReadFile(out_path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The overload with an error code does not throw, so an HTML page, an empty body or a JSON array
// all give an empty object and the caller's own check fails with its message.
boost::json::object JsonOf(const Response& r) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  return !ec && v.is_object() ? v.as_object() : boost::json::object{};
}

// if_contains looks the key up without inserting it, so a const object will do; a number or null
// under the key gives "" too.
std::string TextOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// The order counts: the commands after "migrate" work on the schema it creates. The first failure
// ends the run, and its text starts with the command's first word, as in "storage: ...".
std::string PrepareOwnedData(const std::filesystem::path& data_dir, const std::string& config, const std::string& owner,
                             const std::string& password, const std::filesystem::path& volume) {
  std::filesystem::create_directories(volume);
  for (std::vector<std::string> command : {std::vector<std::string>{"migrate", "-config", config, "up"},
                                           {"admin", "init-keys", "-config", config},
                                           {"admin", "create-owner", "-config", config, "-username", owner,
                                            "-password-stdin"},
                                           // The smallest reserve on the test's 100 GiB drive.
                                           {"storage", "add", "-config", config, "-path", volume.string(),
                                            "-reserve-mib", "1024"}}) {
    std::string out;
    // The password is on standard input for all four commands, but just "create-owner" is told to
    // read it there, which keeps it out of the argument list.
    if (RunCommand(data_dir, command, &out, password + "\n") != 0) return command[0] + ": " + out;
  }
  return "";
}

}  // namespace tallowmere::testing
