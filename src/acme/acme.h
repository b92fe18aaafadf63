// Certificates from an ACME authority (RFC 8555) for one domain: the
// account and the certificate are kept in a cache folder, obtained through
// the HTTP-01 or TLS-ALPN-01 challenge, renewed when less than a third of
// their validity is left, and retried with back-off when the authority
// fails. A handshake for any other name gets no certificate.
//
//   auto acme = TRY(acme::Manager::Start(options, logger));
//   tls.certificates = [acme](const http::ClientHello& h) { return acme->Certificate(h); };
//   plain_handler = acme->HTTPHandler(redirect);
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "netmgr/netmgr.h"

namespace tallowmere::acme {

// The authority used when the settings name none.
inline constexpr const char* kDefaultDirectory = "https://acme-v02.api.letsencrypt.org/directory";

// A handshake for a name other than the domain, or before a certificate exists.
inline const ErrorKind ErrNoCertificate{"acme: no certificate for this server name"};

struct Options {
  std::string domain{};
  std::filesystem::path cache_dir{};
  std::string email{};          // may be empty
  std::string directory_url{};  // empty: kDefaultDirectory
  std::string ca_file{};        // trust for the authority's HTTPS; empty: the system's store
  // Tried in turn, one per attempt, so that a blocked port 80 or 443 does
  // not stop every attempt.
  std::vector<std::string> challenges = {"http-01", "tls-alpn-01"};
  std::chrono::milliseconds request_timeout{30'000};
  std::chrono::milliseconds poll_interval{2'000};
  std::chrono::milliseconds poll_limit{120'000};
  std::chrono::milliseconds first_retry{120'000};  // doubled after each failure
  std::chrono::milliseconds max_retry{3'600'000};
  // Between two certificates obtained, even when the last one is already
  // due for renewal.
  std::chrono::milliseconds min_order_interval{3'600'000};
};

class Manager final : public netmgr::CertificateManager {
 public:
  // Loads or creates the account key and loads a cached certificate, then
  // obtains and renews in the background until the manager is destroyed.
  static Result<std::shared_ptr<Manager>> Start(Options options, log::Logger logger);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Result<std::shared_ptr<const http::Certificate>> Certificate(const http::ClientHello& hello) override;
  http::Handler HTTPHandler(http::Handler next) override;

 private:
  struct State;
  Manager(Options options, log::Logger logger, std::shared_ptr<State> state);
  void Maintain(std::stop_token stop);

  const Options options_;
  const log::Logger logger_;
  std::shared_ptr<State> state_;
  std::jthread worker_;
};

// Makes managers for the listener manager. The authority's HTTPS is checked
// against the system's trust store, or against the bundle that the
// environment variable SSL_CERT_FILE names, as OpenSSL's own tools do.
netmgr::CertificateManagerFactory NewFactory(log::Logger logger);

}  // namespace tallowmere::acme
