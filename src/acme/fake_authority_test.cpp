// An authority of our own, for answers pebble never gives: garbage, silence,
// rejected nonces, wrong chains (the manager logs, retries with back-off
// and never serves what it got wrong), Retry-After and the contact update.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <boost/json/serialize.hpp>

#include "acme/fixture_test.h"
#include "ids/encoding.h"
#include "kernel/netaddr.h"
#include "tlsca/x509.h"

namespace tallowmere::acme::testing {
namespace {

// One fault is fixed for the authority's lifetime. Directory, Answer and Issue branch on it, so
// the faults differ in how far the manager gets: the first two stop it at the directory, the next
// at its first POST, the last two only once it has fetched a certificate.
enum class Fault {
  kNone,  // but slow: finalisation and the first poll answer "processing" and ask for a second
  kGarbageDirectory,
  kSilent,
  kAlwaysBadNonce,
  kCertificateForAnotherName,
  kBrokenChain
};

// A root and a way to issue leaves under it.
struct TestAuthority {
  // The key has to be declared before the root: members are initialised in declaration order, and
  // the root's initialiser signs with this key.
  tlsca::KeyPtr key = tlsca::NewP256Key().value();
  tlsca::CertPtr root = tlsca::IssueRoot(key.get(), "Test", std::chrono::system_clock::now()).value();

