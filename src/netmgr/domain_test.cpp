// Mode "https-domain" listens on the fixed ports 80 and 443; these tests use
// a loopback address of their own, so they need the right to bind them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "netmgr/fixture_test.h"
#include "netmgr/interfaces.h"
#include "netmgr/netmgr.h"
#include "tlsca/x509.h"

namespace tallowmere::netmgr {
namespace {

using testing::Attr;
using testing::Echo;
using testing::Fetch;
using testing::FetchOptions;
using testing::Running;

constexpr const char* kDomain = "files.example.org";

// Certificates from the local authority, and one challenge answer.
class FakeCertificateManager final : public CertificateManager {
 public:
  // Shares ownership of the authority, so it stays alive for as long as the manager holds this
  // object, whatever the test does with its own pointer.
  explicit FakeCertificateManager(std::shared_ptr<tlsca::CA> ca) : ca_(std::move(ca)) {}

  // Notes the ALPN list of each hello, then signs a leaf for exactly the name the client sent. The
  // lock is needed because handshakes happen on the manager's side while the test thread reads the
  // list.
  Result<std::shared_ptr<const http::Certificate>> Certificate(const http::ClientHello& hello) override {
    std::lock_guard lock(mu_);
    hellos_.push_back(std::vector<std::string>(hello.protocols.begin(), hello.protocols.end()));
    const std::vector<std::string> names{std::string(hello.server_name)};
    return ca_->Leaf(names, {});
  }

  http::Handler HTTPHandler(http::Handler next) override {
    // The closure owns next, since the handler outlives this call. Only the exact challenge path
    // is answered here, so /healthz, for example, passes on to next.
    return [next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
      if (req.Path() != "/.well-known/acme-challenge/token-1") return next(req, w);
      (void)w.Write("token-1.thumbprint");
    };
  }

  // Hands out a copy made under the lock, so the caller can look through it while further
  // handshakes append.
  std::vector<std::vector<std::string>> Hellos() {
    std::lock_guard lock(mu_);
    return hellos_;
  }

 private:
  std::shared_ptr<tlsca::CA> ca_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> hellos_;
};

class DomainTest : public testing::ManagerTest {
 protected:
  // The bind check comes first because both macros return from SetUp: without the ports nothing is
  // saved and the test body does not run. RequireAll turns the skip into a failure.
  void SetUp() override {
    if (!testing::CanBind(ip_, 80) || !testing::CanBind(ip_, 443)) {
      if (testutil::RequireAll()) FAIL() << "cannot bind ports 80 and 443 on " << ip_;
      GTEST_SKIP() << "cannot bind ports 80 and 443 on " << ip_;
    }
    // Has to be stored before the test calls MustNew, which loads the settings.
    MustSave({.mode = "https-domain",
              .http_listen = ip_ + ":80",
              .https_listen = ip_ + ":443",
              .domain = kDomain,
              .acme_email = "ops@example.org",
              .acme_directory = "https://acme.test/directory"});
  }

