// The real server executable as a child process on a free loopback port.
#pragma once

#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <string_view>

#include "testutil/http_client.h"

namespace tallowmere::testing {

using Response = testutil::Reply;
using RequestOptions = testutil::FetchOptions;


class ServerProcess {
 public:
  // `data_dir` is the server's data folder; `args` follow "serve".
  ServerProcess(std::filesystem::path data_dir, std::vector<std::string> args = {"-migrate"});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the process and waits until "/healthz" answers; false when the
  // process exited or never answered.
  bool Start(std::chrono::seconds limit = std::chrono::seconds(30));
  // Sends `signal` and waits for the exit status; nullopt when the process
  // did not end within `limit` (it is killed then).
  std::optional<int> Stop(int signal, std::chrono::seconds limit);
  // Waits for a process that ends by itself; its exit status, also when it
  // ended while Start was waiting for it.
  std::optional<int> Wait(std::chrono::seconds limit);

  // Set before Start: an entry "NAME=value" added to the server's
  // environment, and where it answers plain HTTP when its network settings
  // move it off the port given to it.
  void AddEnvironment(std::string entry) { extra_env_.push_back(std::move(entry)); }
  void SetBaseURL(std::string url) { base_url_ = std::move(url); }

  // Gives up after at most 10 seconds; a reply cut short has status 0.
  Response Fetch(const std::string& path, const RequestOptions& options = {}) const;
  std::string BaseURL() const;
  std::string Log() const;  // everything the process wrote to standard error
  pid_t Pid() const { return pid_; }

 private:
  // Collects the exit status when the process has ended.
  bool Reap();

  std::filesystem::path data_dir_;
  std::vector<std::string> args_;
  std::filesystem::path log_path_;
  std::vector<std::string> extra_env_;
  std::string base_url_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// Runs `tallowmere <args>` on the data folder to its end, as an operator
// would before starting the server; its exit status (-1 when it could not be
// started) and, in `output`, what it wrote to standard output and error.
// `input` is its standard input.
int RunCommand(const std::filesystem::path& data_dir, std::vector<std::string> args, std::string* output = nullptr,
               const std::string& input = "");

// A reply's body as a JSON object, empty when it is none; the text under
// `key`, "" when it is absent or not text.
boost::json::object JsonOf(const Response& r);
std::string TextOf(const boost::json::object& o, std::string_view key);

// The owner's password in the data folders the tests prepare.
inline constexpr char kOwnerPassword[] = "our family photos since 1998";

// Prepares a data folder as an operator does before the first start: the
// schema, the key ring, the owner `owner` with `password`, and the storage
// volume `volume` (made here). "" when it all went well, else what the
// failing command said.
std::string PrepareOwnedData(const std::filesystem::path& data_dir, const std::string& config, const std::string& owner,
                             const std::string& password, const std::filesystem::path& volume);

}  // namespace tallowmere::testing
