/*
 * Obtains, caches, serves and renews the certificate of one domain. Start checks the options,
 * loads or creates the account key, installs a usable cached certificate and then starts the
 * worker, which loops in Maintain: sleep until renewal is due, order, write the cache, install.
 * Handshakes and HTTP requests meet the worker only in State, reading the served certificate under
 * its mutex and the answers to pending challenges through its Challenges. A failed order leaves
 * the installed certificate in place and is retried with growing waits.
 */
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "acme/acme.h"
#include "acme/challenges.h"
#include "acme/client.h"
#include "acme/order.h"
#include "acme/transport.h"
#include "acme/x509.h"
#include "kernel/fs.h"
#include "kernel/text.h"

namespace tallowmere::acme {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAccountKeyFile = "account.key";
// The certificate's key, then its chain: one file, so that a crash never
// pairs a chain with another key.
constexpr const char* kCertificateFile = "certificate.pem";
constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";
constexpr std::string_view kAlpnProtocol = "acme-tls/1";

Time Now() { return std::chrono::system_clock::now(); }

// A key file that exists but cannot be decoded is an error and is not replaced, since a new key
// would mean another account with the authority.
Result<KeyPtr> LoadOrCreateAccountKey(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kAccountKeyFile;
  if (auto pem = TRY(ReadFileIfExists(path))) return TRY_CTX(DecodeKeyPem(*pem), path.string());
  KeyPtr key = TRY(tlsca::NewP256Key());
  TRY_CTX(ReplaceFile(dir, kAccountKeyFile, tlsca::EncodeKeyPem(key.get()), 0600), "acme");
  return key;
}

struct Cached {
  KeyPtr key;
  Chain chain;
};

// The cached certificate, or nothing when there is none.
Result<std::optional<Cached>> LoadCertificate(const std::filesystem::path& dir, std::string_view domain) {
  const std::filesystem::path path = dir / kCertificateFile;
  std::optional<std::string> text = TRY(ReadFileIfExists(path));
  if (!text) return std::nullopt;
  Cached cached;
  cached.key = TRY_CTX(DecodeKeyPem(*text), path.string());
  // Checked against the domain and the key from the same file, so a cache left by another
  // configuration is refused here.
  cached.chain = TRY_CTX(CheckChain(*text, domain, cached.key.get(), Now()), path.string());
  return cached;
}

std::string TimeText(Time at) { return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(at)); }

}  // namespace

// Held through a shared pointer by the manager and by the HTTP handlers it gave out, so it can
// outlive the manager.
struct Manager::State {
  KeyPtr account_key;
  Challenges challenges;

  std::mutex mu;  // guards the three below
  std::shared_ptr<const http::Certificate> served;
  Time not_before{};
  Time not_after{};

  // The certificate is encoded before the lock is taken, so handshakes wait only for the swap.
  // Those that already took the old one keep it alive through their shared pointer.
  void Install(const Chain& chain, EVP_PKEY* key) {
    auto certificate = std::make_shared<const http::Certificate>(
        http::Certificate{.chain_pem = ChainPem(chain), .key_pem = tlsca::EncodeKeyPem(key)});
    std::lock_guard lock(mu);
    served = std::move(certificate);
    not_before = chain.not_before;
    not_after = chain.not_after;
  }

  // When less than a third of the validity is left; none without a
  // certificate. In seconds, as a validity may span more than the clock's
  // own unit can hold.
  std::optional<Time> RenewAt() {
    std::lock_guard lock(mu);
    if (!served) return std::nullopt;
    const auto from = std::chrono::floor<std::chrono::seconds>(not_before.time_since_epoch());
    const auto to = std::chrono::floor<std::chrono::seconds>(not_after.time_since_epoch());
    // For 90 days, 7,776,000 s, this gives 5,184,000 s, so renewal is due 60 days after
    // not_before. Dividing first keeps the intermediate value small.
    return Time(from + (to - from) / 3 * 2);
  }
};

Result<std::shared_ptr<Manager>> Manager::Start(Options options, log::Logger logger) {
  // Normalised once here, because Certificate compares the client's normalised name with this
  // value.
  options.domain = netcfg::NormalDomain(options.domain);
  if (!netcfg::ValidDomain(options.domain)) {
    return Fail(Error::Msg(fmt::format("acme: {} is not a domain name", Quote(options.domain))));
  }
  if (options.directory_url.empty()) options.directory_url = kDefaultDirectory;
  if (options.challenges.empty()) options.challenges = {std::string(kHTTP01)};
  for (const std::string& challenge : options.challenges) {
    if (challenge != kHTTP01 && challenge != kTLSALPN01) {
      return Fail(Error::Msg(fmt::format("acme: cannot answer the {} challenge", Quote(challenge))));
    }
  }
  TRY_CTX(MakeFolders(options.cache_dir), "acme");
  auto state = std::make_shared<State>();
  state->account_key = TRY(LoadOrCreateAccountKey(options.cache_dir));
  Result<std::optional<Cached>> cached = LoadCertificate(options.cache_dir, options.domain);
  // An unusable cache does not stop the start: nothing is installed, RenewAt yields nothing and
  // the worker orders at once.
  if (!cached) {
    logger.Warn("cached certificate ignored", {{"domain", options.domain}, {"err", cached.error()}});
  } else if (*cached) {
    state->Install((*cached)->chain, (*cached)->key.get());
    logger.Info("certificate loaded from cache",
                {{"domain", options.domain}, {"not_after", TimeText((*cached)->chain.not_after)}});
  }
  std::shared_ptr<Manager> manager(new Manager(std::move(options), std::move(logger), std::move(state)));
  // Started last, when the manager is complete. The thread takes a plain pointer: a shared one
  // would keep the manager alive, and the destructor that stops the thread would never run.
  manager->worker_ = std::jthread([m = manager.get()](std::stop_token stop) { m->Maintain(stop); });
  return manager;
}