  // Picked once per test object, so the bind check, the saved settings and the requests all use
  // the same address.
  const std::string ip_ = testing::SpareLoopbackAddress();
};

// NewCertificateManager is left unset, which is what makes the HTTPS start fail. The fallback
// changes what is served but not the settings, so the mode still reads "https-domain".
TEST_F(DomainTest, WithoutAnACMEClientFallsBackToPlainHTTP) {
  auto manager = MustNew();
  Running running(*manager, Echo);
  ASSERT_TRUE(logs_.WaitFor("listeners failed to start; falling back to the plain listener"));
  EXPECT_EQ(ListeningAt(1), ip_ + ":80");
  EXPECT_EQ(Fetch("http://" + ip_ + "/x").body, "/x plain HTTP/1.1");
  ASSERT_TRUE(manager->LastError());
  EXPECT_TRUE(manager->LastError()->Is(ErrNoCertificateManager));
  EXPECT_EQ(manager->Effective().mode, "https-domain");
}

// A client on another machine is played by this machine's own network
// address, so its requests do not come from loopback.
TEST_F(DomainTest, TheFallbackServesTheAPIToLoopbackClientsOnly) {
  const std::vector<IPAddress> own = InterfaceIPv4Addresses();
  if (own.empty()) {
    if (testutil::RequireAll()) FAIL() << "no network address besides loopback";
    GTEST_SKIP() << "no network address besides loopback";
  }
  const std::string outside = tlsca::FormatIP(own.front());
  auto manager = MustNew();
  // Set before Running starts, because the manager's thread reads it from then on. The message
  // returned here comes back word for word at the end of the 503 detail below.
  manager->NewCertificateManager = [](const CertificateManagerOptions&) -> Result<std::shared_ptr<CertificateManager>> {
    return Fail(Error::Msg("acme/account.key: not a PEM private key"));
  };
  Running running(*manager, Echo);
  ASSERT_EQ(ListeningAt(1), ip_ + ":80");

  struct Case {
    const char* method;
    const char* path;
    // Whether a client from outside loopback reaches the handler; loopback clients reach it on all
    // of these paths.
    bool outside_served;
  };
  // /ca.crt/x and /ca.pem sit close to the open /ca.crt and must still be refused, so a loose
  // prefix match would fail here. With no certificate manager made, the challenge path is answered
  // by Echo.
  const Case cases[] = {
      {"GET", "/healthz", true},
      {"GET", "/readyz", true},
      {"GET", "/ca.crt", true},
      {"GET", "/.well-known/acme-challenge/token-1", true},
      {"GET", "/api/v1/nodes", false},
      {"POST", "/api/v1/auth/login", false},
      {"GET", "/", false},
      {"GET", "/ca.crt/x", false},
      {"GET", "/ca.pem", false},
      {"GET", "/assets/app.js", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.path));
    const std::string url = "http://" + ip_ + c.path;
    const std::string served = fmt::format("{} plain HTTP/1.1", c.path);
    EXPECT_EQ(Fetch(url, {.method = c.method}).body, served) << "loopback";
    // Only the client's end of the connection moves to the outside address; the target is still
    // ip_. The same URL therefore gets two answers that differ by source alone.
    testing::Reply reply = Fetch(url, {.method = c.method, .source_ip = outside});
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    if (c.outside_served) {
      EXPECT_EQ(reply.body, served);
      continue;
    }
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.Header("Content-Type"), "application/problem+json");
    EXPECT_EQ(reply.body,
              R"({"type":"urn:tallowmere:error:https_unavailable","title":"Service Unavailable","status":503,)"
              R"("detail":"HTTPS is not available on this server: acme/account.key: not a PEM private key"})"
              "\n");
  }
  // Six refused requests later, each warning is still there just once: it belongs to the start,
  // not to a request.
  EXPECT_EQ(logs_.With("listeners failed to start; falling back to the plain listener").size(), 1u);
  EXPECT_EQ(logs_.With("https is not available; only loopback clients reach the api over the plain listener").size(),
            1u);
  EXPECT_EQ(manager->Effective().mode, "https-domain");
}

TEST_F(DomainTest, ServesCertificatesAndChallengesOfTheCertificateManager) {
  auto manager = MustNew();
  // Uses the manager's own authority, so the local-ca.crt in its data folder verifies the leaves
  // this fake signs.
  std::shared_ptr<FakeCertificateManager> acme = std::make_shared<FakeCertificateManager>(manager->CA().value());
  std::vector<CertificateManagerOptions> made;
  // Runs during the start on the manager's side and fills made without a lock, so made is read
  // only after the "listening" line has appeared.
  manager->NewCertificateManager = [&](const CertificateManagerOptions& options) {
    made.push_back(options);
    return Result<std::shared_ptr<CertificateManager>>(acme);
  };
  Running running(*manager, Echo);
  auto listening = logs_.WaitFor("listening");
  ASSERT_TRUE(listening);
  EXPECT_EQ(Attr(*listening, "https"), ip_ + ":443");
  EXPECT_EQ(Attr(*listening, "domain"), kDomain);

  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].domain, kDomain);
  EXPECT_EQ(made[0].cache_dir, db_.dir.path() / "acme");
  EXPECT_EQ(made[0].email, "ops@example.org");
  EXPECT_EQ(made[0].directory_url, "https://acme.test/directory");

  // The resolve entry sends files.example.org:443 to ip_ without DNS, while SNI and the
  // certificate check still use the domain name.
  FetchOptions tls{.http_version = CURL_HTTP_VERSION_2TLS,
                   .ca_file = (db_.dir / "local-ca.crt").string(),
                   .resolve = fmt::format("{}:443:{}", kDomain, ip_)};
  testing::Reply reply = Fetch(fmt::format("https://{}/x", kDomain), tls);
  EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.body, "/x tls HTTP/2.0");

  // The authority's TLS-ALPN check ends with the handshake.
  EXPECT_EQ(testing::NegotiatedProtocol(ip_, 443, kDomain, "acme-tls/1"), "acme-tls/1");
  // The HTTPS fetch above left a hello too, so the one from this handshake is the last.
  EXPECT_EQ(acme->Hellos().back(), std::vector<std::string>{"acme-tls/1"});

  const std::string plain = "http://" + ip_;
  EXPECT_EQ(Fetch(plain + "/.well-known/acme-challenge/token-1").body, "token-1.thumbprint");
  // The Host header is ignored: the redirect goes to the configured domain and keeps path and
  // query. No port is added, as 443 is the default for https.
  testing::Reply redirect = Fetch(plain + "/nodes?x=1", {.host = "anything.example"});
  EXPECT_EQ(redirect.status, 308);
  EXPECT_EQ(redirect.location, "https://files.example.org/nodes?x=1");
  EXPECT_EQ(Fetch(plain + "/healthz").body, "/healthz plain HTTP/1.1");
  EXPECT_FALSE(manager->LastError());
}

}  // namespace
}  // namespace tallowmere::netmgr
