// The account side of RFC 8555: the directory, nonces, requests signed with
// the account key (ES256 JWS) and retried on a rejected nonce, and the
// account itself, registered with the terms agreed. Internal to acme.
#pragma once

#include <openssl/types.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "acme/transport.h"
#include "kernel/error.h"

namespace tallowmere::acme {

// An answer that is not what RFC 8555 says it must be.
inline const ErrorKind ErrProtocol{"acme: the authority's answer does not follow the protocol"};
// The authority refused a request; the message carries its problem type and detail.
inline const ErrorKind ErrRefused{"acme: the authority refused the request"};

// A signed request's answer with its body parsed as a JSON object.
struct JsonResponse {
  Response response;
  boost::json::object body;
};

class Client {
 public:
  // `transport` and `account_key` must outlive the client.
  Client(const Transport& transport, EVP_PKEY* account_key, std::string directory_url);

  // Reads the directory and creates the account, or finds the existing one
  // of the key; the terms of service are agreed.
  Status Register(std::string_view email);

  // A signed POST of `payload`, or a POST-as-GET without one. An error
  // answer fails with ErrRefused.
  Result<Response> Post(const std::string& url, const std::optional<boost::json::value>& payload);
  Result<JsonResponse> PostForJson(const std::string& url, const std::optional<boost::json::value>& payload);

  const std::string& NewOrderURL() const { return new_order_; }
  // token "." thumbprint of the account key.
  std::string KeyAuthorization(std::string_view token) const;

 private:
  Status ReadDirectory();
  Result<std::string> TakeNonce();
  Result<std::string> Sign(const std::string& url, const std::string& nonce,
                           const std::optional<boost::json::value>& payload) const;

  const Transport& transport_;
  EVP_PKEY* const key_;
  const std::string directory_url_;
  std::string new_nonce_;
  std::string new_account_;
  std::string new_order_;
  std::string account_url_;  // the "kid" once registered
  std::string nonce_;        // the last one handed out, not used yet
};

// Parses `text` as a JSON object; `what` names it in the error.
Result<boost::json::object> ParseObject(std::string_view text, std::string_view what);
// The text member `key` of `object`, or "".
std::string TextMember(const boost::json::object& object, std::string_view key);

}  // namespace tallowmere::acme
