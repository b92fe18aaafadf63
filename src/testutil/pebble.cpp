/*
 * Launches child processes with posix_spawn and builds on them a throwaway ACME authority with its
 * own DNS server. Pebble::Start has openssl make a CA and a listener certificate once, then tries
 * up to three times to pick ports, write the configuration, start DNS before the authority and
 * poll the directory over HTTPS. All attempts share one temporary folder, so a later one
 * overwrites the configuration but appends to the logs. ChildProcess holds a positive pid only
 * while its child is unreaped, which lets Stop be called repeatedly.
 */
#include "testutil/pebble.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testutil/http_client.h"

namespace tallowmere::testutil {
namespace {

using namespace std::chrono_literals;

// Sleeps up to 1000 times 10 ms, about 10 seconds, for the command to end; after that the
// destructor of `child` stops it. True means that the command ended, whatever its exit status, so
// the caller has to check for the result it expects.
bool Run(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  ChildProcess child;
  if (!child.Start(argv, {}, log)) return false;
  for (int i = 0; i < 1000 && child.Running(); ++i) std::this_thread::sleep_for(10ms);
  return !child.Running();
}

}  // namespace

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                         const std::filesystem::path& log) {
  // CStrings points into the strings it is given, so `words` and `env` have to outlive the spawn
  // call.
  std::vector<std::string> words = argv;
  std::vector<char*> args = CStrings(words);
  std::vector<std::string> env = ChildEnvironment(extra_env);
  std::vector<char*> envp = CStrings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order added: stderr copies descriptor 1 only after that has become the
  // log, so both streams end up in the file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // After a failed spawn the pid is unspecified; -1 keeps Running and Stop from acting on it.
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // This also reaps an ended child. Its pid is forgotten at once, since the system may reuse the
  // number and Stop would then signal a stranger.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
  return pid_ > 0;
}

void ChildProcess::Stop() {
  // The wait below has no time limit, so once this returns the child is gone and its port is free
  // for another attempt.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool Pebble::MakeListenerCertificate() {
  const std::filesystem::path log = dir_ / "openssl.log";
  const std::string d = dir_.path().string();
  WriteFile(dir_ / "leaf.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  // Three steps that build on each other: a self-signed CA, a key with a signing request, and the
  // leaf signed by that CA. Since Run ignores exit statuses, the final check for listener.pem is
  // what notices an openssl error.
  return Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
              "7", "-subj", "/CN=pebble listener test CA", "-keyout", d + "/listener-ca.key", "-out",
              d + "/listener-ca.pem"},
             log) &&
         Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
              "/CN=localhost", "-keyout", d + "/listener.key", "-out", d + "/listener.csr"},
             log) &&
         Run({"openssl", "x509", "-req", "-in", d + "/listener.csr", "-CA", d + "/listener-ca.pem", "-CAkey",
              d + "/listener-ca.key", "-CAcreateserial", "-days", "7", "-extfile", d + "/leaf.ext", "-out",
              d + "/listener.pem"},
             log) &&
         std::filesystem::exists(dir_ / "listener.pem");
}

bool Pebble::Start(const PebbleOptions& options) {
  if (!MakeListenerCertificate()) return false;
  // A port picked as free may be taken by another test before pebble binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (StartOnce(options)) return true;
    // DNS may be running although the authority failed; starting again without this would
    // overwrite its pid and leave it behind.
    Stop();
  }
  return false;
}

bool Pebble::StartOnce(const PebbleOptions& options) {
  port_ = FreePort();
  management_port_ = FreePort();
  const uint16_t dns_port = FreePort();
  const uint16_t dns_management_port = FreePort();
  const std::string d = dir_.path().string();
  std::string validity;
  if (options.certificate_seconds > 0) {
    validity = ", \"certificateValidityPeriod\": " + std::to_string(options.certificate_seconds);
  }
  WriteFile(dir_ / "pebble-config.json",
            "{\"pebble\": {\"listenAddress\": \"127.0.0.1:" + std::to_string(port_) +
                "\", \"managementListenAddress\": \"127.0.0.1:" + std::to_string(management_port_) +
                "\", \"certificate\": \"" + d + "/listener.pem\", \"privateKey\": \"" + d +
                "/listener.key\", \"httpPort\": " + std::to_string(options.http_port) +
                ", \"tlsPort\": " + std::to_string(options.tls_port) +
                ", \"ocspResponderURL\": \"\", \"externalAccountBindingRequired\": false" + validity + "}}\n");
  const std::string dns = "127.0.0.1:" + std::to_string(dns_port);
  if (!dns_.Start({"pebble-challtestsrv", "-defaultIPv4", options.answer_ip, "-defaultIPv6", "", "-dns01", dns,
                   "-http01", "", "-https01", "", "-tlsalpn01", "", "-management",
                   "127.0.0.1:" + std::to_string(dns_management_port)},
                  {}, dir_ / "challtestsrv.log")) {
    return false;
  }
  if (!pebble_.Start({"pebble", "-config", d + "/pebble-config.json", "-strict=false", "-dnsserver", dns},
                     {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=0",
                      "PEBBLE_WFE_NONCEREJECT=" + std::to_string(options.nonce_reject_percent)},
                     dir_ / "pebble.log")) {
    return false;
  }
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // Either process exiting, for instance over a port already taken, ends the wait before the 20
  // seconds are up, and Start moves on to fresh ports.
  while (std::chrono::steady_clock::now() < give_up && pebble_.Running() && dns_.Running()) {
    Reply reply = Fetch(DirectoryURL(), {.ca_file = ListenerCAFile().string(), .timeout = 2s});
    if (reply.code == CURLE_OK && reply.status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void Pebble::Stop() {
  pebble_.Stop();
  dns_.Stop();
}

std::string Pebble::DirectoryURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }

std::string Pebble::IssuingRootPEM() const {
  Reply reply = Fetch("https://127.0.0.1:" + std::to_string(management_port_) + "/roots/0",
                      {.ca_file = ListenerCAFile().string(), .timeout = 5s});
  return reply.status == 200 ? reply.body : std::string();
}

std::string Pebble::Log() const {
  std::string text;
  for (const char* name : {"openssl.log", "challtestsrv.log", "pebble.log"}) {
    if (std::filesystem::exists(dir_ / name)) text += std::string(name) + ":\n" + ReadFile(dir_ / name);
  }
  return text;
}

}  // namespace tallowmere::testutil
