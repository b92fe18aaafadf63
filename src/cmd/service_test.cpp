/*
 * Checks the unit text, the system-folder rule and the starter configuration by direct calls, and
 * the rest by running the real server binary and looking at its exit status, output and the files
 * it leaves. Child spawns a process with its output sent to files, and RunToEnd wraps it for
 * commands that end by themselves. Three fixtures give those processes a world in a temporary
 * folder: a root tree for the installer, a data folder owned by another account, and a notify
 * socket on which the test hears what systemd would hear. Children of one folder share the names
 * child.out and child.err, so they run one after the other and their output is read before the
 * next starts. The installer and ownership tests need root and skip themselves without it.
 */
#include "cmd/service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "cmd/commands.h"
#include "testutil/http_client.h"
#include "testutil/testutil.h"

namespace tallowmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The status of -1 stands for a process that gave no result, since a real exit status lies between
// 0 and 255 and a death by signal is reported as 128 plus its number.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// A child with the test's environment less TALLOWMERE_*, plus `env`; its
// output goes to files in `dir`, its input comes from `input`.
class Child {
 public:
  // Starts the process at once. The pointer arrays args and envp refer to strings kept elsewhere,
  // so argv is taken by value and env_text is a named local: both must live until posix_spawn
  // returns, after which the child has its own copy.
  Child(const fs::path& dir, std::vector<std::string> argv, const std::vector<std::string>& env,
        const fs::path& input = "/dev/null", std::optional<fs::path> err = std::nullopt)
      : out_(dir / "child.out"), err_(err.value_or(dir / "child.err")) {
    std::vector<char*> args = testutil::CStrings(argv);
    std::vector<std::string> env_text = testutil::ChildEnvironment(env, "TALLOWMERE_");
    std::vector<char*> envp = testutil::CStrings(env_text);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    // O_TRUNC drops what an earlier child in the same folder wrote, so a reader sees the output of
    // the latest one alone.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn does not search PATH, unlike posix_spawnp, so argv[0] must be a path; that is
    // why callers pass other programs through FindProgram. On failure pid_ is set back to -1,
    // which the other methods read as no child.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Kills and reaps a child that still runs, so a test that fails half way leaves neither a server
  // nor a zombie behind. After a successful Wait pid_ is -1 and nothing is signalled.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Is -1 when the spawn failed or Wait has already collected the child. Check it before passing
  // it to kill, where -1 means all processes the caller may signal.
  pid_t Pid() const { return pid_; }

  // The exit status, or nullopt when the child still runs after `limit`.
  std::optional<Finished> Wait(std::chrono::seconds limit = 60s) {
    // The steady clock keeps the deadline right when the system time is changed during the wait.
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      // WNOHANG makes this a poll. It comes before the deadline test, so even a limit of 0s looks
      // at the child at least once, which the health loops below rely on.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process is reaped here and its number may be given to another, so it is forgotten
        // before the destructor could kill a stranger.
        pid_ = -1;
        // A signal death is mapped as a shell does it: SIGKILL is 9 and gives 137, SIGTERM is 15
        // and gives 143. A server that dies of SIGTERM instead of handling it thus fails a check
        // for status 0.
        return Finished{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), testutil::ReadFile(out_),
                        testutil::ReadFile(err_)};
      }
      if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    // Reached without a child: the spawn failed, or an earlier Wait took the result. A result is
    // handed out once, so callers must keep it.
    return std::nullopt;
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
};

// Runs a command and waits up to the 60 seconds of Wait. A command that overruns is killed when
// child goes out of scope, and the caller gets status -1 with empty texts, which fails a check for
// 0 as well as one for 1.
Finished RunToEnd(const fs::path& dir, std::vector<std::string> argv, const std::vector<std::string>& env = {},
                  const fs::path& input = "/dev/null") {
  Child child(dir, std::move(argv), env, input);
  std::optional<Finished> finished = child.Wait();
  return finished ? *finished : Finished{};
}

// Uses lstat, so for a symbolic link the answer is the owner of the link and not of its target. A
// missing path gives the largest uid_t, which equals the "no user" value of ServiceUser; tests
// therefore first assert that the user exists.
uid_t OwnerOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}
gid_t GroupOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
}

