/*
 * Checks that the identity follows from the master key and that the address list follows the
 * network mode. The identity test compares key rings in separate folders and one digest worked out
 * independently. The address table runs different settings against one fixed set of interfaces,
 * whose order the expected lists keep; the last test reads the real interfaces of the machine.
 */
#include "identity/identity.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "keys/test_fixture.h"

namespace tallowmere::identity {
namespace {

IPAddress IP(const char* text) { return *ParseIP(text); }

TEST(IdentityTest, TheSameMasterKeyAlwaysGivesTheSameIdentity) {
  // Two folders with the same key show that the location of the ring has no influence.
  testutil::TempDir a, b;
  Identity first = *Identity::New(keys::testing::KnownRing(a));
  Identity second = *Identity::New(keys::testing::KnownRing(b));
  EXPECT_EQ(first.CloudID(), second.CloudID());
  EXPECT_EQ(first.PublicKeyB64(), second.PublicKeyB64());
  // 32 bytes make eleven groups of up to three, each written as four characters, padding included.
  EXPECT_EQ(first.PublicKeyB64().size(), 44u);
  // The character classes leave out I, L, O and U, which the id's alphabet does not have.
  EXPECT_TRUE(std::regex_match(first.CloudID(), std::regex("[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}")))
      << first.CloudID();
  testutil::TempDir other;
  EXPECT_NE(Identity::New(*keys::Generate(other.path()))->CloudID(), first.CloudID());
  // python3: the top 60 bits of hashlib.sha256(bytes(32)) in Crockford base32.
  EXPECT_EQ(CloudIDFor(std::string(32, '\0')), "CSM7-NBFR-CAYQ");
}

// The hostname is fixed, so "nas.local" ends each list that gets as far as the host's own name.
netcfg::Effective Network(std::string mode, std::string http_listen, std::string https_listen = "",
                          std::string public_url = "") {
  netcfg::Effective eff;
  eff.mode = std::move(mode);
  eff.http_listen = std::move(http_listen);
  eff.https_listen = std::move(https_listen);
  eff.public_url = std::move(public_url);
  eff.hostname = "nas";
  return eff;
}

TEST(AddressesTest, AppsGetThePublicURLThenPrivateAddressesOnTheListenersPort) {
  const std::vector<IPAddress> interfaces = {IP("192.168.1.20"), IP("169.254.3.4"), IP("fd00::1"),
                                             IP("100.64.0.7"),   IP("203.0.113.5"), IP("10.0.0.2"),
                                             IP("172.20.1.1"),   IP("172.32.0.1")};
  // Default ports are omitted from the URLs and others kept. The "https-local" case takes its port
  // from the HTTPS listener and drops the ".local" public URL, so that name appears once, at the
  // end.
  const struct {
    const char* name;
    netcfg::Effective eff;
    std::vector<std::string> want;
  } cases[] = {
      {"domain mode", Network("https-domain", ":80", ":443", "https://cloud.example.org"), {"https://cloud.example.org"}},
      {"plain on port 80",
       Network("http", ":80"),
       {"http://192.168.1.20", "http://100.64.0.7", "http://10.0.0.2", "http://172.20.1.1", "http://nas.local"}},
      {"behind a proxy",
       Network("proxy", "0.0.0.0:8080", "", "https://proxy.example.org/"),
       {"https://proxy.example.org", "http://192.168.1.20:8080", "http://100.64.0.7:8080", "http://10.0.0.2:8080",
        "http://172.20.1.1:8080", "http://nas.local:8080"}},
      {"local certificates",
       Network("https-local", ":80", ":8443", "https://nas.local:8443"),
       {"https://192.168.1.20:8443", "https://100.64.0.7:8443", "https://10.0.0.2:8443", "https://172.20.1.1:8443",
        "https://nas.local:8443"}},
      {"loopback listener", Network("proxy", "127.0.0.1:8080", "", "https://p.example.org"), {"https://p.example.org"}},
      {"IPv6 loopback listener", Network("http", "[::1]:8080"), {}},
      {"localhost is a name", Network("http", "localhost:80"),
       {"http://192.168.1.20", "http://100.64.0.7", "http://10.0.0.2", "http://172.20.1.1", "http://nas.local"}},
      {"no port", Network("http", "nonsense"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Addresses(interfaces, c.eff), c.want) << c.name;

  // The public URL, ten interfaces and the host name make twelve entries, of which the first eight
  // stay.
  std::vector<IPAddress> many;
  for (int i = 1; i <= 10; ++i) many.push_back(IP(fmt::format("10.0.0.{}", i).c_str()));
  std::vector<std::string> eight = Addresses(many, Network("proxy", ":8080", "", "https://p.example.org"));
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight.front(), "https://p.example.org");
}

TEST(AddressesTest, InterfaceAddressesLeaveLoopbackOut) {
  for (const IPAddress& ip : InterfaceAddrs()) {
    // Looks at IPv4 loopback, 127.x.x.x; on a machine that reports no interfaces the loop has
    // nothing to check.
    EXPECT_FALSE(ip.is_v4 && ip.bytes[0] == 127);
  }
}

}  // namespace
}  // namespace tallowmere::identity
