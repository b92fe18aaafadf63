/*
 * Runs the SMTP server that the mail tests talk to, as a child process shared by a whole suite.
 * SetUpTestSuite creates an SmtpProcess, which makes a certificate, spawns the Python script and
 * learns its three ports from a line on its standard output. A failure on the way is kept as text
 * in problem rather than raised, and SetUp turns it into a skip or a failure for each test.
 * Messages come back through files in the mailbox folder, which SetUp empties so that tests do not
 * see each other's mail.
 */
#include "mail/smtp_server_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>

#include "testutil/testutil.h"

extern char** environ;

namespace tallowmere::mail {
namespace {

namespace fs = std::filesystem;
constexpr const char* kPython = "/usr/bin/python3";

fs::path ServerScript() {
  // The variable takes precedence over __FILE__, which holds the path as given at build time and
  // may not lead to the sources at run time.
  if (const char* root = std::getenv("TALLOWMERE_SOURCE_DIR")) return fs::path(root) / "src/mail/testdata/smtp_server.py";
  return fs::path(__FILE__).parent_path() / "testdata/smtp_server.py";
}

// Runs a program to its end; true when it exits with status 0.
bool Run(std::vector<std::string> args) {
  // The pointers refer into args, so args must not change until the spawn is done. The closing
  // null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the first argument must be a path to the program. It
  // returns the error number itself, and 0 on success.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One server and its files. The destructor body runs before the members are destroyed, so the
// process has ended by the time dir goes away.
struct SmtpProcess {
  testutil::TempDir dir;
  pid_t pid = -1;
  uint16_t starttls = 0, implicit = 0, plain = 0;
  std::string problem;  // why the server is not there

  fs::path Mailbox() const { return dir / "mailbox"; }

  void Start() {
    // Importing the module in a throwaway run tells a missing aiosmtpd apart from a server that
    // fails to start.
    if (::access(kPython, X_OK) != 0 || !Run({kPython, "-c", "import aiosmtpd"})) {
      problem = "/usr/bin/python3 with aiosmtpd (python3-aiosmtpd) is required";
      return;
    }
    std::string openssl = testutil::FindProgram("openssl");
    if (openssl.empty() ||
        !Run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
              "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout",
              (dir / "smtp.key").string(), "-out", (dir / "smtp.crt").string()})) {
      problem = "openssl could not make the test certificate";
      return;
    }
    Spawn();
  }

  void Spawn() {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the dup2 below gives it a standard
    // output without that flag.
    if (pipe2(out, O_CLOEXEC) != 0) {
      problem = "pipe failed";
      return;
    }
    std::vector<std::string> args = {kPython,
                                     ServerScript().string(),
                                     Mailbox().string(),
                                     (dir / "smtp.crt").string(),
                                     (dir / "smtp.key").string(),
                                     SmtpServerTest::kUser,
                                     SmtpServerTest::kPassword};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log = (dir / "server.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the pipe would never report end of file when the
    // child exits early.
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      // After a failed spawn the content of pid is unspecified, and Stop must not signal some
      // other process.
      pid = -1;
      problem = "cannot start the SMTP server";
      return;
    }
    std::string line = ReadReadyLine(out[0]);
    close(out[0]);
    std::istringstream words(line);
    std::string word;
    // The first word is "READY" and is dropped. Each later one is name=port: in "plain=2525" the =
    // is at 5, so the number starts at 6. An empty line leaves the three ports at 0, which is
    // reported below.
    words >> word;
    while (words >> word) {
      auto eq = word.find('=');
      auto port = static_cast<uint16_t>(std::stoi(word.substr(eq + 1)));
      if (word.starts_with("starttls=")) starttls = port;
      if (word.starts_with("implicit=")) implicit = port;
      if (word.starts_with("plain=")) plain = port;
    }
    if (!starttls || !implicit || !plain) {
      // The log is read before Stop, and its text becomes part of the reason shown by each test.
      problem = "the SMTP server did not start: " + testutil::ReadFile(log);
      Stop();
    }
  }

  // Waits up to about 20 seconds for a full line. Polling in steps of 200 ms lets the deadline be
  // checked while the child is silent, and end of file stops the wait at once. Output that does
  // not begin with "READY " gives an empty string.
  static std::string ReadReadyLine(int fd) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buffer[256];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    return line.starts_with("READY ") ? line.substr(0, line.find('\n')) : "";
  }

  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Waiting reaps the child, so no zombie remains; with pid back at -1 a second Stop does
    // nothing.
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  ~SmtpProcess() { Stop(); }
};

// Holds the server between the static suite hooks. It is null outside a suite, so the accessors
// below may be used only between SetUpTestSuite and TearDownTestSuite.
std::unique_ptr<SmtpProcess>& TheServer() {
  static std::unique_ptr<SmtpProcess> server;
  return server;
}

}  // namespace

void SmtpServerTest::SetUpTestSuite() {
  TheServer() = std::make_unique<SmtpProcess>();
  TheServer()->Start();
}

void SmtpServerTest::TearDownTestSuite() { TheServer().reset(); }

void SmtpServerTest::SetUp() {
  const SmtpProcess& server = *TheServer();
  if (!server.problem.empty()) {
    // Both macros return from SetUp, so the mailbox is not touched without a server.
    if (testutil::RequireAll()) GTEST_FAIL() << server.problem;
    GTEST_SKIP() << server.problem;
  }
  EmptyMailbox();
}

void SmtpServerTest::EmptyMailbox() {
  std::error_code ignored;
  // With the error_code overload a folder that cannot be opened gives an empty range instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(TheServer()->Mailbox(), ignored)) fs::remove(entry.path(), ignored);
}

uint16_t SmtpServerTest::StartTlsPort() { return TheServer()->starttls; }
uint16_t SmtpServerTest::ImplicitTlsPort() { return TheServer()->implicit; }
uint16_t SmtpServerTest::PlainPort() { return TheServer()->plain; }
std::string SmtpServerTest::CaFile() { return (TheServer()->dir / "smtp.crt").string(); }

Settings SmtpServerTest::AccountSettings() {
  Settings settings;
  settings.host = "localhost";
  settings.port = 587;
  settings.username = kUser;
  settings.from = "Fernholt <noreply@example.org>";
  settings.password = kPassword;
  return settings;
}

ClientOptions SmtpServerTest::OptionsFor(uint16_t port) {
  ClientOptions options;
  options.extra_ca_file = CaFile();
  options.time_limit = std::chrono::seconds(10);
  // The port is captured by value because the function is called after OptionsFor has returned.
  // The host and port the client asked for are left unnamed and ignored.
  options.dial = [port](const std::string&, uint16_t, std::chrono::milliseconds timeout, std::stop_token stop) {
    return Connection::Dial("127.0.0.1", port, timeout, std::move(stop));
  };
  return options;
}

std::vector<std::string> SmtpServerTest::Received() {
  std::vector<fs::path> files;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(TheServer()->Mailbox(), ignored)) {
    if (entry.path().extension() == ".eml") files.push_back(entry.path());
  }
  // Directory iteration has no defined order; the file names supply it.
  std::sort(files.begin(), files.end());
  std::vector<std::string> messages;
  for (const auto& file : files) messages.push_back(testutil::ReadFile(file));
  return messages;
}

}  // namespace tallowmere::mail