  // Returns the PEM of the leaf alone, so callers append a root to make a chain. An earlier `now`
  // backdates the leaf, which RenewalTest uses to get one that is due for renewal.
  std::string Leaf(const std::string& name, EVP_PKEY* leaf_key,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                   std::vector<IPAddress> addresses = {}) const {
    const std::vector<std::string> names{name};
    tlsca::CertPtr leaf = tlsca::IssueLeaf({names, addresses, leaf_key, now}, root.get(), key.get()).value();
    return tlsca::EncodeCertPem(leaf.get());
  }
  // A leaf valid from `from` until `until` (seconds since 1970).
  std::string LeafValid(const std::string& name, EVP_PKEY* leaf_key, time_t from, time_t until) const {
    const std::vector<std::string> names{name};
    tlsca::CertPtr leaf =
        tlsca::IssueLeaf({names, {}, leaf_key, std::chrono::system_clock::now()}, root.get(), key.get()).value();
    // The dates are part of what the root signed, so changing them voids the signature made by
    // IssueLeaf; X509_sign below makes a new one. ASN1_TIME_set picks the encoding by year, which
    // lets dates from 2050 on be written too.
    ASN1_TIME_set(X509_getm_notBefore(leaf.get()), from);
    ASN1_TIME_set(X509_getm_notAfter(leaf.get()), until);
    X509_sign(leaf.get(), key.get(), EVP_sha256());
    return tlsca::EncodeCertPem(leaf.get());
  }
  std::string RootPem() const { return tlsca::EncodeCertPem(root.get()); }
};

// How a working authority answers.
struct Script {
  // Text rather than a number, so that a test can send a value no duration could hold.
  std::string retry_after = "1";  // while the order is processing
  std::optional<std::pair<time_t, time_t>> validity{};  // of the leaf; none: the usual one
};

// Maps the two characters in which base64url differs from standard base64 and decodes the result:
// "a-b_" is decoded as "a+b/".
std::optional<std::string> DecodeBase64Url(std::string text) {
  std::ranges::replace(text, '-', '+');
  std::ranges::replace(text, '_', '/');
  return ids::DecodeBase64Std(text);
}

// The public key of the certificate request in a finalize call.
tlsca::KeyPtr RequestKey(const std::string& jws) {
  // Three layers are unwrapped: the JWS is JSON, its payload is base64url of JSON, and the "csr"
  // in that is base64url of the DER request.
  auto body = boost::json::parse(jws).as_object();
  auto payload = boost::json::parse(*DecodeBase64Url(std::string(body.at("payload").as_string()))).as_object();
  const std::string der = *DecodeBase64Url(std::string(payload.at("csr").as_string()));
  // d2i_X509_REQ advances the pointer it is given, hence a variable of its own.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())),
                                                           X509_REQ_free);
  // X509_REQ_get_pubkey hands out a counted reference, so the key outlives the request freed on
  // return.
  return tlsca::KeyPtr(X509_REQ_get_pubkey(req.get()));
}

// Speaks just enough ACME over loopback HTTPS to carry one order through. It checks neither
// signatures nor nonces and asks for no challenge. Two roots are kept apart: tls_ signs the
// server's own certificate, issuer_ the ones it hands out, so trusting CAFile() does not mean
// trusting an issued certificate.
class FakeAuthority {
 public:
  FakeAuthority(Fault fault, const testutil::TempDir& dir, Script script = {})
      : fault_(fault), script_(std::move(script)), ca_file_((dir / "fake-ca.pem").string()) {
    tlsca::KeyPtr key = tlsca::NewP256Key().value();
    const std::string chain = tls_.Leaf("localhost", key.get(), std::chrono::system_clock::now(),
                                        {*ParseIP("127.0.0.1")}) + tls_.RootPem();
    testutil::WriteFile(ca_file_, tls_.RootPem());
    auto served = std::make_shared<const http::Certificate>(
        http::Certificate{.chain_pem = chain, .key_pem = tlsca::EncodeKeyPem(key.get())});
    server_ = std::make_unique<http::Server>([this](http::Request& req, http::ResponseWriter& w) { Answer(req, w); });
    const uint16_t port = testutil::FreePort();
    // Set before the listener opens, as the answers build their URLs from it.
    base_ = fmt::format("https://127.0.0.1:{}", port);
    http::TlsOptions tls;
    tls.certificates = [served](const http::ClientHello&) { return Result<decltype(served)>(served); };
    EXPECT_TRUE(server_->ListenTls(fmt::format("127.0.0.1:{}", port), std::move(tls)));
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~FakeAuthority() {
    // The handlers use this object, so serving has to end before the members go. A std::thread
    // destroyed while still joinable would also terminate the process.
    server_->Close();
    serving_.join();
  }

  std::string DirectoryURL() const { return base_ + "/dir"; }
  const std::string& CAFile() const { return ca_file_; }
  int Posts() const { return posts_; }
  int Orders() const { return orders_; }
  // When the order was polled after its finalisation.
  std::vector<std::chrono::steady_clock::time_point> Polls() {
    // Copied under the lock, since the server may append while the test reads.
    std::lock_guard lock(mu_);
    return polls_;
  }
  // Writes the root that signs issued certificates, for a test client that is to accept what the
  // manager serves.
  std::string IssuerCAFile(const testutil::TempDir& dir) const {
    testutil::WriteFile(dir / "issuer-ca.pem", issuer_.RootPem());
    return (dir / "issuer-ca.pem").string();
  }
  std::vector<std::string> AccountUpdates() {
    std::lock_guard lock(mu_);
    return account_updates_;
  }

 private:
  void Reply(http::ResponseWriter& w, int status, const boost::json::object& body, const std::string& location = {}) {
    // Each answer made here carries a new nonce, so a client can sign its next request without
    // calling /nonce first.
    w.Header().Set("Replay-Nonce", fmt::format("nonce-{}", ++nonces_));
    w.Header().Set("Content-Type", status >= 400 ? "application/problem+json" : "application/json");
    if (!location.empty()) w.Header().Set("Location", location);
    w.WriteHeader(status);
    (void)w.Write(boost::json::serialize(body));
  }

  void Answer(http::Request& req, http::ResponseWriter& w) {
    const std::string& path = req.Path();
    if (path == "/dir") return Directory(req, w);
    if (path == "/nonce") {
      w.Header().Set("Replay-Nonce", fmt::format("nonce-{}", ++nonces_));
      return w.WriteHeader(200);
    }
    // Counted before the nonce fault is applied, so rejected requests are included. Directory and
    // nonce requests return above and are not.
    ++posts_;
    const std::string body = ReadAll(req.Body(), 1 << 20).value_or("");
    // Comes before the paths are looked at, so the very first POST, the account registration, is
    // already refused.
    if (fault_ == Fault::kAlwaysBadNonce) {
      return Reply(w, 400, {{"type", "urn:ietf:params:acme:error:badNonce"}, {"detail", "try again"}});
    }
    // No contact is returned, which is why the client then posts the configured one to /account/1.
    if (path == "/account") return Reply(w, 201, {{"status", "valid"}}, base_ + "/account/1");
    if (path == "/account/1") {
      std::lock_guard lock(mu_);
      account_updates_.push_back(body);
      return Reply(w, 200, {{"status", "valid"}});
    }
    if (path == "/order") {
      // The order is "ready" from the start and lists no authorizations, so the client can go
      // straight to finalisation.
      ++orders_;
      return Reply(w, 201, {{"status", "ready"}, {"authorizations", boost::json::array{}}, {"finalize", base_ + "/finalize"}},
                   base_ + "/order/1");
    }
    if (path == "/finalize") {
      // The chain is made before anything is answered, so it is there by the time a "valid" answer
      // points to /cert.
      Issue(RequestKey(body).get());
      if (fault_ == Fault::kNone) return Processing(w);
      return Reply(w, 200, {{"status", "valid"}, {"certificate", base_ + "/cert"}});
    }
    if (path == "/order/1") {
      // An empty chain_ doubles as the sign that the order was not finalised yet; such a request
      // is not noted as a poll.
      if (chain_.empty()) return Reply(w, 200, {{"status", "ready"}, {"finalize", base_ + "/finalize"}});
      // Polled() runs only for kNone, so the other faults leave polls_ empty. The first poll
      // yields 0 and is told "processing"; the second yields 1 and gets the certificate's URL.
      if (fault_ == Fault::kNone && Polled() == 0) return Processing(w);
      return Reply(w, 200, {{"status", "valid"}, {"certificate", base_ + "/cert"}});
    }
    if (path == "/cert") {
      w.Header().Set("Content-Type", "application/pem-certificate-chain");
      return (void)w.Write(chain_);
    }
    w.WriteHeader(404);
  }

  void Processing(http::ResponseWriter& w) {
    // Has to precede Reply, which sends the status and with it the headers.
    w.Header().Set("Retry-After", script_.retry_after);
    Reply(w, 200, {{"status", "processing"}});
  }

  // Notes a poll after finalize; how many came before it.
  size_t Polled() {
    std::lock_guard lock(mu_);
    polls_.push_back(std::chrono::steady_clock::now());
    // The new poll is already in the list, so it is subtracted: 0 for the first, 1 for the second.
    return polls_.size() - 1;
  }

  void Directory(http::Request& req, http::ResponseWriter& w) {
    if (fault_ == Fault::kGarbageDirectory) return (void)w.Write("<html>maintenance</html>");
    if (fault_ == Fault::kSilent) {
      // Silent for up to 500 x 10 ms = 5 s, well beyond the 2 s request timeout of the test, and
      // then returns without a body. Watching the stop token lets the wait end early.
      for (int i = 0; i < 500 && !req.StopToken().stop_requested(); ++i) std::this_thread::sleep_for(10ms);
      return;
    }
    (void)w.Write(boost::json::serialize(boost::json::object{
        {"newNonce", base_ + "/nonce"}, {"newAccount", base_ + "/account"}, {"newOrder", base_ + "/order"}}));
  }

  void Issue(EVP_PKEY* key) {
    // The validity of the script counts for kNone only; the other faults use the usual one.
    if (fault_ == Fault::kNone && script_.validity) {
      chain_ = issuer_.LeafValid(kDomain, key, script_.validity->first, script_.validity->second) + issuer_.RootPem();
    } else if (fault_ == Fault::kNone) {
      chain_ = issuer_.Leaf(kDomain, key) + issuer_.RootPem();
    } else if (fault_ == Fault::kCertificateForAnotherName) {
      chain_ = issuer_.Leaf("other.test.example", key) + issuer_.RootPem();
    } else {
      // A root with the same name as issuer_'s but another key, so the chain looks right by name
      // and fails on the signature.
      TestAuthority stranger;
      chain_ = issuer_.Leaf(kDomain, key) + stranger.RootPem();
    }
  }

  const Fault fault_;
  const Script script_;
  const std::string ca_file_;
  TestAuthority tls_;
  TestAuthority issuer_;
  std::string base_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  // The counters are atomic because handlers raise them on the server's side while the test thread
  // reads them.
  std::atomic<int> nonces_{0};
  std::atomic<int> posts_{0};
  std::atomic<int> orders_{0};
  // The issued leaf followed by a root, in PEM; empty until finalisation.
  std::string chain_;
  // Guards account_updates_ and polls_.
  std::mutex mu_;
  std::vector<std::string> account_updates_;  // the JWS bodies
  std::vector<std::chrono::steady_clock::time_point> polls_;
};

// `name` becomes the suffix of the test's name, where googletest accepts only letters, digits and
// underscores.
struct FaultCase {
  const char* name;
  Fault fault;
  const char* error;  // a part of the logged error
};

// The CA file is for reaching the authority only. Issued certificates chain to issuer_, which is
// not in it, and the manager accepts them all the same.
Options WithAuthority(Options options, const FakeAuthority& fake) {
  options.directory_url = fake.DirectoryURL();
  options.ca_file = fake.CAFile();
  return options;
}

class BadAuthorityTest : public AcmeTest, public ::testing::WithParamInterface<FaultCase> {};

// Two failures are awaited because one cannot show the back-off: the waits have to go from
// first_retry, 200 ms, to twice that.
TEST_P(BadAuthorityTest, IsLoggedAndRetriedWithBackOffAndNothingIsServed) {
  FakeAuthority fake(GetParam().fault, dir_);
  Options options = WithAuthority(BaseOptions(), fake);
  options.request_timeout = 2s;  // the silent authority stays silent longer
  StartManager(options);
  auto first = logs_.WaitFor("certificate request failed", 1, 10s);
  auto second = logs_.WaitFor("certificate request failed", 2, 10s);
  ASSERT_TRUE(first && second) << logs_.Text();
  EXPECT_NE(Attr(*first, "err").find(GetParam().error), std::string::npos) << logs_.Text();
  EXPECT_EQ(Attr(*first, "domain"), kDomain);
  EXPECT_EQ(Attr(*first, "retry_in"), "200ms");
  EXPECT_EQ(Attr(*second, "retry_in"), "400ms");

  // Asked directly first, for the kind of error, then through a real handshake below.
  auto served = Current()->Certificate({kDomain, {}});
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(ErrNoCertificate));
  EXPECT_NE(FetchTls(kDomain, fake.CAFile()).code, CURLE_OK);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "acme" / "certificate.pem"));
  EXPECT_TRUE(logs_.With("certificate obtained").empty());
}