// Version 252 lies below the 254 that RestartSteps= needs, so the expected text has RestartSec=5
// and no stepped delay.
TEST(ServiceUnit, NamesTheServerItsUserAndRestartPolicy) {
  ServiceUnit unit{.display_name = "Fernholt",
                   .executable = "/usr/bin/tallowmere",
                   .config_path = "/var/lib/tallowmere/config.toml",
                   .systemd_version = 252};
  // The whole text is compared, so an added, dropped or moved directive shows here.
  EXPECT_EQ(UnitText(unit),
            "[Unit]\n"
            "Description=Fernholt: your tallowmere for files, photos, music and videos.\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/usr/bin/tallowmere\" serve -migrate -config \"/var/lib/tallowmere/config.toml\"\n"
            "User=tallowmere\n"
            "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
            "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "TimeoutStopSec=30\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");

  // 254 is the first version that gets the two extra lines, and they must follow RestartSec=
  // directly.
  unit.systemd_version = 254;
  EXPECT_NE(UnitText(unit).find("RestartSec=5\nRestartSteps=2\nRestartMaxDelaySec=120\n"), std::string::npos);

  unit.system_account = true;
  EXPECT_EQ(UnitText(unit).find("User="), std::string::npos);
  // The shortened word matches both AmbientCapabilities= and CapabilityBoundingSet=, so one search
  // covers the two lines that go away together with User=.
  EXPECT_EQ(UnitText(unit).find("Capabilit"), std::string::npos);
}

// The name and the paths come from the configuration and the command line, while a unit file is
// read line by line and expands % and $. A line break let through in the name would start a
// directive of its own.
TEST(ServiceUnit, OutsideTextCannotAddLinesOrExpand) {
  ServiceUnit unit{.display_name = "Ours\nExecStartPre=/bin/sh %h",
                   .executable = "/opt/my \"apps\"/tallowmere",
                   .config_path = "/srv/100%/$HOME\\x.toml"};
  const std::string text = UnitText(unit);
  // The line break has become a space, and %h, which systemd would replace with a home folder, has
  // become %%h, which it prints as %h.
  EXPECT_NE(text.find("Description=Ours ExecStartPre=/bin/sh %%h: your"), std::string::npos) << text;
  // Within the quotes of ExecStart= a quote and a backslash each get a backslash in front, %
  // becomes %% and $ becomes $$. Without the C++ escapes the second path reads
  // /srv/100%%/$$HOME\\x.toml, which systemd turns back into the real path.
  EXPECT_NE(text.find("ExecStart=\"/opt/my \\\"apps\\\"/tallowmere\" serve -migrate -config "
                      "\"/srv/100%%/$$HOME\\\\x.toml\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\nExecStartPre"), std::string::npos);
}

TEST(ServiceGrant, SystemFoldersAreNeverHandedOver) {
  // Two kinds of folder are refused: trees such as /etc, /usr, /proc and /run with what lies below
  // them, and shared parents such as /var/lib, /home and /tmp, whose subfolders may be handed
  // over.
  for (const char* refused : {"/", "/etc", "/etc/tallowmere", "/usr", "/usr/local/share", "/var", "/var/lib", "/home",
                              "/tmp", "/proc/1", "/run/tallowmere"}) {
    EXPECT_TRUE(IsSystemFolder(refused)) << refused;
  }
  // /etcetera begins with the letters of /etc but is not inside it, so the rule must compare whole
  // path components and not string prefixes.
  for (const char* allowed : {"/var/lib/tallowmere", "/srv/photos", "/home/alice/cloud", "/tmp/test-data", "/etcetera",
                              "/mnt/disk/tallowmere"}) {
    EXPECT_FALSE(IsSystemFolder(allowed)) << allowed;
  }
}

TEST(DefaultConfig, WritesTheStarterTextWithItsModes) {
  testutil::TempDir dir;
  // The etc folder does not exist yet: writeDefaultConfig has to create it, and its mode is
  // checked below.
  const fs::path path = dir.path() / "etc" / "config.toml";
  auto wrote = writeDefaultConfig(path, "/srv/our \"data\"", 9090);
  ASSERT_TRUE(wrote) << wrote.error().Message();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(testutil::ReadFile(path),
            "# Fernholt server configuration. Keys are documented in config.example.toml.\n"
            "data_dir = \"/srv/our \\\"data\\\"\"\n"
            "listen = \"0.0.0.0:9090\"\n\n"
            "[branding]\n"
            "product_name = \"Fernholt\"\n\n"
            "[storage]\n"
            "trash_retention_days = 30\n\n"
            "[media]\n"
            "workers = 2\n");
  // The group may read the file and others may not. The installer later gives the file the service
  // user's group, which is how a server that is not root gets to read a file owned by root.
  EXPECT_EQ(testutil::ModeOf(path), 0640u);
  EXPECT_EQ(testutil::ModeOf(path.parent_path()), 0750u);
  // Reading the file back shows that the quotes in the folder name were escaped as TOML wants
  // them, and not just as the text above expects.
  auto loaded = config::Load(path.string());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->data_dir, "/srv/our \"data\"");

  // An existing file is kept, whatever the other arguments say.
  testutil::WriteFile(path, "mine\n");
  // Both arguments would be refused for a new file, as the next test shows, so this succeeds only
  // because the existing file is noticed before they are checked.
  auto again = writeDefaultConfig(path, "relative", 0);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(testutil::ReadFile(path), "mine\n");
}

