/*
 * Checks the redirect handler over a real loopback socket, and the names and addresses the manager
 * counts as local. A redirect test builds the settings of a mode, puts the handler on a running
 * server and sends requests with a chosen host; status and location then tell a redirect from a
 * request that reached the API. The last test needs no server and compares its result with the
 * machine's own interfaces.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "http/server.h"
#include "netmgr/fixture_test.h"
#include "netmgr/interfaces.h"
#include "netmgr/netmgr.h"
#include "netmgr/redirect.h"

namespace tallowmere::netmgr {
namespace {

using testing::Echo;
using testing::Fetch;

netcfg::Effective LocalMode(std::string https_listen) {
  netcfg::Effective eff;
  eff.mode = "https-local";
  eff.http_listen = ":8080";
  eff.https_listen = std::move(https_listen);
  return eff;
}

netcfg::Effective DomainMode() {
  netcfg::Effective eff;
  eff.mode = "https-domain";
  eff.http_listen = ":80";
  eff.https_listen = ":443";
  eff.domain = "files.example.org";
  eff.public_url = "https://files.example.org";
  return eff;
}

// The redirect handler on a plain loopback listener.
class Redirecting {
 public:
  explicit Redirecting(const netcfg::Effective& eff) : server_(RedirectHandler(Echo, eff)) {
    // Port 0 lets the system pick a free port, which LocalAddress then gives to Get. Listening
    // comes before the thread starts, so a request sent right after construction finds an open
    // socket.
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~Redirecting() {
    // Close has to come first: it ends Serve, and without it the join would wait forever.
    server_.Close();
    serving_.join();
  }
  testing::Reply Get(const std::string& target, const std::string& host = "") {
    return Fetch("http://" + server_.LocalAddress() + target, {.host = host});
  }

 private:
  http::Server server_;
  std::thread serving_;
};

TEST(RedirectHandler, SendsLocalRequestsToTheTLSPortOfTheHostAsked) {
  struct Case {
    const char* https_listen;
    const char* host;
    const char* target;
    const char* location;
  };
  // The port the client asked for is dropped and the listener's put in: "studio-box.local:8080"
  // becomes "studio-box.local:8443" with ":8443" and has no port with ":443". IPv6 hosts keep
  // their brackets. "/ca.crt/x" and "/assetsx" only resemble paths that are let through, so they
  // are redirected.
  const Case cases[] = {
      {":8443", "studio-box.local:8080", "/nodes?x=1", "https://studio-box.local:8443/nodes?x=1"},
      {":443", "studio-box.local:8080", "/nodes?x=1", "https://studio-box.local/nodes?x=1"},
      {"0.0.0.0:8443", "studio-box.local", "/", "https://studio-box.local:8443/"},
      {":8443", "192.168.1.5:8080", "/a%20b", "https://192.168.1.5:8443/a%20b"},
      {":8443", "[fd00::1]:8080", "/x", "https://[fd00::1]:8443/x"},
      {":8443", "[fd00::1]", "/x", "https://[fd00::1]:8443/x"},
      {":8443", "studio-box.local:8080", "/ca.crt/x", "https://studio-box.local:8443/ca.crt/x"},
      {":8443", "studio-box.local:8080", "/assetsx", "https://studio-box.local:8443/assetsx"},
  };
  for (const Case& c : cases) {
    Redirecting server(LocalMode(c.https_listen));
    testing::Reply reply = server.Get(c.target, c.host);
    EXPECT_EQ(reply.status, 308) << c.host << c.target;
    EXPECT_EQ(reply.location, c.location) << c.host << c.target;
  }
}

TEST(RedirectHandler, SendsDomainRequestsToThePublicURL) {
  Redirecting server(DomainMode());
  testing::Reply reply = server.Get("/nodes?x=1", "192.168.1.5");
  EXPECT_EQ(reply.status, 308);
  EXPECT_EQ(reply.location, "https://files.example.org/nodes?x=1");
}

TEST(RedirectHandler, LetsThroughWhatPlainHTTPMustReach) {
  for (const netcfg::Effective& eff : {LocalMode(":8443"), DomainMode()}) {
    Redirecting server(eff);
    // The last path shows that a query does not keep a path from matching.
    for (const char* path : {"/ca.crt", "/ca.pem", "/trust", "/healthz", "/readyz", "/api/v1/system/trust",
                             "/.well-known/acme-challenge/abc", "/assets/app.js", "/healthz?probe=1"}) {
      testing::Reply reply = server.Get(path, "studio-box.local:8080");
      EXPECT_EQ(reply.status, 200) << eff.mode << " " << path;
      EXPECT_THAT(reply.body, ::testing::EndsWith(" plain HTTP/1.1")) << eff.mode << " " << path;
    }
  }
}

TEST(LocalNames, CoverTheMachineTheConfiguredNamesAndTheInterfaces) {
  netcfg::Effective eff;
  eff.hostname = "studio-box";
  eff.local_names = {"NAS.home", "192.168.1.5"};
  LocalNameSet local = Manager::LocalNames(eff);
  // The host name also yields its ".local" form, configured names are lowercased, and the
  // configured address goes to the other list.
  EXPECT_EQ(local.names, (std::vector<std::string>{"studio-box", "studio-box.local", "localhost", "nas.home"}));
  ASSERT_GE(local.addresses.size(), 3u);
  EXPECT_EQ(tlsca::FormatIP(local.addresses[0]), "127.0.0.1");
  EXPECT_EQ(tlsca::FormatIP(local.addresses[1]), "::1");
  EXPECT_EQ(tlsca::FormatIP(local.addresses[2]), "192.168.1.5");
  std::vector<std::string> rest;
  // After the two loopback addresses and the configured one, the rest must equal the interface
  // addresses in the same order.
  for (size_t i = 3; i < local.addresses.size(); ++i) rest.push_back(tlsca::FormatIP(local.addresses[i]));
  std::vector<std::string> interfaces;
  for (const IPAddress& ip : InterfaceIPv4Addresses()) {
    interfaces.push_back(tlsca::FormatIP(ip));
    EXPECT_TRUE(ip.is_v4);
    EXPECT_FALSE(IsLoopback(tlsca::FormatIP(ip)));
    EXPECT_FALSE(tlsca::FormatIP(ip).starts_with("169.254."));
  }
  EXPECT_EQ(rest, interfaces);
}

}  // namespace
}  // namespace tallowmere::netmgr
