/*
 * Registers the server with systemd and controls it through systemctl. Installing writes a
 * configuration if there is none, makes sure the service user exists, writes the unit file, hands
 * the data folder to that user and enables the unit; a failed grant or enable takes the unit file
 * away again. Starting, stopping and status first check that the unit file exists and that systemd
 * is running. All paths to the unit start at ServiceRoot, so a test can install into its own tree,
 * where the running service manager is never asked. Tools run through RunTool, which turns
 * refusals of access into the same error that failed system calls give.
 */
#include "cmd/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "cmd/commands.h"
#include "cmd/host.h"
#include "config/config.h"
#include "kernel/flags.h"
#include "kernel/fs.h"
#include "kernel/text.h"
#include "media/child.h"

namespace tallowmere::cmd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kServiceUsage =
    "usage: service install|uninstall|start|stop|status [flags]\n\n"
    "  install    register the server to start with the computer (administrator / root)\n"
    "             -config PATH     configuration file (created if missing)\n"
    "             -data-dir DIR    where the database and keys live (new configuration only)\n"
    "             -port N          web port for a new configuration (default 8080)\n"
    "             -account A       virtual (default, the system user tallowmere) or system (root)\n"
    "  uninstall  stop and unregister the service; data and configuration are kept\n"
    "  start | stop | status";

constexpr const char* kUnitName = "tallowmere.service";
constexpr const char* kServiceUser = "tallowmere";

// Folders whose ownership must never move to the service user.
constexpr std::array<std::string_view, 19> kSystemFolders = {
    "/",         "/home",    "/media",     "/mnt",     "/opt",       "/root",      "/srv",
    "/tmp",      "/var",     "/var/lib",   "/var/log", "/var/tmp",   "/var/cache", "/var/spool",
    "/var/mail", "/var/opt", "/var/local", "/snap",    "/lost+found"};
// Trees that belong to the system as a whole, at any depth.
constexpr std::array<std::string_view, 13> kSystemTrees = {
    "/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/proc", "/run", "/sbin", "/sys", "/usr"};

Error AccessDenied() { return Error(ErrServiceAccessDenied); }

Error ErrnoError(std::string_view step, const fs::path& path, int err) {
  // Both codes become the one access error, so callers see the same error whichever step was
  // refused.
  if (err == EACCES || err == EPERM) return AccessDenied();
  return Error::Msg(fmt::format("{} {}: {}", step, path.string(), std::strerror(err)));
}

// Where /etc/systemd/system lies: "/" unless a test installs into a tree of
// its own.
fs::path ServiceRoot() {
  const char* root = std::getenv("TALLOWMERE_TEST_SERVICE_ROOT");
  // A variable that is set but empty counts as unset.
  return root && *root ? fs::path(root) : fs::path("/");
}
bool InTestRoot() { return ServiceRoot() != "/"; }

// The part after the root has no leading slash on purpose: joining a path with an absolute one
// would drop the root.
fs::path UnitPath() { return ServiceRoot() / "etc/systemd/system" / kUnitName; }

Status RequireRoot() {
  if (::geteuid() != 0) return Fail(AccessDenied());
  return {};
}

Status RequireInstalled() {
  struct stat st {};
  // Looks at the entry itself, so a unit file that is a symbolic link counts as installed even
  // when its target is gone.
  if (::lstat(UnitPath().c_str(), &st) != 0) {
    return Fail(Error::Msg(fmt::format("the {} service is not installed", kProgramName)));
  }
  return {};
}

// The running service manager, which a test root never reaches. PID 1 is
// systemd when it keeps /run/systemd/system (what sd_booted tests).
Status RequireSystemd() {
  if (::access("/run/systemd/system", F_OK) != 0) {
    return Fail(
        Error::Msg(fmt::format("systemd is not running; `{} serve` runs the server on the console", kProgramName)));
  }
  // Callers that merely test this result, as serviceUninstall does, skip the steps for the live
  // manager in a test root.
  if (InTestRoot()) return Fail(Error::Msg("the running systemd does not manage a test root"));
  return {};
}

