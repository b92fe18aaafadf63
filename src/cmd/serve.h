// The server's start-up and the steps of it that administrative commands share.
#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "auth/service.h"
#include "cmd/host.h"
#include "config/config.h"
#include "db/db.h"
#include "kernel/error.h"
#include "kernel/io.h"
#include "keys/keys.h"

namespace tallowmere::cmd {

struct MasterKey {
  keys::Ring ring;
  bool created;
};

// Loads master.key from data_dir; when it is missing, creates it, unless the
// database or data folder holds anything of an earlier key.
Result<MasterKey> ensureMasterKey(const config::Config& cfg, db::Querier& db);

// Refuses a new master key while accounts, Recovery Kits or sealed values of
// an earlier one remain: the error names the missing file and the way back.
Status requireNoEarlierKey(db::Querier& db, const std::filesystem::path& data_dir);

// The accounts service with the configured password-hash cost, session
// lifetime and lockout; `ring` must outlive it.
Result<std::unique_ptr<auth::Service>> authServiceWithRing(db::Pool& db, const keys::Ring& ring,
                                                           const config::Config& cfg);

// The whole life of the server process; returns after an orderly shutdown.
Status serve(const RunContext& run, const std::string& config_path, bool migrate, Writer& log_writer);

}  // namespace tallowmere::cmd
