// One certificate order from start to download: new order, the chosen
// challenge of each authorization, finalisation with a fresh key and the
// chain, polled with the authority's Retry-After. Internal to acme.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "acme/challenges.h"
#include "acme/client.h"
#include "acme/x509.h"

namespace tallowmere::acme {

inline constexpr std::string_view kHTTP01 = "http-01";
inline constexpr std::string_view kTLSALPN01 = "tls-alpn-01";

struct OrderOptions {
  std::string domain;
  std::string challenge;  // kHTTP01 or kTLSALPN01
  std::chrono::milliseconds poll_interval;  // when the authority gives no Retry-After
  std::chrono::milliseconds poll_limit;     // for each wait on the authority
};

struct Issued {
  std::string chain_pem;
  KeyPtr key;
  Chain chain;
};

// Runs one order; `challenges` holds the answers while it runs.
Result<Issued> RunOrder(Client& client, Challenges& challenges, const OrderOptions& options, std::stop_token stop);

// Waits `delay` or until `stop`; false when stopped.
bool SleepFor(std::stop_token stop, std::chrono::milliseconds delay);

}  // namespace tallowmere::acme
