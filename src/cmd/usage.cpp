/*
 * Composes the command-line help and reports that no command was given. UsageText joins a heading,
 * one Row for each entry of the command table, the common flags and a first-run recipe. usage
 * writes that text to the given Writer and then fails with ErrNoCommand, so showing the help still
 * counts as an error for its caller. The table is plain text: adding an entry changes the help and
 * nothing else.
 */
#include "cmd/usage.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "cmd/host.h"

namespace tallowmere::cmd {
namespace {

// Descriptions start in this column (counted from 1); longer command words
// are followed by two blanks.
constexpr size_t kDescriptionColumn = 31;

// Entries print in this order. Row pads by bytes, so words outside ASCII would shift the
// description column.
const std::vector<std::pair<const char*, const char*>> kCommands = {
    {"serve", "run the HTTP server and web client"},
    {"migrate up|down|status", "manage the database schema"},
    {"admin init-keys", "create the master key and first Recovery Kit"},
    {"admin recovery-kit", "print a new Recovery Kit"},
    {"admin create-owner", "create the single owner account"},
    {"admin recover-owner", "reset the owner password with the kit or console access"},
    {"storage add|list|check", "manage storage volumes"},
    {"storage candidates", "list drives that could hold a volume"},
    {"backup run|verify|restore", "copy everything to a drive, check it, or rebuild from it"},
    {"doctor", "print effective configuration and health checks (-json, -fast)"},
    {"ping", "exit 0 when the local server answers (container health checks)"},
    {"setup code|open|status", "print a fresh setup code for the browser wizard, open the wizard, or its progress"},
    {"network status|tunnel|reset",
     "network and HTTPS settings from the command line (tunnel: behind a tunnel or proxy on this machine)"},
    {"update check|download|apply|rollback|discard",
     "signed update channel (apply and rollback need write access to the binary)"},
    {"release keygen|sign|sign-file", "vendor tooling for the update channel"},
    {"service install|uninstall|start|stop|status", "run as a systemd service on Linux (install needs root)"},
    {"version", "print the version"},
};

std::string Row(std::string_view words, std::string_view description) {
  std::string line = "  ";
  line += words;
  // Columns count from 1, so 30 characters come before column 31, the two leading blanks included.
  // "  serve" is 7 long and gets 23 blanks; the service entry is 45 long and gets 2.
  size_t width = kDescriptionColumn - 1;
  line.append(line.size() < width ? width - line.size() : 2, ' ');
  line += description;
  line += '\n';
  return line;
}

}  // namespace

std::string UsageText() {
  std::string text = fmt::format("usage: {} <command> [flags]\n\ncommands:\n", kProgramName);
  for (const auto& [words, description] : kCommands) text += Row(words, description);
  text += "\ncommon flags:\n";
  // The formatted text is a temporary that lives until this statement ends, long enough for the
  // view Row takes.
  text += Row("-config PATH", fmt::format("TOML configuration file (optional; env {}* overrides)", kEnvPrefix));
  // The index 0 lets one argument fill four places.
  text += fmt::format(
      "\nfirst run:\n"
      "  {0} migrate up && {0} serve      then open the /setup address and code it prints\n"
      "  (headless alternative: {0} admin init-keys && {0} admin create-owner -username NAME -password-stdin)\n",
      kProgramName);
  return text;
}

// A failed write is ignored; the caller gets ErrNoCommand either way.
Status usage(Writer& out) {
  (void)out.Write(UsageText());
  return Fail(ErrNoCommand);
}

}  // namespace tallowmere::cmd