TEST(DefaultConfig, RefusesBadPortsAndRelativeFoldersWritingNothing) {
  struct Case {
    int port;
    std::string data_dir;
    std::string error;
  };
  // 0 and 65536 are the nearest values outside the valid range of 1 to 65535.
  for (const Case& c :
       {Case{0, "/srv/data", "port 0 is not valid"}, Case{65536, "/srv/data", "port 65536 is not valid"},
        Case{70000, "/srv/data", "port 70000 is not valid"},
        Case{8080, "data", "data directory must be an absolute path"}}) {
    testutil::TempDir dir;
    const fs::path path = dir.path() / "etc" / "config.toml";
    auto wrote = writeDefaultConfig(path, c.data_dir, c.port);
    ASSERT_FALSE(wrote) << c.port;
    EXPECT_EQ(wrote.error().Message(), c.error);
    // The missing parent folder shows that the arguments are checked before the first folder is
    // made, so a refusal leaves nothing to tidy up.
    EXPECT_FALSE(fs::exists(path.parent_path())) << c.error;
  }
}

// The installer on a root tree of the test's own: its /etc gets the unit,
// the user and the wants link; the machine's /etc is never touched.
class ServiceInstall : public testing::Test {
 protected:
  // A missing binary is a failure, because the build should supply it, while missing root rights
  // or tools merely skip the test.
  void SetUp() override {
    ASSERT_FALSE(testutil::ServerBinary().empty()) << "TALLOWMERE_BINARY is not set";
    if (::geteuid() != 0) GTEST_SKIP() << "the installer needs root";
    SKIP_WITHOUT("systemctl");
    SKIP_WITHOUT("useradd");
    fs::create_directories(root_ / "etc");
    // The machine may have a tallowmere user of its own, so its presence is noted here and
    // TearDown looks for a change rather than for absence.
    machine_had_user_ = ::getpwnam("tallowmere") != nullptr;
  }
  void TearDown() override {
    EXPECT_EQ(::getpwnam("tallowmere") != nullptr, machine_had_user_) << "no user is made on the machine";
  }

  // Runs one service command against the test's own tree. The root variable moves the unit, the
  // links and the user files under root_, and ProgramData moves the default configuration to
  // pd/tallowmere/config.toml in the temporary folder.
  Finished Service(std::vector<std::string> words) {
    words.insert(words.begin(), {testutil::ServerBinary(), "service"});
    return RunToEnd(dir_.path(), std::move(words),
                    {"TALLOWMERE_TEST_SERVICE_ROOT=" + root_.string(), "ProgramData=" + (dir_.path() / "pd").string()});
  }

  // The service user's ids in the test root's passwd file.
  std::pair<uid_t, gid_t> ServiceUser() {
    // getpwnam would ask the machine's user database, so the file in the test root is opened by
    // hand and read with fgetpwent. A missing file or user gives -1 for both ids.
    FILE* file = std::fopen((root_ / "etc/passwd").c_str(), "r");
    if (!file) return {-1, -1};
    std::pair<uid_t, gid_t> ids{-1, -1};
    while (const passwd* entry = ::fgetpwent(file)) {
      // The ids are copied at once, because fgetpwent reuses its buffer for the next entry.
      if (std::string_view(entry->pw_name) == "tallowmere") ids = {entry->pw_uid, entry->pw_gid};
    }
    std::fclose(file);
    return ids;
  }

  fs::path Unit() const { return root_ / "etc/systemd/system/tallowmere.service"; }
  fs::path WantsLink() const { return root_ / "etc/systemd/system/multi-user.target.wants/tallowmere.service"; }

  // Must stay ahead of root_, whose initial value uses it: members are initialised in the order of
  // declaration.
  testutil::TempDir dir_;
  fs::path root_ = dir_.path() / "root";
  bool machine_had_user_ = false;
};

