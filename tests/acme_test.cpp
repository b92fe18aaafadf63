// The real server in mode "https-domain" against the pebble authority: it
// obtains a certificate through its own listeners on ports 80 and 443 and
// serves HTTPS with it.
#include <signal.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "netmgr/interfaces.h"
#include "server_process.h"
#include "testutil/pebble.h"
#include "testutil/testutil.h"
#include "tlsca/x509.h"

namespace tallowmere::testing {
namespace {

using namespace std::chrono_literals;

// Covers both outcomes of the domain mode: a certificate arrives and HTTPS is served, or HTTPS
// cannot start and the plain listener limits what it offers. Each test first has PrepareDomainMode
// run a server once to create the database, stop it and store the settings, and only then starts
// the server under test on that folder. Server and settings share one spare loopback address, and
// the HTTPS client is told to map the domain to it.
constexpr const char* kDomain = "files.test.example";

// Stores the network settings the way the network command does, with the
// server stopped.
void SaveNetworkSettings(const std::filesystem::path& data_dir, const std::string& json, testutil::TempDir& dir) {
  // The JSON goes into a single-quoted SQL literal as it is, so it must not contain a single
  // quote.
  testutil::WriteFile(dir / "settings.sql",
                      "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES ('network.settings', '" + json +
                          "', '2026-01-01T00:00:00Z');\n");
  // Feeding the SQL from a file keeps the JSON's double quotes out of the shell command.
  const std::string command = "sqlite3 '" + (data_dir / "metadata.db").string() + "' < '" +
                              (dir / "settings.sql").string() + "'";
  // A failed ASSERT only leaves this function, which is why the tests wrap the preparation in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// A data folder made by a first start, then set to mode "https-domain" on
// ports 80 and 443 of `ip` with the authority at `directory`.
void PrepareDomainMode(const std::filesystem::path& data, const std::string& ip, const std::string& directory,
                       testutil::TempDir& dir) {
  {
    // The inner scope makes sure this server is gone before the database is edited from outside.
    ServerProcess first(data);
    ASSERT_TRUE(first.Start()) << first.Log();
    ASSERT_EQ(first.Stop(SIGTERM, 15s), 0);
  }
  // Each raw string stops just after an opening JSON quote and the next one supplies the closing
  // quote, so the address, domain and directory land inside quotes.
  SaveNetworkSettings(data,
                      R"({"mode":"https-domain","http_listen":")" + ip + R"(:80","https_listen":")" + ip +
                          R"(:443","domain":")" + kDomain + R"(","acme_email":"ops@test.example","acme_directory":")" +
                          directory + R"("})",
                      dir);
}

