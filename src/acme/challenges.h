// The answers to the authority's challenges while an order is under way:
// HTTP-01 key authorizations by token, and the TLS-ALPN-01 certificate.
// Internal to acme.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/server.h"

namespace tallowmere::acme {

class Challenges {
 public:
  void SetToken(const std::string& token, std::string key_authorization);
  std::optional<std::string> KeyAuthorization(const std::string& token) const;
  void SetAlpnCertificate(std::shared_ptr<const http::Certificate> certificate);
  std::shared_ptr<const http::Certificate> AlpnCertificate() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> tokens_;
  std::shared_ptr<const http::Certificate> alpn_;
};

}  // namespace tallowmere::acme