Result<std::string> FindTool(std::string_view name) {
  // Searches fixed folders in this order and leaves PATH out, so the caller's environment does not
  // decide which program runs.
  for (std::string_view dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string candidate = fmt::format("{}/{}", dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Fail(Error::Msg(fmt::format("{}: not found (install the systemd and passwd packages)", name)));
}

// Runs a system tool to its end; its output is in the error when it fails.
Result<std::string> RunTool(std::string_view name, std::vector<std::string> args,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  // Standard error is merged into the output because the checks for a refusal below search that
  // text.
  media::Command command{
      .program = TRY(FindTool(name)), .args = std::move(args), .timeout = timeout, .merge_stderr = true};
  media::Outcome outcome = TRY(media::Run(command));
  std::string output(TrimAsciiSpace(outcome.out));
  if (outcome.Ok()) return output;
  // The wording is examined only after a failure, so a successful tool may print these phrases
  // without harm.
  if (output.find("Access denied") != std::string::npos || output.find("Permission denied") != std::string::npos ||
      output.find("authentication required") != std::string::npos) {
    return Fail(AccessDenied());
  }
  return Fail(Error::Msg(
      fmt::format("{} {}: exit status {}: {}", name, fmt::join(command.args, " "), outcome.exit_status, output)));
}

// systemctl on the machine, or offline on the test root.
Result<std::string> Systemctl(std::vector<std::string> args,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  // The option goes to the front, before the systemctl verb.
  if (InTestRoot()) args.insert(args.begin(), "--root=" + ServiceRoot().string());
  return RunTool("systemctl", std::move(args), timeout);
}

// The version of the systemd tools, 0 when it cannot be told.
int SystemdVersion() {
  auto text = RunTool("systemctl", {"--version"});
  if (!text || !text->starts_with("systemd ")) return 0;
  // Skips the 8 characters of "systemd " and reads digits up to the first other character:
  // "systemd 255 (255.4)" gives 255.
  return std::atoi(text->c_str() + 8);
}

// systemd's ActiveState of the unit: active, inactive, failed, activating...
Result<std::string> ActiveState() { return Systemctl({"show", "--property=ActiveState", "--value", kUnitName}); }

// Returns at once if the unit is already down, and counts a failed unit as stopped, since it no
// longer runs.
Status stopAndWait() {
  const auto stopped = [](const std::string& state) { return state == "inactive" || state == "failed"; };
  if (stopped(TRY(ActiveState()))) return {};
  // With --no-block systemctl returns without waiting, and the loop does the waiting: 60 rounds of
  // 500 ms make the 30 seconds in the message.
  TRY(Systemctl({"stop", "--no-block", kUnitName}));
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (stopped(TRY(ActiveState()))) return {};
  }
  return Fail(Error::Msg("the service did not stop within 30 seconds"));
}

struct Account {
  uid_t uid;
  gid_t gid;
};

// The service user as the root's passwd file knows it.
std::optional<Account> FindServiceUser() {
  if (!InTestRoot()) {
    const passwd* entry = ::getpwnam(kServiceUser);
    if (!entry) return std::nullopt;
    // The ids are copied out because the entry lives in a static buffer that a later lookup may
    // overwrite.
    return Account{entry->pw_uid, entry->pw_gid};
  }
  // The system lookup would search the machine's own users, so a test root's passwd file is read
  // directly. The "e" keeps the file from being inherited by started programs.
  FILE* file = std::fopen((ServiceRoot() / "etc/passwd").c_str(), "re");
  if (!file) return std::nullopt;
  std::optional<Account> found;
  while (const passwd* entry = ::fgetpwent(file)) {
    if (std::strcmp(entry->pw_name, kServiceUser) == 0) found = Account{entry->pw_uid, entry->pw_gid};
  }
  std::fclose(file);
  return found;
}

Result<Account> EnsureServiceUser() {
  // Makes a repeated install harmless: a user left from an earlier one is used again.
  if (auto existing = FindServiceUser()) return *existing;
  std::vector<std::string> args = {"--system",     "--user-group", "--no-create-home",  "--home-dir",
                                   "/nonexistent", "--shell",      "/usr/sbin/nologin", kServiceUser};
  if (InTestRoot()) args.insert(args.begin(), {"--prefix", ServiceRoot().string()});
  TRY(RunTool("useradd", std::move(args)));
  // Looks the user up again, because useradd chooses the ids and does not hand them back.
  if (auto made = FindServiceUser()) return *made;
  return Fail(Error::Msg(fmt::format("useradd: no user {} afterwards", kServiceUser)));
}

// Creates the missing folders of `folder`, each with exactly `mode`.
Status MakeFoldersWithMode(const fs::path& folder, mode_t mode) {
  fs::path current;
  // Grows the path one part at a time: /etc/a/b tries /, /etc, /etc/a and then /etc/a/b. Folders
  // that exist answer EEXIST and keep their mode.
  for (const auto& part : folder) {
    current /= part;
    // The umask cuts down the mode given here: 0750 under a umask of 077 would come out as 0700.
    if (::mkdir(current.c_str(), mode) == 0) {
      ::chmod(current.c_str(), mode);  // past the umask
    } else if (errno != EEXIST) {
      return Fail(ErrnoError("mkdir", current, errno));
    }
  }
  return {};
}

// Hands the folder open as `fd` and everything below it to the account.
// Links are changed as links and never followed into.
Status ChownTree(int fd, const fs::path& shown, const Account& account) {
  if (::fchown(fd, account.uid, account.gid) != 0) return Fail(ErrnoError("chown", shown, errno));
  // closedir also closes the descriptor it was given, so the stream gets a duplicate and fd stays
  // open for the calls below and for the caller.
  DIR* dir = ::fdopendir(::dup(fd));
  if (!dir) return Fail(ErrnoError("open", shown, errno));
  Status result;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // Following ".." would climb out of the folder and change the owner of its parent.
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Entries are looked up relative to the open folder, not by full path, so renaming a parent
    // meanwhile cannot lead elsewhere. The shown path is there for error messages.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = Fail(ErrnoError("stat", shown / name, errno));
      break;
    }
    // Files, links and other non-folders are changed in place; only real folders are opened and
    // descended into.
    if (!S_ISDIR(st.st_mode)) {
      if (::fchownat(fd, entry->d_name, account.uid, account.gid, AT_SYMLINK_NOFOLLOW) != 0) {
        result = Fail(ErrnoError("chown", shown / name, errno));
        break;
      }
      continue;
    }
    // If the folder was swapped for a link after the check above, O_NOFOLLOW makes the open fail.
    UniqueFd child(::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.get() < 0) {
      result = Fail(ErrnoError("open", shown / name, errno));
      break;
    }
    result = ChownTree(child.get(), shown / name, account);
    // Errors leave by break and not by return, so that the stream is closed and the first error is
    // the one reported.
    if (!result) break;
  }
  ::closedir(dir);
  return result;
}