// Follows one installation through its life: install, a second install, the commands that need a
// running systemd, uninstall, and the commands once nothing is installed. Each part relies on the
// state that the one before left.
TEST_F(ServiceInstall, InstallsAUnitSystemdAcceptsAndUninstallsIt) {
  const fs::path config = dir_.path() / "pd" / "tallowmere" / "config.toml";
  Finished installed = Service({"install"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, fmt::format("wrote {}\ninstalled the Fernholt service (tallowmere)\n"
                                       "start it with: tallowmere service start\n",
                                       config.string()));

  const std::string unit = testutil::ReadFile(Unit());
  // The installer writes the resolved path of the program, so the expected path goes through
  // canonical too; otherwise a symbolic link in the build folder would make them differ.
  EXPECT_NE(unit.find(fmt::format("ExecStart=\"{}\" serve -migrate -config \"{}\"\n",
                                  fs::canonical(testutil::ServerBinary()).string(), config.string())),
            std::string::npos)
      << unit;
  EXPECT_EQ(testutil::ModeOf(Unit()), 0644u);
  // The target is the path as seen from inside the root tree, without the test's prefix, so the
  // link leads nowhere useful from outside. That is why the link itself is read here and looked
  // for with is_symlink later.
  EXPECT_EQ(fs::read_symlink(WantsLink()), "/etc/systemd/system/tallowmere.service");

  SKIP_WITHOUT("systemd-analyze");
  Finished verified = RunToEnd(dir_.path(), {testutil::FindProgram("systemd-analyze"), "verify", Unit().string()});
  EXPECT_EQ(verified.status, 0);
  EXPECT_EQ(verified.err, "") << "systemd-analyze warns on standard error";

  // The user owns its data folder; the configuration stays root's, its group may read it.
  const auto [uid, gid] = ServiceUser();
  // Without this, a missing user and a missing folder would both read as -1 and the ownership
  // check below would pass.
  ASSERT_NE(uid, static_cast<uid_t>(-1)) << "no service user in the root's passwd";
  EXPECT_EQ(OwnerOf(config.parent_path()), uid);
  EXPECT_EQ(OwnerOf(config), 0u);
  EXPECT_EQ(GroupOf(config), gid);
  EXPECT_EQ(testutil::ModeOf(config), 0640u);

  // A second install does not overwrite the unit, even with the same arguments.
  Finished twice = Service({"install"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "error: the tallowmere service is already installed; uninstall it first to change it\n");

  // Here PID 1 is no systemd: the running service cannot be asked.
  for (const char* word : {"start", "stop", "status"}) {
    // On a machine that systemd did boot this refusal does not occur, so the loop ends before it
    // calls the real service manager.
    if (fs::exists("/run/systemd/system")) break;
    Finished refused = Service({word});
    EXPECT_EQ(refused.status, 1) << word;
    EXPECT_EQ(refused.err, "error: systemd is not running; `tallowmere serve` runs the server on the console\n")
        << word;
  }

  Finished removed = Service({"uninstall"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "service removed; your files, database and configuration were not touched\n");
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_FALSE(fs::is_symlink(WantsLink()));
  EXPECT_TRUE(fs::exists(config));

  // Asking for the status of a service that is not there is an answer and not an error: it exits 0
  // and writes to standard output, unlike the three commands below.
  Finished status = Service({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "not installed\n");
  for (const char* word : {"uninstall", "start", "stop"}) {
    EXPECT_EQ(Service({word}).err, "error: the tallowmere service is not installed\n") << word;
  }
}

TEST_F(ServiceInstall, HandsOverTheDataFolderWithoutFollowingLinks) {
  const fs::path data = dir_.path() / "data";
  const fs::path outside = dir_.path() / "outside.txt";
  const fs::path elsewhere = dir_.path() / "elsewhere";
  testutil::WriteFile(data / "blobs" / "ab" / "blob", "x");
  testutil::WriteFile(outside, "not the service's");
  testutil::WriteFile(elsewhere / "inside.txt", "not the service's either");
  // Both links lie inside the data folder and point out of it. A recursive change of owner that
  // followed them would give away files that the service has no claim to.
  fs::create_symlink(outside, data / "link-to-file");
  fs::create_directory_symlink(elsewhere, data / "link-to-folder");
  const fs::path config = dir_.path() / "cfg" / "config.toml";
  testutil::WriteFile(config, fmt::format("data_dir = \"{}\"\n", data.string()));

  Finished installed = Service({"install", "-config", config.string()});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out.find("wrote"), std::string::npos) << "an existing configuration is kept";
  const uid_t uid = ServiceUser().first;
  // Lies three levels down, so it shows that the whole tree is handed over and not just its top.
  EXPECT_EQ(OwnerOf(data / "blobs" / "ab" / "blob"), uid);
  EXPECT_EQ(OwnerOf(data / "link-to-folder"), uid) << "the link itself is the service's";
  // The test runs as root and made these files, so owner 0 means that the installer did not touch
  // them.
  EXPECT_EQ(OwnerOf(outside), 0u);
  EXPECT_EQ(OwnerOf(elsewhere), 0u);
  EXPECT_EQ(OwnerOf(elsewhere / "inside.txt"), 0u);
  // In the first install test the installer made the configuration's folder and handed it to the
  // user; here the folder was there before and keeps its owner.
  EXPECT_EQ(OwnerOf(dir_.path() / "cfg"), 0u) << "a folder the installer did not make is left alone";
}

TEST_F(ServiceInstall, TheSystemAccountRunsAsRootWithNoUserAndNoGrant) {
  Finished installed = Service({"install", "-account", "system"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  const std::string unit = testutil::ReadFile(Unit());
  EXPECT_EQ(unit.find("User="), std::string::npos) << unit;
  EXPECT_EQ(ServiceUser().first, static_cast<uid_t>(-1)) << "no service user is made";
  EXPECT_EQ(OwnerOf(dir_.path() / "pd" / "tallowmere"), 0u);
  EXPECT_TRUE(fs::is_symlink(WantsLink()));
}

TEST_F(ServiceInstall, RefusesBadInputAndStoresNothing) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // The parent folder does not exist, so its absence after each refusal shows that no
  // configuration was written.
  const std::string config = (dir_.path() / "new" / "config.toml").string();
  for (const Case& c :
       {Case{{"install", "-config", config, "-port", "70000"}, "port 70000 is not valid"},
        Case{{"install", "-config", config, "-data-dir", "data"}, "data directory must be an absolute path"},
        Case{{"bogus"}, "usage: service install|uninstall|start|stop|status [flags]"}}) {
    Finished refused = Service(c.words);
    EXPECT_EQ(refused.status, 1) << c.error;
    // Searching backwards from position 0 can match at the start only, so this is a prefix test;
    // the message may go on after the expected part.
    EXPECT_EQ(refused.err.rfind("error: " + c.error, 0), 0u) << refused.err;
    EXPECT_FALSE(fs::exists(dir_.path() / "new")) << c.error;
    EXPECT_FALSE(fs::exists(Unit())) << c.error;
  }
}

TEST_F(ServiceInstall, RefusesToHandOverTheRootFolderAndRemovesTheUnit) {
  const fs::path config = dir_.path() / "config.toml";
  // With the configuration already in place the installer has to take data_dir from it, so the bad
  // folder arrives through the file and not through a flag.
  testutil::WriteFile(config, "data_dir = \"/\"\n");
  Finished refused = Service({"install", "-config", config.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "error: cannot grant the service account access to /: / is a system folder; choose a "
            "folder of its own for data_dir\n");
  // A refused grant must not leave a unit or a wants link behind, for that would be an installed
  // service whose user cannot use its data.
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_FALSE(fs::is_symlink(WantsLink()));
  EXPECT_EQ(OwnerOf("/"), 0u);
}

TEST_F(ServiceInstall, ANonRootUserIsDeniedBeforeAnythingIsStored) {
  SKIP_WITHOUT("setpriv");
  const fs::path config = dir_.path() / "new" / "config.toml";
  fs::permissions(dir_.path(), fs::perms::all);  // the nobody user may write here, yet must not
  for (const char* word : {"install", "uninstall", "start", "stop"}) {
    // setpriv changes the ids to 65534, clears the extra groups and then runs the server in its
    // own place, so the status and the message are the server's.
    Finished denied = RunToEnd(dir_.path(),
                               {testutil::FindProgram("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups",
                                testutil::ServerBinary(), "service", word, "-config", config.string()},
                               {"TALLOWMERE_TEST_SERVICE_ROOT=" + root_.string()});
    EXPECT_EQ(denied.status, 1) << word;
    EXPECT_EQ(denied.err, "error: access denied: run it as root\n") << word;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "new"));
  EXPECT_FALSE(fs::exists(Unit()));
}

// What root runs on the console after the install leaves everything to the
// service: the server, run as the service user, signs its owner in and
// stores an upload on the volume root added.
TEST_F(ServiceInstall, RootsCommandsLeaveTheDataFolderToTheService) {
  SKIP_WITHOUT("setpriv");
  fs::permissions(dir_.path(), fs::perms(0711));  // the service user passes through to its folders
  const fs::path data = dir_.path() / "data";
  const fs::path volume = dir_.path() / "volume";
  const fs::path config = dir_.path() / "cfg" / "config.toml";
  const uint16_t port = testutil::FreePort();
  testutil::WriteFile(config, fmt::format("data_dir = \"{}\"\nlisten = \"127.0.0.1:{}\"\n"
                                          "[security.argon2]\nmemory_kib = 32768\ntime = 2\nthreads = 1\n",
                                          data.string(), port));
  // The service user has to pass through this folder to read its configuration, and the installer
  // leaves a folder it did not make as it is, so the test opens it.
  fs::permissions(config.parent_path(), fs::perms(0755));
  Finished installed = Service({"install", "-config", config.string()});
  ASSERT_EQ(installed.status, 0) << installed.err;
  const auto [uid, gid] = ServiceUser();
  ASSERT_NE(uid, static_cast<uid_t>(-1));
  // The operator gives the service its drive, as the volume check asks.
  fs::create_directory(volume);
  ASSERT_EQ(::chown(volume.c_str(), uid, gid), 0);

  const fs::path password = dir_.path() / "password";
  testutil::WriteFile(password, "a long owner password\n");
  const std::string bin = testutil::ServerBinary(), cfg = config.string();
  // These run as root, one after the other, and get the password file as standard input, though
  // create-owner alone is told to read it.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{bin, "migrate", "-config", cfg, "up"},
        {bin, "admin", "init-keys", "-config", cfg},
        {bin, "admin", "create-owner", "-config", cfg, "-username", "ada", "-password-stdin"},
        {bin, "storage", "add", "-config", cfg, "-path", volume.string(), "-reserve-mib", "1024"}}) {
    Finished ran = RunToEnd(dir_.path(), words, {}, password);
    ASSERT_EQ(ran.status, 0) << words[1] << ": " << ran.err;
  }
  // Root ran the commands, yet what they made has to belong to the service user. A database or key
  // owned by root would be out of reach for the server started below.
  for (const fs::path& made : {data / "metadata.db", data / "master.key", volume / ".tallowmere-volume",
                               volume / "blobs", volume / "tmp", volume / "thumbs"}) {
    EXPECT_EQ(OwnerOf(made), uid) << made;
  }
  EXPECT_EQ(testutil::ModeOf(data / "master.key"), 0600u);
  EXPECT_EQ(testutil::ModeOf(volume / "blobs"), 0700u);

  // Starts the server under the ids the installer chose, since no systemd is there to do it.
  // setpriv is replaced by the server, so the process that server watches and finally kills is the
  // server itself.
  Child server(dir_.path(),
               {testutil::FindProgram("setpriv"), fmt::format("--reuid={}", uid), fmt::format("--regid={}", gid),
                "--clear-groups", testutil::ServerBinary(), "serve", "-config", config.string()},
               {});
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  bool answered = false;
  // The pauses alone allow 600 times 100 ms, which is 60 seconds, and the requests add to that.
  // Wait(0s) ends the loop early when the server has exited, so a failed start does not use up the
  // whole time.
  for (int i = 0; i < 600 && !answered && !server.Wait(0s); ++i) {
    answered = askHealth(base, 1s).value_or(0) == 200;
    if (!answered) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(answered) << testutil::ReadFile(dir_.path() / "child.err");
  testutil::Reply login = testutil::Fetch(
      base + "/api/v1/auth/login",
      {.method = "POST", .body = R"({"login":"ada","password":"a long owner password","client_profile":"phone"})"});
  ASSERT_EQ(login.status, 200) << login.body;
  // The token from the login goes with the next two requests, and the id of the root folder from
  // the first of them names the parent of the upload.
  const std::string bearer =
      "Authorization: Bearer " + std::string(boost::json::parse(login.body).at("token").as_string());
  testutil::Reply root = testutil::Fetch(base + "/api/v1/nodes/root", {.headers = {bearer}});
  ASSERT_EQ(root.status, 200) << root.body;
  const std::string root_id(boost::json::parse(root.body).at("id").as_string());
  testutil::Reply upload = testutil::Fetch(base + "/api/v1/uploads/simple?parent=" + root_id + "&name=a.txt",
                                           {.method = "PUT", .headers = {bearer}, .body = "the service's own"});
  EXPECT_EQ(upload.status, 201) << upload.body;
}

// Root on a data folder that nobody (the unprivileged account) owns, as a
// service's would be: whatever cannot act as that account writes nothing.
class RootOnAnotherAccountsData : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testutil::ServerBinary().empty()) << "TALLOWMERE_BINARY is not set";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    fs::permissions(dir_.path(), fs::perms(0711));  // the account passes through to its folders
    fs::create_directory(data_);
    // The number has to be the account named nobody on this machine, as the messages expected
    // below contain that name.
    ASSERT_EQ(::chown(data_.c_str(), 65534, 65534), 0);
    // The configuration stays root's; the owner of the data folder alone decides which account the
    // commands must act as.
    testutil::WriteFile(config_, fmt::format("data_dir = \"{}\"\n", data_.string()));
  }

  bool DataFolderEmpty() const { return fs::is_empty(data_); }

  testutil::TempDir dir_;
  const fs::path data_ = dir_.path() / "data";
  // The space is deliberate: the messages below suggest a command to paste, and a path with a
  // space must appear there in quotes.
  const fs::path config_ = dir_.path() / "our config.toml";
  // Must come after config_, from which it is built.
  const std::string quoted_config_ = "'" + config_.string() + "'";
};

TEST_F(RootOnAnotherAccountsData, TheServerIsNotStartedAsRoot) {
  Finished refused = RunToEnd(dir_.path(), {testutil::ServerBinary(), "serve", "-config", config_.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, fmt::format("error: data_dir {} belongs to nobody, which runs the server: start the "
                                     "service with `tallowmere service start`, or run the server on the console as "
                                     "that account: runuser -u nobody -- {} serve -config {}\n",
                                     data_.string(), testutil::ServerBinary(), quoted_config_));
  EXPECT_TRUE(DataFolderEmpty());
}

TEST_F(RootOnAnotherAccountsData, ACommandThatCannotBecomeTheOwnerWritesNothing) {
  SKIP_WITHOUT("setpriv");
  const fs::path volume = dir_.path() / "volume";
  fs::create_directory(volume);
  // Taking setuid and setgid out of the bounding set leaves the process as user 0 but without the
  // right to change its ids. The switch to nobody then fails with EPERM, the "Operation not
  // permitted" in the message.
  Finished refused = RunToEnd(dir_.path(), {testutil::FindProgram("setpriv"), "--bounding-set=-setuid,-setgid", "--",
                                            testutil::ServerBinary(), "storage", "add", "-config", config_.string(),
                                            "-path", volume.string()});
  EXPECT_EQ(refused.status, 1);
  // The suggested command repeats the arguments as given and quotes just what needs it: the
  // configuration's path has a space, the volume's has none.
  EXPECT_EQ(refused.err, fmt::format("error: data_dir {} belongs to nobody, and this command could not act as that "
                                     "account (Operation not permitted); run it as nobody: runuser -u nobody -- {} "
                                     "storage add -config {} -path {}\n",
                                     data_.string(), testutil::ServerBinary(), quoted_config_, volume.string()));
  EXPECT_TRUE(DataFolderEmpty());
  // The volume is root's and could have been written to, so its being empty shows that the command
  // stopped before doing any work instead of going on as root.
  EXPECT_TRUE(fs::is_empty(volume));
}

TEST_F(RootOnAnotherAccountsData, BackupsAndRestoresAreTheOwnersToo) {
  const fs::path source = dir_.path() / "source", source_volume = dir_.path() / "source-volume";
  const fs::path backup = dir_.path() / "backup", volume = dir_.path() / "volume";
  const fs::path source_config = dir_.path() / "source.toml";
  testutil::WriteFile(source_config, fmt::format("data_dir = \"{}\"\n", source.string()));
  const std::string bin = testutil::ServerBinary();
  for (const fs::path& folder : {source, source_volume, backup, volume}) {
    fs::create_directory(folder);
    // The commands act as the owner of the data folder, so the backup target and the volumes must
    // be writable for nobody too.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  }
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{bin, "migrate", "-config", source_config.string(), "up"},
        {bin, "storage", "add", "-config", source_config.string(), "-path", source_volume.string(), "-reserve-mib",
         "1024"},
        {bin, "backup", "run", "-config", source_config.string(), "-target", backup.string()}}) {
    Finished ran = RunToEnd(dir_.path(), words);
    ASSERT_EQ(ran.status, 0) << words[1] << ": " << ran.err;
  }
  for (const auto& entry : fs::recursive_directory_iterator(backup)) EXPECT_EQ(OwnerOf(entry.path()), 65534u) << entry;

  // The restore uses the fixture's configuration and not the source's, so the backup lands in a
  // second, still empty data folder and on another volume.
  Finished restored = RunToEnd(dir_.path(), {bin, "backup", "restore", "-config", config_.string(), "-target",
                                             backup.string(), "-volume", volume.string()});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(OwnerOf(data_ / "metadata.db"), 65534u);
  for (const auto& entry : fs::recursive_directory_iterator(volume)) EXPECT_EQ(OwnerOf(entry.path()), 65534u) << entry;
}

// The test plays systemd: its own datagram socket is the notify socket.
class ServiceHost : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testutil::ServerBinary().empty()) << "TALLOWMERE_BINARY is not set";
    // With datagrams each notification arrives whole and apart from the next, so one recv reads
    // exactly one. SOCK_CLOEXEC keeps the socket out of the spawned server, which must find it by
    // its path.
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path has room for 108 bytes on Linux, the closing zero included, and snprintf cuts off
    // the rest, so the temporary folder's path must stay short enough for the bound name to equal
    // the one in NOTIFY_SOCKET.
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path_.c_str());
    // Bound before a server starts, so a message sent early waits in the queue until Notification
    // reads it.
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  void TearDown() override { ::close(socket_); }

  // The next notification, "" when none came within 30 seconds.
  std::string Notification() {
    pollfd p{socket_, POLLIN, 0};
    // poll returns 1 when the socket is ready, 0 after the 30 seconds and -1 on an error; the last
    // two both give the empty string.
    if (::poll(&p, 1, 30'000) != 1) return "";
    char buffer[512];
    ssize_t n = ::recv(socket_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

  // As systemd starts the unit, or with `env` in place of its notify socket.
  std::unique_ptr<Child> Serve(const fs::path& config, std::optional<std::string> env = std::nullopt,
                               std::optional<fs::path> err = std::nullopt) {
    // Passing env removes NOTIFY_SOCKET from the variables given here, which makes the server one
    // that was not started as a service. With err set, standard error goes there and not to
    // child.err.
    return std::make_unique<Child>(
        dir_.path(),
        std::vector<std::string>{testutil::ServerBinary(), "serve", "-migrate", "-config", config.string()},
        std::vector<std::string>{env.value_or("NOTIFY_SOCKET=" + socket_path_.string()),
                                 "ProgramData=" + (dir_.path() / "pd").string()},
        "/dev/null", std::move(err));
  }
  std::string Err() const { return testutil::ReadFile(dir_.path() / "child.err"); }

  // Lies next to the default configuration and not in data_dir, so there is a place for the error
  // even when the configuration cannot be read.
  fs::path ErrorLog() const { return dir_.path() / "pd" / "tallowmere" / "logs" / "service-error.log"; }

  testutil::TempDir dir_;
  fs::path socket_path_ = dir_.path() / "notify";
  int socket_ = -1;
};

// Leaves the port at 0 in the bind call, so the kernel picks an unused one, and then asks for it
// with getsockname. The socket is closed again and nothing reserves the number, so use it soon.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is stored in network byte order: 8080 is 0x1F90, which a little-endian machine would
  // read as 0x901F, or 36895, without the conversion.
  return ntohs(address.sin_port);
}

// `service start` returns at READY=1: the server answers from then on.
TEST_F(ServiceHost, ReportsReadyOnceItAnswersThenStoppingAndExitsCleanlyOnSigterm) {
  const int port = FreePort();
  const fs::path data = dir_.path() / "data";
  const fs::path config = dir_.path() / "config.toml";
  testutil::WriteFile(config, fmt::format("data_dir = \"{}\"\nlisten = \"127.0.0.1:{}\"\n", data.string(), port));
  auto server = Serve(config);
  ASSERT_GT(server->Pid(), 0);
  // The order matters: health is asked once, with no retry loop, because READY=1 promises that the
  // server already answers.
  ASSERT_EQ(Notification(), "READY=1") << Err();
  auto health = askHealth(fmt::format("http://127.0.0.1:{}", port), 10s);
  EXPECT_EQ(health.value_or(0), 200) << (health ? "" : health.error().Message());

  ASSERT_EQ(::kill(server->Pid(), SIGTERM), 0);
  EXPECT_EQ(Notification(), "STOPPING=1");
  // The limit is below the unit's TimeoutStopSec=30, so a server that passes here stops before
  // systemd would kill it.
  std::optional<Finished> finished = server->Wait(25s);
  ASSERT_TRUE(finished) << "still running 25 s after SIGTERM";
  EXPECT_EQ(finished->status, 0) << finished->err;
  EXPECT_NE(finished->err.find("\"msg\":\"server starting\""), std::string::npos) << "the journal holds the log";
  EXPECT_NE(finished->err.find("FIRST-TIME SETUP"), std::string::npos) << "and the setup code";
  EXPECT_FALSE(fs::exists(data / "logs" / "server.log"));
  EXPECT_FALSE(fs::exists(ErrorLog()));
}

// Only a service that reports to systemd is one; and only one whose
// standard error goes nowhere keeps its log in the data folder.
TEST_F(ServiceHost, TheLogGoesWhereItIsRead) {
  struct Case {
    // The description is also the name of the data folder, so each case starts with a fresh one
    // and cannot find the other's server.log.
    std::string what, env;
    std::optional<fs::path> err;
    bool file_log;
  };
  // INVOCATION_ID alone is also set for programs in a user session, so it must not count as being
  // a service: the log stays on standard error. The second case has the notify socket but an error
  // output that nobody can read, so the log goes to a file.
  for (const Case& c : {Case{"a terminal of a systemd user session", "INVOCATION_ID=0123456789abcdef", {}, false},
                        Case{"a service with its standard error discarded", "NOTIFY_SOCKET=" + socket_path_.string(),
                             "/dev/null", true}}) {
    const int port = FreePort();
    const fs::path data = dir_.path() / c.what;
    const fs::path config = dir_.path() / "config.toml";
    testutil::WriteFile(config, fmt::format("data_dir = \"{}\"\nlisten = \"127.0.0.1:{}\"\n", data.string(), port));
    auto server = Serve(config, c.env, c.err);
    bool answered = false;
    // The first case has no notify socket and sends no READY=1, so both cases find out by asking
    // for health.
    for (int i = 0; i < 600 && !answered && !server->Wait(0s); ++i) {
      answered = askHealth(fmt::format("http://127.0.0.1:{}", port), 1s).value_or(0) == 200;
      if (!answered) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(answered) << c.what << ": " << Err();
    ASSERT_EQ(::kill(server->Pid(), SIGTERM), 0);
    std::optional<Finished> finished = server->Wait(25s);
    ASSERT_TRUE(finished) << c.what;
    EXPECT_EQ(finished->status, 0) << c.what;
    const std::string file = testutil::ReadFile(data / "logs" / "server.log");
    const std::string logged = c.file_log ? file : finished->err;
    EXPECT_NE(logged.find("\"msg\":\"server starting\""), std::string::npos) << c.what;
    // Checked in both directions: the file must exist in the second case and must be absent in the
    // first.
    EXPECT_EQ(fs::exists(data / "logs" / "server.log"), c.file_log) << c.what;
  }
}

TEST_F(ServiceHost, AFailedStartExitsOneAndAppendsToTheErrorLog) {
  const fs::path config = dir_.path() / "config.toml";
  // Valid TOML with a number where an address text belongs, so the start fails while the
  // configuration is read, before a data folder is known.
  testutil::WriteFile(config, "listen = 5\n");
  // The earlier line must still come first afterwards, which shows that the log is appended to and
  // not replaced.
  testutil::WriteFile(ErrorLog(), "an earlier line\n");
  auto server = Serve(config);
  std::optional<Finished> finished = server->Wait(30s);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, 1);
  const std::string log = testutil::ReadFile(ErrorLog());
  EXPECT_EQ(log.rfind("an earlier line\ntallowmere service stopped with an error: config: ", 0), 0u) << log;
  EXPECT_TRUE(log.ends_with("\n"));
  EXPECT_EQ(testutil::ModeOf(ErrorLog()), 0640u);
}

}  // namespace
}  // namespace tallowmere::cmd