TEST(HttpsDomainTest, ServesHttpsWithTheCertificateFromTheAuthority) {
  SKIP_WITHOUT("pebble");
  SKIP_WITHOUT("pebble-challtestsrv");
  SKIP_WITHOUT("sqlite3");
  ASSERT_FALSE(testutil::ServerBinary().empty()) << "TALLOWMERE_BINARY is not set";
  const std::string ip = testutil::SpareLoopbackAddress();
  // Binding low ports often needs privileges, so this is tried first; it skips the test unless
  // everything is required to run.
  if (!testutil::CanBind(ip, 80) || !testutil::CanBind(ip, 443)) {
    if (testutil::RequireAll()) FAIL() << "cannot bind ports 80 and 443 on " << ip;
    GTEST_SKIP() << "cannot bind ports 80 and 443 on " << ip;
  }
  testutil::Pebble pebble;
  // The authority gets the same address and ports as the server's settings, so its challenges
  // reach the server's own listeners.
  ASSERT_TRUE(pebble.Start({.answer_ip = ip, .http_port = 80, .tls_port = 443})) << pebble.Log();
  testutil::TempDir dir;
  const std::string root = dir / "pebble-root.pem";
  testutil::WriteFile(root, pebble.IssuingRootPEM());

  const std::filesystem::path data = dir / "data";
  ASSERT_NO_FATAL_FAILURE(PrepareDomainMode(data, ip, pebble.DirectoryURL(), dir));

  ServerProcess server(data);
  // Two different roots are in play: this one lets the server trust the authority's own HTTPS
  // interface, while `root` lets the client trust the certificates it issues. It has to be set
  // before Start.
  server.AddEnvironment("SSL_CERT_FILE=" + pebble.ListenerCAFile().string());
  server.SetBaseURL("http://" + ip);
  ASSERT_TRUE(server.Start()) << server.Log();

  // `resolve` takes curl's host:port:address form, so the domain is still used for the certificate
  // check while the connection goes to `ip`.
  const testutil::FetchOptions https{.ca_file = root, .resolve = std::string(kDomain) + ":443:" + ip, .timeout = 5s};
  testutil::Reply health;
  // The certificate may arrive after Start has returned, so this polls: 150 tries with 200 ms
  // pauses make up to 30 seconds, plus the time of the requests.
  for (int i = 0; i < 150 && health.status != 200; ++i) {
    health = testutil::Fetch(std::string("https://") + kDomain + "/healthz", https);
    if (health.status != 200) std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(health.status, 200) << curl_easy_strerror(health.code) << "\n" << server.Log() << pebble.Log();
  EXPECT_FALSE(health.Header("strict-transport-security").empty()) << "served over TLS";

  Response redirect = server.Fetch("/files?x=1");
  EXPECT_EQ(redirect.status, 308);
  EXPECT_EQ(redirect.location, std::string("https://") + kDomain + "/files?x=1");
  // A name outside the configured domain must fail in the transfer itself, so the curl code is
  // compared and not an HTTP status.
  EXPECT_NE(testutil::Fetch("https://other.test.example/healthz",
                            {.ca_file = root, .resolve = "other.test.example:443:" + ip, .timeout = 5s})
                .code,
            CURLE_OK);
  EXPECT_NE(server.Log().find("certificate obtained"), std::string::npos);
  EXPECT_EQ(server.Stop(SIGTERM, 15s), 0);
}

// A corrupt account key keeps HTTPS from starting. The plain listener that
// stands in carries the API for loopback clients only; a client elsewhere
// (played by this machine's own network address) reaches only the health
// probe.
TEST(HttpsDomainTest, WithoutHTTPSOnlyLoopbackClientsReachTheAPI) {
  SKIP_WITHOUT("sqlite3");
  ASSERT_FALSE(testutil::ServerBinary().empty()) << "TALLOWMERE_BINARY is not set";
  const std::string ip = testutil::SpareLoopbackAddress();
  // The outside client needs a source address that is not loopback, so the test cannot run without
  // a network interface.
  const std::vector<IPAddress> own = netmgr::InterfaceIPv4Addresses();
  if (!testutil::CanBind(ip, 80) || !testutil::CanBind(ip, 443) || own.empty()) {
    if (testutil::RequireAll()) FAIL() << "cannot bind ports 80 and 443 on " << ip << ", or no network address";
    GTEST_SKIP() << "cannot bind ports 80 and 443 on " << ip << ", or no network address";
  }
  testutil::TempDir dir;
  const std::filesystem::path data = dir / "data";
  ASSERT_NO_FATAL_FAILURE(PrepareDomainMode(data, ip, "https://127.0.0.1:1/dir", dir));
  // Written after the preparing server has stopped, so the server under test is the one that meets
  // the bad key. No authority is started here.
  testutil::WriteFile(data / "acme" / "account.key", "not a key");

  ServerProcess server(data);
  server.SetBaseURL("http://" + ip);
  ASSERT_TRUE(server.Start()) << server.Log();
  // A 401 means the request got through to the API and lacked only a session; a blocked one would
  // get 503.
  EXPECT_EQ(server.Fetch("/api/v1/me").status, 401) << "served in full to loopback";

  // Only the source address differs: the requests still go to the loopback `ip`, so the server has
  // to tell clients apart by where they come from.
  const testutil::FetchOptions outside{.source_ip = tlsca::FormatIP(own.front()), .timeout = 5s};
  const std::string base = "http://" + ip;
  EXPECT_EQ(testutil::Fetch(base + "/healthz", outside).status, 200);
  testutil::FetchOptions login = outside;
  login.method = "POST";
  login.headers = {"Content-Type: application/json"};
  login.body = R"({"login":"ada","password":"a long owner password"})";
  // One plain read and one sign-in: both must be refused in the same way, and the sign-in must not
  // hand out a session cookie over plain HTTP.
  for (const auto& [path, options] : {std::pair{"/api/v1/nodes", outside}, std::pair{"/api/v1/auth/login", login}}) {
    SCOPED_TRACE(path);
    testutil::Reply refused = testutil::Fetch(base + path, options);
    EXPECT_EQ(refused.status, 503);
    EXPECT_FALSE(refused.HasHeader("Set-Cookie"));
    EXPECT_NE(refused.body.find("urn:tallowmere:error:https_unavailable"), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("HTTPS is not available on this server: "), std::string::npos) << refused.body;
    // The reason after the fixed text has to name the file at fault.
    EXPECT_NE(refused.body.find("account.key"), std::string::npos) << refused.body;
  }
  EXPECT_EQ(server.Stop(SIGTERM, 15s), 0);
}

}  // namespace
}  // namespace tallowmere::testing
