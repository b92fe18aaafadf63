// The `pebble` ACME test authority and `pebble-challtestsrv` as its DNS
// server, on loopback: every name resolves to one loopback address, so no
// query leaves the machine, and the authority validates challenges on the
// ports given.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace tallowmere::testutil {

struct PebbleOptions {
  std::string answer_ip = "127.0.0.1";  // the address every name resolves to
  uint16_t http_port = 0;               // where HTTP-01 is checked
  uint16_t tls_port = 0;                // where TLS-ALPN-01 is checked
  int certificate_seconds = 0;          // validity of issued certificates; 0: pebble's default
  int nonce_reject_percent = 0;         // valid nonces refused as badNonce
};

// A child process whose output goes to a file; stopped with the object.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
             const std::filesystem::path& log);
  bool Running();
  void Stop();

 private:
  pid_t pid_ = -1;
};

class Pebble {
 public:
  // Starts both programs and waits for the directory; on failure Start
  // returns false and Log tells why.
  bool Start(const PebbleOptions& options);
  void Stop();

  std::string DirectoryURL() const;
  // The authority that signed pebble's own HTTPS certificate.
  std::filesystem::path ListenerCAFile() const { return dir_ / "listener-ca.pem"; }
  // The root that issued certificates chain to (fetched from the
  // management interface; new at every start).
  std::string IssuingRootPEM() const;
  std::string Log() const;
  const std::filesystem::path& Dir() const { return dir_.path(); }

 private:
  bool MakeListenerCertificate();
  bool StartOnce(const PebbleOptions& options);

  TempDir dir_;
  uint16_t port_ = 0;
  uint16_t management_port_ = 0;
  ChildProcess dns_;
  ChildProcess pebble_;
};

}  // namespace tallowmere::testutil