// The expected texts tell at which step each attempt failed, so a case cannot pass by failing for
// another reason. "Timeout was reached" is libcurl's own wording.
INSTANTIATE_TEST_SUITE_P(
    Faults, BadAuthorityTest,
    ::testing::Values(FaultCase{"GarbageDirectory", Fault::kGarbageDirectory, "the directory is not a JSON object"},
                      FaultCase{"Timeout", Fault::kSilent, "Timeout was reached"},
                      FaultCase{"RejectedNonces", Fault::kAlwaysBadNonce, "urn:ietf:params:acme:error:badNonce"},
                      FaultCase{"CertificateForAnotherName", Fault::kCertificateForAnotherName,
                                "the certificate is not for \"files.test.example\""},
                      FaultCase{"BrokenChain", Fault::kBrokenChain, "was not issued by the next one"}),
    [](const auto& info) { return std::string(info.param.name); });

class OneAttemptTest : public AcmeTest {
 protected:
  // Starts a manager against `fake` and waits for the end of its first
  // attempt, which fails.
  void FailOnce(const FakeAuthority& fake, Options options) {
    options = WithAuthority(std::move(options), fake);
    // Long enough that no second attempt adds requests while a test counts those of the first.
    options.first_retry = 10s;
    StartManager(options);
    // The log outlives a manager, so the second call in a test has to wait for the second failure
    // line. A failed ASSERT here leaves only this helper, not the calling test.
    ASSERT_TRUE(logs_.WaitFor("certificate request failed", ++attempts_, 10s)) << logs_.Text();
  }

