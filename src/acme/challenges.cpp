/*
 * Holds challenge answers under one mutex, so that an order can set and clear them while other
 * threads look them up. Lookups return a copy of the text or a shared pointer, which stays valid
 * after Clear.
 */
#include "acme/challenges.h"

namespace tallowmere::acme {

void Challenges::SetToken(const std::string& token, std::string key_authorization) {
  std::lock_guard lock(mu_);
  tokens_[token] = std::move(key_authorization);
}

std::optional<std::string> Challenges::KeyAuthorization(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void Challenges::SetAlpnCertificate(std::shared_ptr<const http::Certificate> certificate) {
  std::lock_guard lock(mu_);
  alpn_ = std::move(certificate);
}

std::shared_ptr<const http::Certificate> Challenges::AlpnCertificate() const {
  std::lock_guard lock(mu_);
  return alpn_;
}

void Challenges::Clear() {
  std::lock_guard lock(mu_);
  tokens_.clear();
  alpn_.reset();
}

}  // namespace tallowmere::acme
