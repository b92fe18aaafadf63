// The `service` command: the server as a systemd unit of its own, run by a
// system user that owns the data folder and may read the configuration.
#pragma once

#include <filesystem>
#include <string>

#include "kernel/error.h"

namespace tallowmere::cmd {

inline const ErrorKind ErrServiceAccessDenied{"access denied: run it as root"};

// What the unit file says.
struct ServiceUnit {
  std::string display_name;
  std::filesystem::path executable;   // absolute
  std::filesystem::path config_path;  // absolute
  bool system_account = false;        // runs as root, no User=
  int systemd_version = 0;            // RestartSteps= needs 254
};

// The text of tallowmere.service.
std::string UnitText(const ServiceUnit& unit);

// "/" and the folders of the system whose tree the service user must
// never own; `folder` is canonical.
bool IsSystemFolder(const std::filesystem::path& folder);

// "config.toml" in the default data folder.
std::filesystem::path defaultConfigPath();

// Writes the starter configuration when nothing is at `path`; whether it
// wrote one.
Result<bool> writeDefaultConfig(const std::filesystem::path& path, const std::string& data_dir, int port);

}  // namespace tallowmere::cmd
