/*
 * Pins the rules on network settings with literal inputs and no database. Validate is driven by a
 * table of named cases through one test body, where an empty error means that the settings must
 * pass; the other functions are mostly checked by short loops over inputs and expected results.
 * Messages are compared as whole text, so rewording one in the rules means changing it here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netcfg/netcfg.h"

namespace tallowmere::netcfg {
namespace {

// Members that are not named stay empty, so a case built from this differs from a blank record
// only in its mode and listeners.
Settings Local(std::string http, std::string https) {
  return Settings{.mode = "https-local", .http_listen = std::move(http), .https_listen = std::move(https)};
}

// The default ports are the only ones this mode accepts, so a case that gives just a domain can
// fail only because of the domain.
Settings Domain(std::string domain, std::string http = ":80", std::string https = ":443", std::string email = "") {
  return Settings{.mode = "https-domain",
                  .http_listen = std::move(http),
                  .https_listen = std::move(https),
                  .domain = std::move(domain),
                  .acme_email = std::move(email)};
}

// Works on a copy, so it can wrap a temporary Settings inside the case table.
Settings WithNames(Settings s, std::vector<std::string> names) {
  s.local_names = std::move(names);
  return s;
}

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores. The error is the text after the common prefix.
struct ValidateCase {
  const char* name;
  Settings settings;
  const char* error;  // "" when valid
};

class ValidateTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTest, AcceptsOrGivesTheRuleThatFailed) {
  const ValidateCase& c = GetParam();
  Status result = Validate(c.settings);
  // The pointer's text is tested, not the pointer: valid cases carry "" and not null.
  if (std::string(c.error).empty()) {
    EXPECT_TRUE(result) << result.error().Message();
    return;
  }
  // Has to be fatal, since the lines below read the error of a result that must have failed.
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrInvalid));
  EXPECT_EQ(result.error().Message(), std::string("network settings invalid: ") + c.error);
}

// Several cases fix a boundary between rules. "plain_ignores_https" has a TLS listener that would
// not split, yet passes in http mode. "differ_as_text" accepts two listeners on the same port
// because only their text is compared. "domain" spells out the hosts to show that just the ports
// are prescribed. "local_name_bare" shows that local names are checked even in http mode, and
// "local_name_after_good" that the check goes on past a valid first entry. The lambda at the end
// turns each case's name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateTest,
    ::testing::Values(
        ValidateCase{"plain", Settings{.mode = "http", .http_listen = ":8080"}, ""},
        ValidateCase{"local", Local(":8080", ":8443"), ""},
        ValidateCase{"mode_wrong_case", Settings{.mode = "HTTPS-local", .http_listen = ":8080"},
                     "unknown mode \"HTTPS-local\""},
        ValidateCase{"mode_empty", Settings{.http_listen = ":8080"}, "unknown mode \"\""},
        ValidateCase{"http_host", Settings{.mode = "http", .http_listen = "nas:8080"},
                     "http listener: host \"nas\" must be an address or empty"},
        ValidateCase{"http_no_port", Settings{.mode = "http", .http_listen = "8080"},
                     "http listener: address 8080: missing port in address"},
        // The https listener only matters in the HTTPS modes.
        ValidateCase{"plain_ignores_https", Settings{.mode = "http", .http_listen = ":80", .https_listen = "x"}, ""},
        ValidateCase{"https_port", Local(":8080", ":0"), "https listener: port required"},
        ValidateCase{"equal_listeners", Local(":8443", ":8443"), "the http and https listeners must differ"},
        ValidateCase{"differ_as_text", Local(":8443", "0.0.0.0:8443"), ""},
        ValidateCase{"proxy_needs_domain", Settings{.mode = "proxy", .http_listen = "127.0.0.1:8080"},
                     "enter the address your tunnel or proxy publishes, for example cloud.example.com"},
        ValidateCase{"proxy", Settings{.mode = "proxy", .http_listen = "127.0.0.1:8080", .domain = "files.example.org"},
                     ""},
        ValidateCase{"domain", Domain("files.example.org", "0.0.0.0:80", "0.0.0.0:443", "ops@example.org"), ""},
        ValidateCase{"domain_invalid", Domain("nas"), "\"nas\" is not a valid domain name"},
        ValidateCase{"domain_email", Domain("files.example.org", ":80", ":443", "not an address"),
                     "the certificate contact e-mail is not valid"},
        ValidateCase{"domain_http_port", Domain("files.example.org", ":8080", ":443"),
                     "automatic certificates need the plain listener on port 80 (the authority connects there)"},
        ValidateCase{"domain_https_port", Domain("files.example.org", ":80", ":8443"),
                     "automatic certificates need the HTTPS listener on port 443"},
        // Checked in this order: the domain before the ports.
        ValidateCase{"domain_first", Domain("x_y.example", ":8080", ":8443"),
                     "\"x_y.example\" is not a valid domain name"},
        ValidateCase{"local_name_bare", WithNames(Settings{.mode = "http", .http_listen = ":80"}, {"nas"}),
                     "\"nas\" is not a name or address"},
        ValidateCase{"local_names", WithNames(Local(":80", ":443"), {"192.168.1.5", "nas.home", "fd00::1"}), ""},
        ValidateCase{"local_name_after_good", WithNames(Local(":80", ":443"), {"nas.home", "nas"}),
                     "\"nas\" is not a name or address"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckListen, AcceptsAddressesAndRefusesNamesAndMissingPorts) {
  // "[::1]:http" covers the service names that stay allowed, and ":65535" is the highest port
  // number accepted.
  for (const char* ok : {"localhost:8080", ":8080", "[::]:443", "192.168.1.5:80", "0.0.0.0:80", "[::1]:http", ":65535"}) {
    EXPECT_TRUE(CheckListen(ok)) << ok;
  }
  // "8080" has no colon, so it is refused by the split and not by the port rules. ":65536" is one
  // past the limit and is caught by value; the twenty nines are caught by their length, as
  // converting them would overflow and throw.
  const std::pair<const char*, const char*> refused[] = {
      {"nas:8080", "host \"nas\" must be an address or empty"},
      {":0", "port required"},
      {"0.0.0.0:", "port required"},
      {"8080", "address 8080: missing port in address"},
      {":65536", "port 65536 is out of range"},
      {"[::1]:99999999999999999999", "port 99999999999999999999 is out of range"},
  };
  for (const auto& [address, message] : refused) {
    Status result = CheckListen(address);
    ASSERT_FALSE(result) << address;
    EXPECT_EQ(result.error().Message(), message);
  }
}

// The pairs come close to the limits: 63 characters in a label pass and 64 do not. "nas" is long
// enough but has no dot, while "ab" is already too short. "a..b" and ".a.b" contain an empty
// label. The last name has 250 + 4 = 254 characters, one over the limit of 253, so it is refused
// before its labels are looked at.
TEST(ValidDomain, FollowsTheLabelRules) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  const std::pair<std::string, bool> cases[] = {
      {"a.b", true},
      {"Files.Example.", true},
      {"files.example.org", true},
      {"x-1.example", true},
      {label63 + ".example", true},
      {"nas", false},
      {"ab", false},
      {"-x.example", false},
      {"x-.example", false},
      {"x_y.example", false},
      {"café.example", false},
      {"a..b", false},
      {".a.b", false},
      {label64 + ".example", false},
      {"192.168.1.5", false},
      {std::string(250, 'a') + ".com", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(ValidDomain(name), valid) << name;
}

TEST(HTTPSDefault, KeepsTheHostAndPicksThePort) {
  // Only the port text "80" maps to 443. The IPv6 rows check that the brackets are put back, and
  // "not an address" takes the fixed fallback.
  const std::pair<const char*, const char*> cases[] = {
      {"0.0.0.0:80", "0.0.0.0:443"},      {":8080", ":8443"},
      {"[::1]:80", "[::1]:443"},          {"[::]:8080", "[::]:8443"},
      {"not an address", "0.0.0.0:8443"}, {"127.0.0.1:8080", "127.0.0.1:8443"},
  };
  for (const auto& [listen, https] : cases) EXPECT_EQ(HTTPSDefault(listen), https) << listen;
}

TEST(Defaults, FollowTheConfiguration) {
  config::Config cfg = config::Default();
  cfg.listen = "0.0.0.0:80";
  cfg.public_url = "https://files.example.org/";
  // Compares the whole record, so it also fixes that the domain stays empty although the mode is
  // proxy.
  EXPECT_EQ(Defaults(cfg), (Settings{.mode = "proxy", .http_listen = "0.0.0.0:80", .https_listen = "0.0.0.0:443"}));

  cfg.public_url = "http://files.example.org";
  EXPECT_EQ(Defaults(cfg).mode, "http");
}

TEST(Normalized, CleansDomainAndEmailOnly) {
  // The blank after the final dot matters: trimming has to happen before the dot is dropped, or
  // the dot would stay. The listener keeps its leading blank, since Normalized does not repair
  // addresses.
  Settings s{.mode = "proxy", .http_listen = " :80", .domain = "  Files.Example.ORG. ", .acme_email = " a@b.example\t"};
  Settings n = Normalized(s);
  EXPECT_EQ(n.domain, "files.example.org");
  EXPECT_EQ(n.acme_email, "a@b.example");
  EXPECT_EQ(n.http_listen, " :80");
}

// A name without a dot is kept whole, and an empty one stays empty.
TEST(ShortHostname, CutsAtTheFirstDotAndLowerCases) {
  EXPECT_EQ(ShortHostname("Studio-Box.lan"), "studio-box");
  EXPECT_EQ(ShortHostname("nas"), "nas");
  EXPECT_EQ(ShortHostname(""), "");
}

}  // namespace
}  // namespace tallowmere::netcfg
