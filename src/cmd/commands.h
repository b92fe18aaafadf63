// The commands of the executable and the steps they share.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "blobs/blobs.h"
#include "config/config.h"
#include "db/db.h"
#include "kernel/error.h"
#include "kernel/flags.h"
#include "kernel/io.h"
#include "log/log.h"

namespace tallowmere::setup {
class Service;
}
namespace tallowmere::update {
class Service;
}

namespace tallowmere::cmd {

using Args = std::vector<std::string>;

// Picks the command by the first word and runs it.
Status run(const Args& args, Reader& in, Writer& out, Writer& err);

// Defines -config on a command's flag set, defaulting to TALLOWMERE_CONFIG.
std::string& configFlag(FlagSet& flags);

// What `open` gives a command: the configuration and the database.
struct Opened {
  config::Config cfg;
  std::unique_ptr<db::Pool> db;
};

// Loads the configuration, creates the data folder and opens the database,
// as the data folder's owner when root runs it (ActAsDataOwner).
Result<Opened> open(const std::string& config_path);
// The same for a configuration loaded already, as whoever runs it.
Result<Opened> openConfigured(config::Config cfg);

// The structured logger on `out`, as the configuration asks.
log::Logger newLogger(Writer& out, const config::Config& cfg);

// Refuses while any embedded migration is not applied.
Status requireMigrated(db::Pool& db);

// `open` followed by `requireMigrated`.
Result<Opened> openMigrated(const std::string& config_path);

// Warns when a newer build has applied migrations this executable does not
// know, naming both versions; the database is served all the same.
void warnIfSchemaNewer(db::Pool& db, const log::Logger& logger);

Status cmdServe(const Args& args, Writer& log);
Status cmdMigrate(const Args& args, Writer& out);
Status cmdAdmin(const Args& args, Reader& in, Writer& out);
// drive: the figures of the volumes' drives, the real ones by default.
Status cmdStorage(const Args& args, Writer& out, const blobs::Environment& drive = {});
Status cmdBackup(const Args& args, Writer& out);
Status cmdNetwork(const Args& args, Writer& out);
Status cmdPing(const Args& args);
Status cmdSetup(const Args& args, Writer& out);
// drive: the figures of the data folder's drive, the real ones by default.
Status cmdDoctor(const Args& args, Writer& out, const blobs::Environment& drive = {});
Status cmdUpdate(const Args& args, Writer& out);
// cmdUpdate with another limit on the fetches of check and download.
Status updateWithin(const Args& args, Writer& out, std::chrono::nanoseconds network_limit);
Status cmdRelease(const Args& args, Writer& out);
Status cmdService(const Args& args, Writer& out);

// The server's base address on this machine from a listen address: a
// specific host as it is, "localhost" for an empty or wildcard one.
std::string localURL(std::string_view listen);
// The status code of one GET of <base_url>/healthz within `limit`; an error
// when no answer came.
Result<long> askHealth(const std::string& base_url, std::chrono::milliseconds limit);

// The first-time setup box: every setup address and the code.
Status printSetupBanner(Writer& out, const setup::Service& setup, std::string_view code);

// Asks <base_url>/healthz once a second until anything answers or
// `longest` has passed; the caller goes on either way.
void waitForServer(const std::string& base_url, std::chrono::nanoseconds longest);
// Starts the desktop's opener for the address without waiting for it.
Status openBrowser(const std::string& address);

// The update service of the configuration's `updates` section; the
// instance id is the master key's, empty when the key cannot be loaded.
Result<std::unique_ptr<update::Service>> updateService(const config::Config& cfg);
Result<std::unique_ptr<update::Service>> updateService(const config::Config& cfg, std::string instance_id);

// JSON indented by two spaces per level, keys in their stored order.
std::string IndentedJSON(const boost::json::value& value, int depth = 0);

}  // namespace tallowmere::cmd
