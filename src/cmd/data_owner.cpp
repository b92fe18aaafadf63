#include "cmd/data_owner.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cmd/host.h"
#include "kernel/fs.h"

namespace tallowmere::cmd {
namespace {

std::string Who(const Account& account) {
  return account.name.empty() ? fmt::format("uid {}", account.uid) : account.name;
}

// A word the shell reads back as it is.
std::string ShellWord(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789_./:=@%+,-") == std::string_view::npos;
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// This process's command line as the operator typed it.
std::string CommandLine() {
  auto text = ReadFileIfExists("/proc/self/cmdline");
  if (!text || !*text || (*text)->empty()) return kProgramName;
  std::vector<std::string> words;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    words.push_back(ShellWord(rest.substr(0, end)));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return fmt::format("{}", fmt::join(words, " "));
}

// The command line that runs this one again as `account`.
std::string AsAccount(const Account& account) {
  if (!account.name.empty()) return fmt::format("runuser -u {} -- {}", ShellWord(account.name), CommandLine());
  return fmt::format("setpriv --reuid={} --regid={} --clear-groups -- {}", account.uid, account.gid, CommandLine());
}

// All threads take the new identity (glibc passes it on); root's is gone
// for good, so nothing later can write as root by mistake.
Status Become(const Account& account) {
  const int grouped =
      account.name.empty() ? ::setgroups(1, &account.gid) : ::initgroups(account.name.c_str(), account.gid);
  if (grouped != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) {
    return Fail(Error::Msg(std::strerror(errno)));
  }
  if (::geteuid() != account.uid) return Fail(Error::Msg("the identity did not change"));
  return {};
}

}  // namespace

std::optional<Account> ForeignDataOwner(const std::string& data_dir) {
  if (::geteuid() != 0) return std::nullopt;
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0 || st.st_uid == 0) return std::nullopt;
  Account account{.uid = st.st_uid, .gid = st.st_gid, .name = {}};
  // The service runs with its account's own groups, and so does the command.
  if (const passwd* entry = ::getpwuid(st.st_uid)) {
    account.gid = entry->pw_gid;
    account.name = entry->pw_name;
  }
  return account;
}

Status ActAsDataOwner(const std::string& data_dir) {
  const std::optional<Account> owner = ForeignDataOwner(data_dir);
  if (!owner) return {};
  if (Status became = Become(*owner); !became) {
    return Fail(Error::Msg(fmt::format(
        "data_dir {} belongs to {}, and this command could not act as that account ({}); run it as {}: {}", data_dir,
        Who(*owner), became.error().Message(), Who(*owner), AsAccount(*owner))));
  }
  return {};
}

Status RefuseForeignDataFolder(const std::string& data_dir) {
  const std::optional<Account> owner = ForeignDataOwner(data_dir);
  if (!owner) return {};
  return Fail(Error::Msg(fmt::format(
      "data_dir {} belongs to {}, which runs the server: start the service with `{} service start`, or run the "
      "server on the console as that account: {}",
      data_dir, Who(*owner), kProgramName, AsAccount(*owner))));
}

}  // namespace tallowmere::cmd
