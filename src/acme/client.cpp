/*
 * Speaks the signed-request side of ACME for one account key. Register comes first: it reads the
 * directory for the endpoint URLs and sets account_url_, which later signatures name. Requests
 * then go through Post, which takes a nonce, signs, sends and keeps the nonce of the answer for
 * the next call. nonce_ and account_url_ change here without a lock, so calls on one client must
 * not overlap.
 */
#include "acme/client.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "acme/x509.h"
#include "ids/encoding.h"

namespace tallowmere::acme {
namespace {

constexpr int kNonceAttempts = 5;
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

// Statuses 200 to 399 pass, so a redirect is handed back to the caller as an answer.
bool IsError(const Response& r) { return r.status >= 400 || r.status < 200; }

// A body that is not a JSON object still gives an error with the URL and status; only the problem
// text falls back.
Error Refusal(const std::string& url, const Response& r) {
  std::string problem = "the answer is not a problem document";
  if (auto object = ParseObject(r.body, "problem")) {
    problem = fmt::format("{}: {}", TextMember(*object, "type"), TextMember(*object, "detail"));
  }
  return Error(ErrRefused, fmt::format("acme: POST {}: status {}: {}", url, r.status, problem));
}

bool IsBadNonce(const Response& r) {
  if (r.status != 400) return false;
  auto object = ParseObject(r.body, "problem");
  return object && TextMember(*object, "type") == kBadNonce;
}

}  // namespace

Result<boost::json::object> ParseObject(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return Fail(Error(ErrProtocol, fmt::format("acme: the {} is not a JSON object", what)));
  return std::move(value.as_object());
}

// A missing member and one that is not a string both give empty text, so callers need only one
// test.
std::string TextMember(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

Client::Client(const Transport& transport, EVP_PKEY* account_key, std::string directory_url)
    : transport_(transport), key_(account_key), directory_url_(std::move(directory_url)) {}

Status Client::ReadDirectory() {
  Response r = TRY(transport_.Get(directory_url_));
  if (r.status != 200) {
    return Fail(Error(ErrProtocol, fmt::format("acme: GET {}: status {}", directory_url_, r.status)));
  }
  boost::json::object directory = TRY(ParseObject(r.body, "directory"));
  new_nonce_ = TextMember(directory, "newNonce");
  new_account_ = TextMember(directory, "newAccount");
  new_order_ = TextMember(directory, "newOrder");
  if (new_nonce_.empty() || new_account_.empty() || new_order_.empty()) {
    return Fail(Error(ErrProtocol, "acme: the directory lacks newNonce, newAccount or newOrder"));
  }
  return {};
}

// Has to run while account_url_ is still empty, because Sign then sends the public key itself,
// which a newAccount request needs. For a key that is already registered, the authority answers
// with the existing account.
Status Client::Register(std::string_view email) {
  TRY(ReadDirectory());
  boost::json::array contact;
  if (!email.empty()) contact.emplace_back(fmt::format("mailto:{}", email));
  boost::json::object account{{"termsOfServiceAgreed", true}};
  // Copied rather than moved, since contact is compared with the answer below.
  if (!contact.empty()) account["contact"] = contact;
  JsonResponse r = TRY(PostForJson(new_account_, boost::json::value(std::move(account))));
  if (r.response.location.empty()) return Fail(Error(ErrProtocol, "acme: the new account has no Location"));
  if (TextMember(r.body, "status") != "valid") {
    return Fail(Error(ErrRefused, fmt::format("acme: the account is {}", TextMember(r.body, "status"))));
  }
  account_url_ = r.response.location;
  // An existing account keeps its old contact unless told.
  const boost::json::value* current = r.body.if_contains("contact");
  const boost::json::array none;
  // A contact member that is absent or not an array counts as an empty list. With one contact
  // stored and no email given, the lists differ and an empty list is posted, which removes the old
  // one.
  if ((current && current->is_array() ? current->as_array() : none) != contact) {
    TRY(Post(account_url_, boost::json::value(boost::json::object{{"contact", std::move(contact)}})));
  }
  return {};
}

// A nonce is good for one request, so the kept one is emptied as it is handed out; HEAD fetches a
// new one only when none is kept.
Result<std::string> Client::TakeNonce() {
  if (!nonce_.empty()) return std::exchange(nonce_, {});
  Response r = TRY(transport_.Head(new_nonce_));
  if (r.replay_nonce.empty()) return Fail(Error(ErrProtocol, fmt::format("acme: HEAD {}: no Replay-Nonce", new_nonce_)));
  return r.replay_nonce;
}

// Builds a JWS in its flattened JSON form. No payload gives an empty payload text, which RFC 8555
// uses for reading a resource, while an empty JSON object gives e30; the two mean different things
// to the authority.
Result<std::string> Client::Sign(const std::string& url, const std::string& nonce,
                                 const std::optional<boost::json::value>& payload) const {
  boost::json::object header{{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
  if (account_url_.empty()) {
    header["jwk"] = boost::json::parse(PublicJwk(key_));
  } else {
    header["kid"] = account_url_;
  }
  const std::string protected64 = ids::Base64Url(boost::json::serialize(header));
  const std::string payload64 = payload ? ids::Base64Url(boost::json::serialize(*payload)) : std::string();
  // The signature covers the two encoded texts joined by a dot, so exactly these strings must also
  // go into the result.
  const std::string signature = TRY(SignES256(key_, protected64 + "." + payload64));
  return boost::json::serialize(boost::json::object{
      {"protected", protected64}, {"payload", payload64}, {"signature", ids::Base64Url(signature)}});
}

Result<Response> Client::Post(const std::string& url, const std::optional<boost::json::value>& payload) {
  for (int attempt = 1;; ++attempt) {
    const std::string nonce = TRY(TakeNonce());
    // Signed anew on each attempt, because the nonce is part of the signed header.
    Response r = TRY(transport_.Post(url, TRY(Sign(url, nonce, payload))));
    // Kept before the status is looked at, since a refusal can carry a fresh nonce too, and the
    // retry uses it. If there is none, TakeNonce falls back to HEAD.
    nonce_ = r.replay_nonce;
    // Only a bad nonce is retried; the fifth such answer in a row is returned as a refusal.
    if (IsBadNonce(r) && attempt < kNonceAttempts) continue;
    if (IsError(r)) return Fail(Refusal(url, r));
    return r;
  }
}

Result<JsonResponse> Client::PostForJson(const std::string& url, const std::optional<boost::json::value>& payload) {
  Response r = TRY(Post(url, payload));
  boost::json::object body = TRY(ParseObject(r.body, fmt::format("answer of {}", url)));
  return JsonResponse{std::move(r), std::move(body)};
}

// The thumbprint ties the token to the account key, so the answer holds only for orders signed
// with this same key.
std::string Client::KeyAuthorization(std::string_view token) const {
  return fmt::format("{}.{}", token, Thumbprint(key_));
}

}  // namespace tallowmere::acme
