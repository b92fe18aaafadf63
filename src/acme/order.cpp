/*
 * Takes an order through the statuses the authority reports, moving on once a poll has seen the
 * one it needs. RunOrder posts the order and hands its authorization URLs one by one to Authorize,
 * where Answer puts the proof into `challenges` and PollUntil waits for the verdict. The same
 * PollUntil then waits for the order to become ready and, after finalisation, valid. A proof must
 * be in place from before the authority is told to check until its verdict is in, which fixes the
 * order of these calls.
 */
#include "acme/order.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "ids/encoding.h"

namespace tallowmere::acme {
namespace {

using Clock = std::chrono::steady_clock;

// The problem of an order, or of the first failed challenge of an
// authorization.
std::string Describe(const boost::json::object& object) {
  // An error on the object itself wins; the challenges are searched only when it has none.
  const boost::json::value* error = object.if_contains("error");
  const boost::json::value* challenges = object.if_contains("challenges");
  if (!error && challenges && challenges->is_array()) {
    for (const boost::json::value& challenge : challenges->as_array()) {
      // The assignment is meant: a challenge without an error sets the pointer back to null and
      // the search goes on.
      if (challenge.is_object() && (error = challenge.as_object().if_contains("error"))) break;
    }
  }
  if (!error || !error->is_object()) return "no reason given";
  return fmt::format("{}: {}", TextMember(error->as_object(), "type"), TextMember(error->as_object(), "detail"));
}

// Polls `url` until its status is `want`; "invalid" and every status
// outside `pending` fail.
Result<boost::json::object> PollUntil(Client& client, const std::string& url, std::string_view want,
                                      std::initializer_list<std::string_view> pending, const OrderOptions& options,
                                      std::stop_token stop, std::optional<JsonResponse> first = std::nullopt) {
  // The limit covers all rounds of one call, so each wait in RunOrder starts with a full
  // poll_limit.
  const auto began = Clock::now();
  while (true) {
    JsonResponse r = first ? std::move(*first) : TRY(client.PostForJson(url, std::nullopt));
    // A moved-from optional still holds a value; without the reset the next round would read the
    // emptied response instead of asking again.
    first.reset();
    const std::string status = TextMember(r.body, "status");
    if (status == want) return std::move(r.body);
    if (std::ranges::find(pending, status) == pending.end()) {
      return Fail(Error(ErrRefused, fmt::format("acme: {} is {}: {}", url, status.empty() ? "without status" : status,
                                                Describe(r.body))));
    }
    // Clamped before any arithmetic, so that no Retry-After can overflow.
    std::chrono::milliseconds delay = options.poll_interval;
    // poll_interval is the lower bound. With an interval of 5 s and a limit of 60 s, a Retry-After
    // of 2 gives 5 s, 10 gives 10 s, and 60 or more gives 60 s, which the check below turns down
    // once any time has passed.
    if (r.response.retry_after) {
      delay = *r.response.retry_after >= std::chrono::ceil<std::chrono::seconds>(options.poll_limit)
                  ? options.poll_limit
                  : std::max<std::chrono::milliseconds>(*r.response.retry_after, delay);
    }
    // Gives up before a sleep that would overrun the limit: with 50 s of 60 s gone, a delay of 15
    // s fails at once.
    if (delay > options.poll_limit - (Clock::now() - began)) {
      return Fail(Error::Msg(fmt::format("acme: {} is still {} after {} ms", url, status, options.poll_limit.count())));
    }
    if (!SleepFor(stop, delay)) return Fail(Error::Msg("acme: stopped"));
  }
}

// Holds PEM copies, so Answer can free its certificate and key on return while the result is still
// in use.
std::shared_ptr<const http::Certificate> ServedForm(X509* cert, EVP_PKEY* key) {
  return std::make_shared<const http::Certificate>(
      http::Certificate{.chain_pem = tlsca::EncodeCertPem(cert), .key_pem = tlsca::EncodeKeyPem(key)});
}

// Sets up the answer to the chosen challenge of one authorization and tells
// the authority to check it.
Status Answer(Client& client, Challenges& challenges, const boost::json::object& authz, const OrderOptions& options) {
  const boost::json::value* list = authz.if_contains("challenges");
  if (!list || !list->is_array()) return Fail(Error(ErrProtocol, "acme: the authorization lists no challenges"));
  for (const boost::json::value& entry : list->as_array()) {
    if (!entry.is_object() || TextMember(entry.as_object(), "type") != options.challenge) continue;
    const std::string token = TextMember(entry.as_object(), "token");
    const std::string url = TextMember(entry.as_object(), "url");
    // A token goes into a URL path and a file-like name: base64url only.
    if (token.empty() || url.empty() ||
        !std::ranges::all_of(token, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; })) {
      return Fail(Error(ErrProtocol, "acme: the challenge has no valid token or URL"));
    }
    const std::string key_authorization = client.KeyAuthorization(token);
    // HTTP-01 publishes the text itself; the other branch puts its SHA-256 into a certificate with
    // a key made for this challenge alone.
    if (options.challenge == kHTTP01) {
      challenges.SetToken(token, key_authorization);
    } else {
      KeyPtr key = TRY(tlsca::NewP256Key());
      CertPtr cert = TRY(ChallengeCertificate(key.get(), options.domain, key_authorization,
                                              std::chrono::system_clock::now()));
      challenges.SetAlpnCertificate(ServedForm(cert.get(), key.get()));
    }
    // Comes after the proof is set, since the authority may check at once. The empty object is
    // ACME's signal to start; std::nullopt, used elsewhere here, only fetches. The verdict is read
    // later by PollUntil.
    TRY(client.Post(url, boost::json::value(boost::json::object{})));
    return {};
  }
  return Fail(Error::Msg(fmt::format("acme: the authority does not offer the {} challenge", options.challenge)));
}

Status Authorize(Client& client, Challenges& challenges, const std::string& url, const OrderOptions& options,
                 std::stop_token stop) {
  JsonResponse authz = TRY(client.PostForJson(url, std::nullopt));
  const std::string status = TextMember(authz.body, "status");
  // An authority may reuse an earlier authorization; then no proof is published.
  if (status == "valid") return {};
  if (status != "pending") {
    return Fail(Error(ErrRefused, fmt::format("acme: the authorization {} is {}", url, status)));
  }
  TRY(Answer(client, challenges, authz.body, options));
  TRY(PollUntil(client, url, "valid", {"pending", "processing"}, options, stop));
  return {};
}

}  // namespace