  size_t attempts_ = 0;
};

TEST_F(AcmeTest, PollsAsOftenAsRetryAfterAllows) {
  FakeAuthority fake(Fault::kNone, dir_);
  StartManager(WithAuthority(BaseOptions(), fake));  // polls every 100 ms unless told otherwise
  ASSERT_TRUE(logs_.WaitFor("certificate obtained", 1, 15s)) << logs_.Text();
  const auto polls = fake.Polls();
  ASSERT_EQ(polls.size(), 2u);
  // The poll interval is 100 ms, so a gap of a second can only come from the Retry-After of the
  // first poll's answer.
  EXPECT_GE(polls[1] - polls[0], 1s);
  EXPECT_EQ(FetchTls(kDomain, fake.IssuerCAFile(dir_)).code, CURLE_OK);
  EXPECT_EQ(testutil::ModeOf(dir_ / "acme"), 0700u);
  EXPECT_EQ(testutil::ModeOf(dir_ / "acme" / "account.key"), 0600u);
  EXPECT_EQ(testutil::ModeOf(dir_ / "acme" / "certificate.pem"), 0600u);
}

// A wait longer than the poll limit ends the attempt at once, however
// large the number.
TEST_F(AcmeTest, ARetryAfterBeyondThePollLimitEndsTheAttempt) {
  // Counts over both rounds, as the log keeps the lines of the earlier manager.
  size_t n = 0;
  for (const char* retry_after : {"10000000000", "9223372036854775807"}) {
    SCOPED_TRACE(retry_after);
    // Both are seconds. The first is merely far beyond the 20 s limit; the second is the largest
    // signed 64-bit number, which would overflow if turned into milliseconds.
    FakeAuthority fake(Fault::kNone, dir_, {.retry_after = retry_after});
    Options options = WithAuthority(BaseOptions(), fake);
    options.first_retry = 10s;
    StartManager(options);
    // Waiting 10 s, half the poll limit, shows that the attempt ended without sitting the limit
    // out.
    auto failed = logs_.WaitFor("certificate request failed", ++n, 10s);
    ASSERT_TRUE(failed) << logs_.Text();
    EXPECT_NE(Attr(*failed, "err").find("/order/1 is still processing after 20000 ms"), std::string::npos)
        << Attr(*failed, "err");
    // The answer to finalisation was enough to give up; the order was never polled.
    EXPECT_TRUE(fake.Polls().empty());
  }
}

