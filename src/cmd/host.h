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

// What the host gives the server's run.
struct RunContext {
  std::stop_token stop;  // ends the run
  // Log to logs/server.log of the data folder instead of standard error:
  // a service whose standard error goes nowhere.
  bool file_log = false;
  // Called once the server answers (its listeners are bound); may be empty.
  std::function<void()> ready;
};

using RunOperation = std::function<Status(const RunContext&)>;

// Runs `run` with a stop token that the first SIGINT or SIGTERM requests.
// Later signals are absorbed until `run` returns; then default handling
// applies again.
Status hostSignals(const RunOperation& run);

// Runs the server as a systemd service when systemd started it as one that
// reports its state (NOTIFY_SOCKET set), otherwise on the console through
// hostSignals; either way the log goes to standard error, which systemd
// gives to the journal. As a service it sends READY=1 once the run is
// ready and STOPPING=1 on SIGTERM, waits at most 25 s for the run and then
// succeeds; a run that fails by itself appends its error to
// logs/service-error.log of the default data folder and is returned.
Status hostServe(const RunOperation& run);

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