// The service user owns the data folder; never "/" or a folder of the
// system, which would hand over the tree below it.
Status GrantDataFolder(const fs::path& data_dir, const Account& account) {
  std::error_code ec;
  // Resolves links before the test, so a link that leads to /var/lib is refused like /var/lib
  // itself. The folder has to exist by now, or this fails.
  const fs::path folder = fs::canonical(data_dir, ec);
  if (ec) return Fail(Error::Msg(fmt::format("{}: {}", data_dir.string(), ec.message())));
  if (IsSystemFolder(folder)) {
    return Fail(
        Error::Msg(fmt::format("{} is a system folder; choose a folder of its own for data_dir", folder.string())));
  }
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open", folder, errno));
  return ChownTree(fd.get(), folder, account);
}

// The configuration stays the installer's; the service's group may read it.
Status GrantConfigFile(const fs::path& config_path, const Account& account) {
  // Owner and mode are both changed through this one descriptor, so they apply to the same file
  // even if the name is moved meanwhile.
  UniqueFd fd(::open(config_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open", config_path, errno));
  // The group can read but not write under 0640, so the service cannot change its own
  // configuration.
  if (::fchown(fd.get(), ::geteuid(), account.gid) != 0) return Fail(ErrnoError("chown", config_path, errno));
  if (::fchmod(fd.get(), 0640) != 0) return Fail(ErrnoError("chmod", config_path, errno));
  return {};
}

// A folder the installer made for the configuration alone: the group may
// pass through it to the file.
Status GrantConfigFolder(const fs::path& folder, const Account& account) {
  // An owner of -1 leaves the owner as it is, so only the group changes; lchown does not follow a
  // link.
  if (::lchown(folder.c_str(), static_cast<uid_t>(-1), account.gid) != 0) {
    return Fail(ErrnoError("chown", folder, errno));
  }
  return {};
}

// What serviceInstall needs besides the unit's text. config_folder_made has to be true only for a
// folder that this install creates, because Grant changes the group of that folder and leaves one
// that was there before alone.
struct InstallRequest {
  ServiceUnit unit;
  fs::path data_dir;
  bool config_folder_made = false;
};

Status Grant(const InstallRequest& request, const Account& account) {
  const auto failed = [](const fs::path& what, const Error& cause) {
    // Names the path that was refused and still carries the cause inside, so the access error can
    // be recognised by callers.
    return Fail(Error::Wrapped(
        fmt::format("cannot grant the service account access to {}: {}", what.string(), cause.Message()), cause));
  };
  if (Status s = GrantDataFolder(request.data_dir, account); !s) return failed(request.data_dir, s.error());
  const fs::path& config = request.unit.config_path;
  if (request.config_folder_made) {
    if (Status s = GrantConfigFolder(config.parent_path(), account); !s) return failed(config.parent_path(), s.error());
  }
  if (Status s = GrantConfigFile(config, account); !s) return failed(config, s.error());
  return {};
}

Status serviceInstall(InstallRequest request) {
  const fs::path unit_path = UnitPath();
  struct stat st {};
  if (::lstat(unit_path.c_str(), &st) == 0) {
    return Fail(
        Error::Msg(fmt::format("the {} service is already installed; uninstall it first to change it", kProgramName)));
  }
  // Stays empty for the system account, which gets no user made, no ownership changed and no User=
  // line in the unit.
  std::optional<Account> account;
  if (!request.unit.system_account) account = TRY(EnsureServiceUser());
  // Has to be known before UnitText runs, which picks the restart lines by it.
  request.unit.systemd_version = SystemdVersion();

  TRY(MakeFoldersWithMode(unit_path.parent_path(), 0755));  // like the system's own
  // The unit has to be on disk before systemctl can enable it.
  TRY(ReplaceFile(unit_path.parent_path(), kUnitName, UnitText(request.unit), 0644));
  Status done = account ? Grant(request, *account) : Status{};
  if (done) {
    if (auto enabled = Systemctl({"enable", kUnitName}); !enabled) done = Fail(enabled.error());
  }
  if (!done) {
    std::error_code ignored;
    // Without this, the next attempt would stop at the "already installed" check. The removal's
    // own error is ignored so that the original one is reported. A user that was made and
    // ownership already changed stay as they are.
    fs::remove(unit_path, ignored);
    return done;
  }
  return {};
}

Status InstallWord(const std::string& config_flag, const std::string& data_dir, int port, const std::string& account,
                   Writer& out) {
  TRY(RequireRoot());
  std::error_code ec;
  // The link holds the full path of the running program, which the unit's command line needs
  // whatever name or folder the command was typed with.
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::Msg("cannot find this executable: " + ec.message()));
  // The service does not start in the caller's folder, so a relative path would not work:
  // conf/../a.toml typed in /srv/x becomes /srv/x/a.toml.
  const fs::path config_path = fs::absolute(config_flag).lexically_normal();
  // Must be asked before writeDefaultConfig, which creates the folder and would hide the answer.
  const bool config_folder_made = !fs::exists(config_path.parent_path(), ec);

  if (TRY(writeDefaultConfig(config_path, data_dir, port)))
    TRY(out.Write(fmt::format("wrote {}\n", config_path.string())));
  // Reads the file back, new or old, so that the data folder comes from it. With an existing file,
  // the -data-dir and -port values have no effect.
  const config::Config cfg = TRY(config::Load(config_path.string()));
  const std::string display =
      cfg.branding.product_name.empty() ? config::Default().branding.product_name : cfg.branding.product_name;
  // GrantDataFolder resolves the real path later and would fail on a missing folder.
  TRY(MakeFolders(cfg.data_dir));

  TRY(serviceInstall({.unit = {.display_name = display,
                               .executable = executable,
                               .config_path = config_path,
                               .system_account = account == "system"},
                      .data_dir = fs::absolute(cfg.data_dir),
                      .config_folder_made = config_folder_made}));
  return out.Write(fmt::format("installed the {} service ({})\nstart it with: {} service start\n", display,
                               kProgramName, kProgramName));
}

Status serviceUninstall() {
  TRY(RequireRoot());
  TRY(RequireInstalled());
  // A service that cannot be stopped in time is still removed.
  if (RequireSystemd()) (void)stopAndWait();
  // Done while the unit file is still there, since its [Install] section tells systemctl which
  // links to remove.
  TRY(Systemctl({"disable", kUnitName}));
  // A unit file that has already gone is fine, because that is the state wanted here.
  if (::unlink(UnitPath().c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("remove", UnitPath(), errno));
  // Makes the running manager forget the unit. The file is gone by now, so a failure here does not
  // change the result.
  if (RequireSystemd()) (void)Systemctl({"daemon-reload"});
  return {};
}

Status serviceStart() {
  TRY(RequireRoot());
  TRY(RequireInstalled());
  TRY(RequireSystemd());
  // If the state cannot be read, the start is still tried, and its error is the one reported.
  auto state = ActiveState();
  if (state && *state == "active") return {};
  // Migrations run before the server reports ready.
  TRY(Systemctl({"start", kUnitName}, std::chrono::minutes(5)));
  return {};
}

Status serviceStop() {
  TRY(RequireRoot());
  TRY(RequireInstalled());
  TRY(RequireSystemd());
  return stopAndWait();
}

Result<std::string> serviceStatus() {
  // Comes first so that a missing service is reported as such even where systemd does not run.
  // Asking for the status needs no root.
  if (!RequireInstalled()) return std::string("not installed");
  TRY(RequireSystemd());
  const std::string state = TRY(ActiveState());
  if (state == "active" || state == "reloading") return std::string("running");
  if (state == "inactive" || state == "failed") return std::string("stopped");
  if (state == "activating") return std::string("starting");
  if (state == "deactivating") return std::string("stopping");
  // A state not named above is passed on as it is, so a new one from systemd still shows.
  return "state " + state;
}

// `text` as one double-quoted word of a unit's command line.
std::string UnitWord(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') {
      quoted += '\\';
      quoted += c;
    } else if (c == '%' || c == '$') {
      quoted += std::string(2, c);  // no specifier, no variable
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      quoted += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// `text` as a unit's one-line value: no line breaks, no specifiers.
std::string UnitValue(std::string_view text) {
  // Line breaks and other control characters turn into spaces, so a product name cannot add lines
  // of its own to the unit. A dollar sign stays single, because variables are expanded in command
  // lines and not here.
  std::string value;
  for (char c : text) {
    if (c == '%') {
      value += "%%";
    } else {
      value += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    }
  }
  return value;
}

}  // namespace

// Builds the text from its argument alone and touches no file. With Type=notify, systemd counts
// the service as started once the server reports ready, and -migrate in the command brings the
// schema up to date at each start.
std::string UnitText(const ServiceUnit& unit) {
  std::string text = fmt::format(
      "[Unit]\n"
      "Description={}: your tallowmere for files, photos, music and videos.\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={} serve -migrate -config {}\n",
      UnitValue(unit.display_name), UnitWord(unit.executable.string()), UnitWord(unit.config_path.string()));
  if (!unit.system_account) {
    // Without them the service user could not listen on ports 80 and 443.
    text += fmt::format(
        "User={}\n"
        "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
        "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n",
        kServiceUser);
  }
  // A version of 0, from a systemctl that could not be asked, falls below the limit and gets the
  // plain 5-second restart.
  text += "Restart=on-failure\nRestartSec=5\n";
  // Restarts after 5, about 25, then 120 seconds; older systemd keeps 5.
  if (unit.systemd_version >= 254) text += "RestartSteps=2\nRestartMaxDelaySec=120\n";
  text +=
      "TimeoutStopSec=30\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return text;
}

// Compares plain text, so the path should already be canonical. The first list matches exact
// folders: /var/lib is refused but /var/lib/tallowmere is not. The second covers whole trees:
// /usr/local/data is refused, while /library passes, because the slash added to /lib keeps it from
// matching.
bool IsSystemFolder(const fs::path& folder) {
  const std::string text = folder.string();
  for (std::string_view system : kSystemFolders) {
    if (text == system) return true;
  }
  for (std::string_view tree : kSystemTrees) {
    if (text == tree || text.starts_with(std::string(tree) + "/")) return true;
  }
  return false;
}

fs::path defaultConfigPath() { return fs::path(config::DefaultDataDir()) / "config.toml"; }

// Returns true if it wrote the file and false if something was already there, which it leaves
// untouched. The port and data folder are checked only when a file is to be written.
Result<bool> writeDefaultConfig(const fs::path& path, const std::string& data_dir, int port) {
  struct stat st {};
  // Does not follow links, so even a dangling link counts as present and is not replaced.
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return Fail(Error::Msg(fmt::format("stat {}: {}", path.string(), std::strerror(errno))));
  if (port < 1 || port > 65535) return Fail(Error::Msg(fmt::format("port {} is not valid", port)));
  // The service would resolve a relative folder against its own working folder, not the
  // installer's.
  if (!fs::path(data_dir).is_absolute()) return Fail(Error::Msg("data directory must be an absolute path"));

  const fs::path folder = path.parent_path();
  // Folders made here are open to their group, which is what lets GrantConfigFolder give the
  // service a way in by changing just the group.
  TRY(MakeFoldersWithMode(folder, 0750));
  std::string forward = data_dir;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  const std::string product = config::Default().branding.product_name;
  // The folder and the product name go through Quote, since they may hold characters that a TOML
  // string has to escape; the port is already a checked number.
  const std::string text = fmt::format(
      "# {} server configuration. Keys are documented in config.example.toml.\n"
      "data_dir = {}\n"
      "listen = \"0.0.0.0:{}\"\n\n"
      "[branding]\n"
      "product_name = {}\n\n"
      "[storage]\n"
      "trash_retention_days = 30\n\n"
      "[media]\n"
      "workers = 2\n",
      product, Quote(forward), port, Quote(product));
  TRY(ReplaceFile(folder, path.filename().string(), text, 0640));
  return true;
}

Status cmdService(const Args& args, Writer& out) {
  // Guards front() below and the range that starts one past the first word.
  if (args.empty()) return Fail(Error::Msg(std::string(kServiceUsage)));
  const std::string& word = args.front();
  // The word is part of the flag set's name, so help for the flags can show what was typed.
  FlagSet flags("service " + word);
  std::string& config_path = flags.String("config", defaultConfigPath().string(), "configuration file");
  std::string& data_dir = flags.String("data-dir", config::DefaultDataDir(), "data directory for a new configuration");
  int& port = flags.Int("port", 8080, "web port for a new configuration");
  std::string& account = flags.String("account", "virtual", "service account: virtual (least privilege) or system");
  // Flags are parsed before the word is judged, so a bad flag after an unknown word is reported
  // first. The four references above hold their final values from here on.
  TRY(flags.Parse(Args(args.begin() + 1, args.end())));

  if (word == "install") return InstallWord(config_path, data_dir, port, account, out);
  if (word == "uninstall") {
    TRY(serviceUninstall());
    return out.Write("service removed; your files, database and configuration were not touched\n");
  }
  if (word == "start") return serviceStart();
  if (word == "stop") return serviceStop();
  if (word == "status") return out.Write(TRY(serviceStatus()) + "\n");
  return Fail(Error::Msg(std::string(kServiceUsage)));
}

}  // namespace tallowmere::cmd