// Certificates that would have the manager order again at once: one whose
// validity overflows the clock's unit, one already due for renewal.
TEST_F(AcmeTest, ACertificateObtainedIsNotOrderedAgainAtOnce) {
  using std::chrono::system_clock;
  const time_t now = system_clock::to_time_t(system_clock::now());
  constexpr time_t kDay = 86'400;
  struct Case {
    const char* name;
    time_t from;
    time_t until;
    std::chrono::milliseconds min_order_interval;
  };
  // With a clock in nanoseconds, 64 bits hold about 292 years: 150 years fit but not their double,
  // and the year 9999 does not fit at all. The last case spans 91 days, so its renewal was due
  // after about 61, some 29 days ago; only the 1 h order interval holds it back.
  const Case cases[] = {
      {"150 years", now - 60, now + 150 * 365 * kDay, 0ms},
      {"until 9999", now - 60, 253'402'300'799, 0ms},
      {"due at once", now - 90 * kDay, now + kDay, 1h},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAuthority fake(Fault::kNone, dir_, {.retry_after = "0", .validity = std::pair(c.from, c.until)});
    Options options = WithAuthority(BaseOptions(), fake);
    options.min_order_interval = c.min_order_interval;
    StartManager(options);
    ASSERT_TRUE(logs_.WaitFor("certificate obtained", ++n, 10s)) << logs_.Text();
    // This wait is meant to run out: a second without another certificate shows that the manager
    // is not ordering in a loop.
    EXPECT_FALSE(logs_.WaitFor("certificate obtained", n + 1, 1s)) << logs_.Text();
    EXPECT_EQ(fake.Orders(), 1) << logs_.Text();
    // Stopped first so that the worker cannot write the file again. Were the file left, the next
    // manager would load it and the case would not test a fresh order.
    StopManager();
    std::filesystem::remove(dir_ / "acme" / "certificate.pem");
  }
}

TEST_F(OneAttemptTest, NonceRejectionsAreRetriedFiveTimesPerRequest) {
  FakeAuthority fake(Fault::kAlwaysBadNonce, dir_);
  FailOnce(fake, BaseOptions());
  // All five are the registration, the first signed request; the attempt ends there. The 10 s
  // retry keeps a second attempt from adding to the count.
  EXPECT_EQ(fake.Posts(), 5);
}

TEST_F(OneAttemptTest, AnExistingAccountGetsTheConfiguredContact) {
  // This fault lets registration and the order succeed and fails the attempt only at the
  // certificate, as FailOnce needs a failure.
  FakeAuthority fake(Fault::kCertificateForAnotherName, dir_);
  Options options = BaseOptions();
  FailOnce(fake, options);
  // The authority answered without a contact, so it is sent once.
  std::vector<std::string> updates = fake.AccountUpdates();
  ASSERT_EQ(updates.size(), 1u);
  auto payload = boost::json::parse(
      *DecodeBase64Url(std::string(boost::json::parse(updates[0]).as_object().at("payload").as_string())));
  EXPECT_EQ(boost::json::serialize(payload), R"({"contact":["mailto:ops@test.example"]})");

  options.email.clear();
  // The same authority is used again, so a count still at one means that the second registration
  // sent no update.
  FailOnce(fake, options);
  EXPECT_EQ(fake.AccountUpdates().size(), 1u) << "no contact wanted, none there";
}

TEST_F(AcmeTest, RefusesOptionsItCannotServe) {
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"no domain", [](Options& o) { o.domain = "nas"; }, "acme: \"nas\" is not a domain name"},
      {"dns challenge", [](Options& o) { o.challenges = {"dns-01"}; }, "acme: cannot answer the \"dns-01\" challenge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options = BaseOptions();
    c.change(options);
    // Start is called directly, as StartManager asserts success. It checks the options before it
    // touches the cache folder.
    auto started = Manager::Start(options, logs_.Logger());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), c.error);
  }
}

