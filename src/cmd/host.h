// Running the server process: console signal handling and the service log.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "kernel/error.h"
#include "kernel/io.h"

namespace tallowmere::cmd {

inline constexpr const char* kProgramName = "tallowmere";
inline constexpr const char* kVersion = "0.13.1";
inline constexpr const char* kEnvPrefix = "TALLOWMERE_";

// The server's life: the stop token ends it; the flag says whether the
// process runs under a service manager.
using RunOperation = std::function<Status(std::stop_token, bool as_service)>;

// Runs `run` with a stop token that the first SIGINT or SIGTERM requests.
// Later signals are absorbed until `run` returns; then default handling
// applies again.
Status hostSignals(const RunOperation& run);

// Runs the server as a systemd service when systemd started the process
// (INVOCATION_ID or NOTIFY_SOCKET set), otherwise on the console through
// hostSignals. As a service it sends READY=1 once the run has started and
// STOPPING=1 on SIGTERM, waits at most 25 s for the run and then succeeds;
// a run that fails by itself appends its error to logs/service-error.log
// of the default data folder and is returned.
Status hostServe(const RunOperation& run, Writer& log);

// A log file that appends, closed with the object.
class LogFile final : public Writer {
 public:
  explicit LogFile(int fd) : fd_(fd), writer_(fd) {}
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  Status Write(std::string_view data) override { return writer_.Write(data); }

 private:
  int fd_;
  FdWriter writer_;
};

// Opens logs/server.log under data_dir for appending, keeping one older
// generation once the file has grown past 10 MiB.
Result<std::unique_ptr<LogFile>> openServiceLog(const std::string& data_dir);

}  // namespace tallowmere::cmd
