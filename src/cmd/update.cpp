// The update command: the signed update channel driven offline. It stages
// and installs beside the service but never restarts it.
#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include <filesystem>

#include "cmd/commands.h"
#include "cmd/data_owner.h"
#include "cmd/host.h"
#include "kernel/text.h"
#include "kernel/time_limit.h"
#include "keys/keys.h"
#include "update/update.h"

namespace tallowmere::cmd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUpdateUsage =
    "usage: update check|download|apply|rollback|discard [-config PATH] [-binary PATH]";

// The error of work cut short by the command's limit, else `error` as it is.
Error Explained(const TimeLimit& limit, Error error) {
  // Once the limit has passed, the error at hand is usually just the symptom of cancelled work, so
  // it is replaced by one naming the limit. For a limit of 300 milliseconds the text reads "time
  // limit of 300ms passed".
  if (!limit.TimedOut()) return error;
  return Error::Msg(fmt::format("update: time limit of {} passed", FormatDuration(limit.Limit())));
}

// On Linux this link names the file the process was started from, so the answer does not depend on
// the working directory or on how the command was typed.
Result<fs::path> RunningExecutable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::Msg("cannot find this executable: /proc/self/exe: " + ec.message()));
  return path;
}

// Checks first and hands that same status to the download, so what is fetched is the release just
// judged eligible. Both calls share one token, so the limit covers them together. Having nothing
// eligible is a success that prints the reason.
Status Download(const update::Service& service, const TimeLimit& limit, Writer& out) {
  auto status = service.Check(limit.Token());
  if (!status) return Fail(Explained(limit, status.error()));
  if (!status->eligible) return out.Write(fmt::format("nothing to download: {}\n", status->reason));
  auto staged = service.Download(limit.Token(), *status);
  if (!staged) return Fail(Explained(limit, staged.error()));
  return out.Write(fmt::format("staged {} at {} (sha256 {})\nnext: {} update apply\n", staged->version, staged->path,
                               staged->sha256, kProgramName));
}

// A recorded rollback request takes precedence over whatever is staged. Without this order, an
// apply after a failed health check would install over the binary that should be restored.
Status ApplyOrRollBack(const config::Config& cfg, const fs::path& binary, Writer& out) {
  if (std::optional<std::string> reason = update::RollbackRequested(cfg.data_dir)) {
    TRY(out.Write(fmt::format("rollback requested ({}); rolling back instead of applying\n", *reason)));
    return update::Rollback(cfg.data_dir, binary);
  }
  // An empty staging folder is an ordinary outcome and ends in success, so this one error is
  // picked out before the general failure below it.
  auto installed = update::Apply(cfg.data_dir, binary, cfg.updates.public_key, kVersion);
  if (!installed && installed.error().Is(update::ErrNothingStaged)) return out.Write("nothing staged\n");
  if (!installed) return Fail(installed.error());
  // Printed before the record error is looked at, so the operator learns that the binary has
  // changed and a restart is due even when the command then ends in failure.
  TRY(out.Write(fmt::format("installed {} over {} (previous kept at {})\nrestart the service to run it\n",
                            installed->staged.version, binary.string(), installed->staged.previous_binary)));
  // The new executable is in place; only its record could not be saved.
  if (installed->record_error) return Fail(*installed->record_error);
  return {};
}

}  // namespace

Result<std::unique_ptr<update::Service>> updateService(const config::Config& cfg, std::string instance_id) {
  return update::Service::New({.manifest_url = cfg.updates.manifest_url,
                               .channel = cfg.updates.channel,
                               .public_key = cfg.updates.public_key,
                               .data_dir = cfg.data_dir,
                               .version = kVersion,
                               .instance_id = std::move(instance_id)});
}

// A key ring that cannot be loaded is no error here: the service then gets an empty instance id,
// and updates still work in a data folder without usable keys.
Result<std::unique_ptr<update::Service>> updateService(const config::Config& cfg) {
  auto ring = keys::Load(cfg.data_dir);
  return updateService(cfg, ring ? ring->ID() : "");
}

// The limit is a parameter of updateWithin so that a caller can choose a shorter one than these 20
// minutes.
Status cmdUpdate(const Args& args, Writer& out) { return updateWithin(args, out, std::chrono::minutes(20)); }

// The word is checked before the flags and the config, so a wrong word gives the usage whatever
// follows it. The switch to the data folder's owner has to come after the config, which names that
// folder, and before any file is staged.
Status updateWithin(const Args& args, Writer& out, std::chrono::nanoseconds network_limit) {
  const std::string word = args.empty() ? "" : args.front();
  if (word != "check" && word != "download" && word != "apply" && word != "rollback" && word != "discard") {
    return Fail(Error::Msg(std::string(kUpdateUsage)));
  }
  FlagSet flags("update " + word);
  std::string& config_path = configFlag(flags);
  std::string& binary_flag = flags.String("binary", "", "installed binary to replace (default: this executable)");
  // An empty argument list has already been refused, because its empty word matches nothing above,
  // so begin() + 1 is valid here.
  TRY(flags.Parse(Args(args.begin() + 1, args.end())));
  const config::Config cfg = TRY(config::Load(config_path));
  // Replacing the binary needs root; the records it writes follow the
  // staging folder's owner instead.
  if (word != "apply" && word != "rollback") TRY(ActAsDataOwner(cfg.data_dir));
  // Only check and download are given this limit's token. Apply, rollback and discard run without
  // it, so a swap of the binary is not cut off halfway by the clock.
  const TimeLimit limit(network_limit);
  // Settled before any word acts, so /proc/self/exe is read while the running executable is still
  // in its place.
  const fs::path binary = binary_flag.empty() ? TRY(RunningExecutable()) : fs::path(binary_flag);

  if (word == "check") {
    auto service = TRY(updateService(cfg));
    auto status = service->Check(limit.Token());
    if (!status) return Fail(Explained(limit, status.error()));
    // The JSON is parsed again only to print it indented.
    return out.Write(IndentedJSON(boost::json::parse(update::StatusJSON(*status))) + "\n");
  }
  // The service is a temporary that lives until the end of this whole expression, so the reference
  // passed to Download stays valid throughout the call.
  if (word == "download") return Download(*TRY(updateService(cfg)), limit, out);
  if (word == "apply") return ApplyOrRollBack(cfg, binary, out);
  if (word == "rollback") {
    TRY(update::Rollback(cfg.data_dir, binary));
    return out.Write(fmt::format("restored the previous binary at {}; restart the service\n", binary.string()));
  }
  // Only discard can reach this line, since the list of words above lets nothing else through. It
  // prints nothing on success.
  return TRY(updateService(cfg))->Discard();
}

}  // namespace tallowmere::cmd