// A cached certificate with less than a third of its validity left.
class RenewalTest : public AcmeTest {
 protected:
  void SeedCache(const std::string& name) {
    tlsca::KeyPtr key = tlsca::NewP256Key().value();
    const auto issued = std::chrono::system_clock::now() - std::chrono::days(80);
    // Key, leaf, root: the order in which the manager writes this file itself.
    testutil::WriteFile(dir_ / "acme" / "certificate.pem",
                        tlsca::EncodeKeyPem(key.get()) + cached_.Leaf(name, key.get(), issued) + cached_.RootPem());
    testutil::WriteFile(ca_file_, cached_.RootPem());
  }

  // A root of its own, unlike that of any FakeAuthority, so a fetch trusting only ca_file_
  // succeeds with the cached certificate and with no newly issued one.
  TestAuthority cached_;
  const std::string ca_file_ = (dir_ / "cached-ca.pem").string();
};

TEST_F(RenewalTest, TheCachedCertificateIsServedWhileRenewalFails) {
  SeedCache(kDomain);
  FakeAuthority fake(Fault::kCertificateForAnotherName, dir_);
  Options options = WithAuthority(BaseOptions(), fake);
  const std::string before = testutil::ReadFile(dir_ / "acme" / "certificate.pem");
  StartManager(options);
  ASSERT_TRUE(logs_.WaitFor("certificate loaded from cache", 1, 5s)) << logs_.Text();
  // Two failures show that the cached certificate survives retries, not just the first attempt.
  ASSERT_TRUE(logs_.WaitFor("certificate request failed", 2, 10s)) << logs_.Text();
  testutil::Reply reply = FetchTls(kDomain, ca_file_);
  EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(testutil::ReadFile(dir_ / "acme" / "certificate.pem"), before);
}

TEST_F(RenewalTest, OnlyTheDomainGetsTheCertificate) {
  SeedCache(kDomain);
  Options options = BaseOptions();
  // Nothing is expected to listen on port 1, so renewal cannot succeed and what is served comes
  // from the cache.
  options.directory_url = "https://127.0.0.1:1/dir";
  StartManager(options);
  struct Case {
    const char* server_name;
    std::vector<std::string_view> protocols;
    bool served;
  };
  // Names are compared after normalising, so capitals and a trailing dot do not matter.
  // "acme-tls/1" marks a challenge handshake only when it is the sole protocol; next to "h2" it is
  // an ordinary one.
  const Case cases[] = {
      {kDomain, {}, true},
      {"FILES.test.example.", {"h2", "http/1.1"}, true},
      {kDomain, {"h2", "acme-tls/1"}, true},
      {kDomain, {"acme-tls/1"}, false},  // no challenge under way
      {"other.test.example", {}, false},
      {"test.example", {}, false},
      {"", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_name);
    // No waiting is needed: Start installs the cached certificate before it returns.
    auto served = Current()->Certificate({c.server_name, c.protocols});
    EXPECT_EQ(served.has_value(), c.served);
    if (!served) {
      EXPECT_TRUE(served.error().Is(ErrNoCertificate));
    }
  }
}

TEST_F(RenewalTest, AnUnusableCacheIsIgnored) {
  struct Case {
    const char* name;
    std::function<void()> seed;
    const char* error;
  };
  const Case cases[] = {
      {"garbage", [&] { testutil::WriteFile(dir_ / "acme" / "certificate.pem", "not a certificate"); },
       "not a PEM private key"},
      {"another name", [&] { SeedCache("other.test.example"); }, "the certificate is not for"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites what the case before left in the cache.
    c.seed();
    Options options = BaseOptions();
    options.directory_url = "https://127.0.0.1:1/dir";
    StartManager(options);
    auto ignored = logs_.WaitFor("cached certificate ignored", ++n, 5s);
    ASSERT_TRUE(ignored) << logs_.Text();
    EXPECT_NE(Attr(*ignored, "err").find(c.error), std::string::npos) << Attr(*ignored, "err");
    // With the cache ignored and no authority to reach, there is nothing to serve.
    EXPECT_FALSE(Current()->Certificate({kDomain, {}}));
  }
}

}  // namespace
}  // namespace tallowmere::acme::testing
