// Root on the console, a data folder that another account owns (the
// service's): a command that writes there acts as that account, so that
// what it makes is the service's, with the modes the service makes itself.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "kernel/error.h"

namespace tallowmere::cmd {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // empty when no passwd entry names the uid
};

// The owner of `data_dir` when this process is root and the folder exists
// and belongs to another account; none otherwise.
std::optional<Account> ForeignDataOwner(const std::string& data_dir);

// Becomes the data folder's foreign owner for the rest of the process, or
// refuses, naming the command line to run as that account, when root may
// not change its identity. Nothing to do without a foreign owner. Call it
// before anything is written and before any thread starts.
Status ActAsDataOwner(const std::string& data_dir);

// For a command that must be started as the owner itself (the server):
// refuses, naming how to run it as that account.
Status RefuseForeignDataFolder(const std::string& data_dir);

}  // namespace tallowmere::cmd