Manager::Manager(Options options, log::Logger logger, std::shared_ptr<State> state)
    : options_(std::move(options)), logger_(std::move(logger)), state_(std::move(state)) {}

Manager::~Manager() {
  // The worker uses the members, so it has to end before they are destroyed.
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

Result<std::shared_ptr<const http::Certificate>> Manager::Certificate(const http::ClientHello& hello) {
  if (netcfg::NormalDomain(hello.server_name) != options_.domain) {
    return Fail(Error(ErrNoCertificate).WithDetail(Quote(hello.server_name)));
  }
  // Checked before the served certificate, so a challenge can be answered while there is none yet.
  if (hello.protocols.size() == 1 && hello.protocols.front() == kAlpnProtocol) {
    auto challenge = state_->challenges.AlpnCertificate();
    if (!challenge) return Fail(Error(ErrNoCertificate).WithDetail("no TLS-ALPN challenge under way"));
    return challenge;
  }
  std::lock_guard lock(state_->mu);
  if (!state_->served || Now() >= state_->not_after) {
    return Fail(Error(ErrNoCertificate).WithDetail("none valid now"));
  }
  return state_->served;
}

http::Handler Manager::HTTPHandler(http::Handler next) {
  // Captures the state and not `this`, so a handler stays usable after the manager is gone.
  return [state = state_, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    if (!req.Path().starts_with(kChallengePrefix)) return next(req, w);
    auto answer = state->challenges.KeyAuthorization(req.Path().substr(kChallengePrefix.size()));
    if (!answer) return next(req, w);
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(200);
    (void)w.Write(*answer);
  };
}

void Manager::Maintain(std::stop_token stop) {
  const Transport transport({.ca_file = options_.ca_file, .timeout = options_.request_timeout}, stop);
  std::chrono::milliseconds retry = options_.first_retry;
  size_t attempt = 0;
  // No order before then, whatever the certificate says.
  std::optional<std::chrono::steady_clock::time_point> next_order;
  while (!stop.stop_requested()) {
    std::chrono::milliseconds wait{0};
    if (std::optional<Time> renew_at = state_->RenewAt(); renew_at && Now() < *renew_at) {
      wait = std::chrono::ceil<std::chrono::milliseconds>(*renew_at - Now());
    }
    if (next_order) {
      // Measured on the steady clock, so setting the system time cannot shorten the interval. The
      // later of the two dates wins.
      wait = std::max(wait, std::chrono::ceil<std::chrono::milliseconds>(*next_order - std::chrono::steady_clock::now()));
    }
    if (wait > 0ms) {
      // In steps, so that a changed clock is noticed within an hour.
      if (!SleepFor(stop, std::min<std::chrono::milliseconds>(wait, 1h))) return;
      continue;
    }
    // Attempts take turns: with two challenges they use the first, the second, the first again.
    // The count also moves on after a success.
    const std::string& challenge = options_.challenges[attempt++ % options_.challenges.size()];
    Client client(transport, state_->account_key.get(), options_.directory_url);
    // The lambda gives TRY a place to return to, so a failed registration ends this attempt and
    // not the worker.
    Result<Issued> issued = [&]() -> Result<Issued> {
      TRY(client.Register(options_.email));
      return RunOrder(client, state_->challenges,
                      {.domain = options_.domain,
                       .challenge = challenge,
                       .poll_interval = options_.poll_interval,
                       .poll_limit = options_.poll_limit},
                      stop);
    }();
    // A stop can itself make the order fail; leaving here keeps that from being logged as a
    // failure.
    if (stop.stop_requested()) return;
    if (!issued) {
      logger_.Error("certificate request failed", {{"domain", options_.domain},
                                                   {"challenge", challenge},
                                                   {"err", issued.error()},
                                                   {"retry_in", retry}});
      if (!SleepFor(stop, retry)) return;
      // Doubled after the wait, up to the limit: from 200 ms with a limit of 2 s the waits are
      // 200, 400, 800, 1600 and then 2000 ms.
      retry = std::min(retry * 2, options_.max_retry);
      continue;
    }
    retry = options_.first_retry;
    next_order = std::chrono::steady_clock::now() + options_.min_order_interval;
    // A certificate that cannot be cached is still served until the next start.
    const std::string file = tlsca::EncodeKeyPem(issued->key.get()) + issued->chain_pem;
    if (Status saved = ReplaceFile(options_.cache_dir, kCertificateFile, file, 0600); !saved) {
      logger_.Error("certificate not cached", {{"domain", options_.domain}, {"err", saved.error()}});
    }
    state_->Install(issued->chain, issued->key.get());
    logger_.Info("certificate obtained", {{"domain", options_.domain},
                                          {"challenge", challenge},
                                          {"not_after", TimeText(issued->chain.not_after)}});
  }
}

netmgr::CertificateManagerFactory NewFactory(log::Logger logger) {
  const char* bundle = std::getenv("SSL_CERT_FILE");
  // The variable is read once, when the factory is made. Unset it gives a null pointer, from which
  // a std::string must not be built.
  return [logger = std::move(logger), ca_file = std::string(bundle ? bundle : "")](
             const netmgr::CertificateManagerOptions& settings) -> Result<std::shared_ptr<netmgr::CertificateManager>> {
    Options options{.domain = settings.domain,
                    .cache_dir = settings.cache_dir,
                    .email = settings.email,
                    .directory_url = settings.directory_url,
                    .ca_file = ca_file};
    return TRY(Manager::Start(std::move(options), logger));
  };
}

}  // namespace tallowmere::acme