// Nothing notifies this local condition variable and its predicate stays false, so only the
// timeout or the stop token ends the wait. A stop that arrives just as the delay runs out still
// returns false.
bool SleepFor(std::stop_token stop, std::chrono::milliseconds delay) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, stop, delay, [] { return false; });
  return !stop.stop_requested();
}

Result<Issued> RunOrder(Client& client, Challenges& challenges, const OrderOptions& options, std::stop_token stop) {
  boost::json::object identifier{{"type", "dns"}, {"value", options.domain}};
  JsonResponse order = TRY(client.PostForJson(
      client.NewOrderURL(), boost::json::value(boost::json::object{{"identifiers", boost::json::array{identifier}}})));
  // The order's own URL comes in the Location header, and both later waits on the order poll it.
  const std::string order_url = order.response.location;
  const std::string finalize = TextMember(order.body, "finalize");
  const boost::json::value* authorizations = order.body.if_contains("authorizations");
  if (order_url.empty() || finalize.empty() || !authorizations || !authorizations->is_array()) {
    return Fail(Error(ErrProtocol, "acme: the order lacks its Location, finalize URL or authorizations"));
  }
  for (const boost::json::value& url : authorizations->as_array()) {
    if (!url.is_string()) return Fail(Error(ErrProtocol, "acme: an authorization URL is not text"));
    // Kept in a variable rather than wrapped in TRY, so that the proof is cleared on failure too.
    Status authorized = Authorize(client, challenges, std::string(url.as_string()), options, stop);
    challenges.Clear();
    if (!authorized) return Fail(authorized.error());
  }
  // The order may lag behind its authorizations, hence "pending" is tolerated.
  TRY(PollUntil(client, order_url, "ready", {"pending"}, options, stop));

  Issued issued;
  issued.key = TRY(tlsca::NewP256Key());
  const std::string csr = TRY(CertificateRequest(issued.key.get(), options.domain));
  JsonResponse finalized = TRY(client.PostForJson(finalize, boost::json::value(boost::json::object{
                                                                {"csr", ids::Base64Url(csr)}})));
  // The answer to finalize is the order itself and serves as the first reading, which saves a
  // request. "ready", the goal of the wait above, now counts as still waiting.
  boost::json::object done =
      TRY(PollUntil(client, order_url, "valid", {"processing", "ready"}, options, stop, std::move(finalized)));
  const std::string certificate = TextMember(done, "certificate");
  if (certificate.empty()) return Fail(Error(ErrProtocol, "acme: the valid order has no certificate URL"));
  Response chain = TRY(client.Post(certificate, std::nullopt));
  issued.chain = TRY(CheckChain(chain.body, options.domain, issued.key.get(), std::chrono::system_clock::now()));
  // Encoded again from the parsed certificates, so other text in the download is not carried
  // along.
  issued.chain_pem = ChainPem(issued.chain);
  return issued;
}

}  // namespace tallowmere::acme
