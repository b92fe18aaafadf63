// The setup command: a setup code for the browser wizard, the wizard opened
// in the desktop's browser, or the wizard's progress.
#include <spawn.h>

#include <fmt/format.h>

#include <thread>

#include "blobs/blobs.h"
#include "cmd/commands.h"
#include "cmd/host.h"
#include "health/health.h"
#include "kernel/duration.h"
#include "setup/setup.h"

// POSIX leaves it to the program to declare this variable. It stands outside the namespace so that
// it names the C library's global, which passes this process's environment on to the opener.
extern char** environ;

namespace tallowmere::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSetupUsage = "usage: setup code|open|status [-config PATH]";

// Used for "setup code" only; "setup open" meets the same condition by going to the sign-in page.
std::string OwnerExistsText() {
  return "an owner account already exists; sign in as the owner and open /setup to continue or review the setup";
}

}  // namespace

Status printSetupBanner(Writer& out, const setup::Service& setup, std::string_view code) {
  const setup::NetworkView network = setup.Network();
  std::string addresses;
  for (const std::string& url : network.urls) {
    if (!addresses.empty()) addresses += "\n    ";
    addresses += url + "setup";
  }
  // A loopback listener is reached from this machine alone.
  const std::string where = network.loopback_only
                                ? "Open this address in a browser on this computer:"
                                : "Open one of these addresses in a browser on a device connected to the same network:";
  // Ends with its own line break, because the banner's format has none after that placeholder;
  // when empty, it leaves no blank line.
  const std::string elsewhere =
      network.loopback_only
          ? fmt::format("  To set up from another device, listen on the network: listen = \"0.0.0.0:{0}\" in the\n"
                        "  configuration file (or {1}LISTEN=0.0.0.0:{0}), then restart the server.\n",
                        network.port, kEnvPrefix)
          : "";
  return out.Write(fmt::format(
      "\n================================  FIRST-TIME SETUP  ================================\n"
      "  {}\n"
      "    {}\n"
      "  Setup code:  {}\n"
      "  The code is valid for 24 hours and stops working after ten wrong guesses.\n"
      "  To print a new one:  {} setup code\n"
      "{}"
      "====================================================================================\n",
      where, addresses, code, kProgramName, elsewhere));
}

// Returns nothing about the outcome: the caller goes on whether or not the server answered. The
// pause also follows a successful answer, and the last probe and pause can run past the given
// time.
void waitForServer(const std::string& base_url, std::chrono::nanoseconds longest) {
  const auto deadline = std::chrono::steady_clock::now() + longest;
  while (std::chrono::steady_clock::now() < deadline) {
    const bool answered = askHealth(base_url, 2s).has_value();
    std::this_thread::sleep_for(1s);
    if (answered) return;
  }
}

// Success means only that the opener was started; what it does afterwards is not seen. The address
// is passed as one argument without a shell, so its "#" needs no quoting.
Status openBrowser(const std::string& address) {
  const char* argv[] = {"xdg-open", address.c_str(), nullptr};
  pid_t pid = 0;
  // The opener is not waited for: a desktop browser may outlive this command.
  const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  // posix_spawnp returns the error number itself rather than setting errno, so rc is what gets
  // translated.
  if (rc != 0) {
    return Fail(Error::Msg(fmt::format("cannot open a browser: xdg-open: {}{}", std::strerror(rc),
                                       rc == ENOENT ? " (install xdg-utils, or use -print)" : "")));
  }
  return {};
}

Status cmdSetup(const Args& args, Writer& out) {
  const std::string word = args.empty() ? "" : args.front();
  if (word.empty()) return Fail(Error::Msg(std::string(kSetupUsage)));
  FlagSet flags("setup " + word);
  std::string& config_path = configFlag(flags);
  bool& print = flags.Bool("print", false, "open: print the address instead of opening a browser");
  std::string& wait_text = flags.String("wait", "0s", "open: wait up to this long for the server to answer first");
  TRY(flags.Parse(Args(args.begin() + 1, args.end())));
  // Checked for every subcommand, before the database is opened.
  auto wait = ParseDuration(wait_text);
  if (!wait) return Fail(Error::Msg(fmt::format("invalid value \"{}\" for flag -wait: {}", wait_text, wait.error().Message())));

  Opened opened = TRY(openMigrated(config_path));
  blobs::Store store(*opened.db, blobs::CleanPath(opened.cfg.data_dir));
  const health::Checker checker{.cfg = opened.cfg, .db = opened.db.get(), .store = &store, .version = kVersion};
  setup::Service setup({.db = *opened.db, .store = &store, .health = &checker, .config = opened.cfg});

  // Issuing a code ends the one before it, so running this again makes an earlier banner useless.
  if (word == "code") {
    auto code = setup.IssueCode();
    if (!code && code.error().Is(setup::ErrOwnerAccountExists)) return Fail(Error::Msg(OwnerExistsText()));
    if (!code) return Fail(code.error());
    return printSetupBanner(out, setup, *code);
  }
  if (word == "open") {
    const std::string base = localURL(opened.cfg.listen);
    if (*wait > 0s) waitForServer(base, *wait);
    auto code = setup.IssueCode();
    if (!code && !code.error().Is(setup::ErrOwnerAccountExists)) return Fail(code.error());
    // The code travels in the fragment, which browsers do not send to the server, so it stays out
    // of the request. Once an owner exists there is no code, and the sign-in page is the target.
    const std::string target = code ? base + "/setup#code=" + *code : base + "/login";
    if (print) return out.Write(target + "\n");
    return openBrowser(target);
  }
  if (word == "status") {
    setup::Status status = TRY(setup.GetStatus(true));
    return out.Write(IndentedJSON(boost::json::value_from(status)) + "\n");
  }
  // Reached by any unknown word, after its flags were parsed and the database was opened.
  return Fail(Error::Msg(std::string(kSetupUsage)));
}

}  // namespace tallowmere::cmd
