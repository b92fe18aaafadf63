/*
 * Pins down the address parsers with tables of inputs and expected results, accepted and refused
 * texts in separate tests. Error messages are compared in full, so a change of wording in the
 * parsers fails here as well. Each check on a table row prints the input or compares a text that
 * contains it where there is one, which tells the failing row apart.
 */
#include "kernel/netaddr.h"

#include <gtest/gtest.h>

namespace tallowmere {
namespace {

// Empty parts count as valid: "[]:80" has its closing bracket at 1, so the host is the empty text
// between the brackets. Ports are not checked either, which is why the name "http" passes
// unchanged.
TEST(SplitHostPortTest, SplitsAtTheLastColon) {
  const struct {
    const char* input;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080"},
      {":8080", "", "8080"},
      {"localhost:", "localhost", ""},
      {"example.com:http", "example.com", "http"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443"},
      {"[]:80", "", "80"},
  };
  for (const auto& c : cases) {
    const Result<HostPort> split = SplitHostPort(c.input);
    // An assertion rather than an expectation, because the lines below read the value, which a
    // failed split does not have.
    ASSERT_TRUE(split.has_value()) << c.input << ": " << split.error().Message();
    EXPECT_EQ(split->host, c.host) << c.input;
    EXPECT_EQ(split->port, c.port) << c.input;
  }
}

// The rows reach each refusal in SplitHostPort. In "[a]b]:80" the first ']' ends the host, and the
// 'b' after it means a missing port, before the search for stray brackets runs. In "[ab]:8]0" the
// pair and the colon are in order, so the second ']' is found by that search.
TEST(SplitHostPortTest, RefusesWithGoMessages) {
  const struct {
    std::string_view input;
    const char* message;
  } cases[] = {
      {"", "missing port in address"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:8080", "address ::1:8080: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]80", "address [::1]80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"[a]b]:80", "address [a]b]:80: missing port in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
      {"[ab]:8]0", "address [ab]:8]0: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    const Result<HostPort> split = SplitHostPort(c.input);
    ASSERT_FALSE(split.has_value()) << c.input;
    EXPECT_EQ(split.error().Message(), c.message);
  }
}

// Covers the shortest and longest length of both families. The mapped row expects is_v4 to be
// false: the address keeps 128 bits, and a length of 104 would be refused for a 32-bit one.
TEST(ParsePrefixTest, AcceptsAddressSlashLength) {
  const struct {
    const char* input;
    bool is_v4;
    int bits;
  } cases[] = {
      {"10.0.0.0/8", true, 8},
      {"0.0.0.0/0", true, 0},
      {"192.168.1.7/32", true, 32},
      {"::1/128", false, 128},
      {"2001:db8::/32", false, 32},
      {"::/0", false, 0},
      {"::ffff:10.0.0.0/104", false, 104},
  };
  for (const auto& c : cases) {
    const Result<IPPrefix> prefix = ParsePrefix(c.input);
    ASSERT_TRUE(prefix.has_value()) << c.input << ": " << prefix.error().Message();
    EXPECT_EQ(prefix->address.is_v4, c.is_v4) << c.input;
    EXPECT_EQ(prefix->bits, c.bits) << c.input;
  }
  // The bytes after the prefix length must survive: with /8 the last byte is still 3, not 0.
  const Result<IPPrefix> v4 = ParsePrefix("10.1.2.3/8");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->address.bytes[0], 10);
  EXPECT_EQ(v4->address.bytes[3], 3);
}

TEST(ParsePrefixTest, RefusesBareAddressesAndBadLengths) {
  const struct {
    // A view, because one row contains a NUL at which a C string would end. Its length of 12
    // counts eight address characters, the NUL and "x/8".
    std::string_view input;
    const char* message;
  } cases[] = {
      {"10.0.0.1", R"(invalid prefix "10.0.0.1": no '/')"},
      {"::1", R"(invalid prefix "::1": no '/')"},
      {"10.0.0.0/33", R"(invalid prefix "10.0.0.0/33": prefix length out of range)"},
      {"::/129", R"(invalid prefix "::/129": prefix length out of range)"},
      {"10.0.0.0/99999999999999999999",
       R"(invalid prefix "10.0.0.0/99999999999999999999": prefix length out of range)"},
      {"10.0.0.0/", R"(invalid prefix "10.0.0.0/": bad bits after slash: "")"},
      {"10.0.0.0/08", R"(invalid prefix "10.0.0.0/08": bad bits after slash: "08")"},
      {"10.0.0.0/+8", R"(invalid prefix "10.0.0.0/+8": bad bits after slash: "+8")"},
      {"10.0.0.0/-1", R"(invalid prefix "10.0.0.0/-1": bad bits after slash: "-1")"},
      {"10.0.0.0/8 ", R"(invalid prefix "10.0.0.0/8 ": bad bits after slash: "8 ")"},
      {"fe80::1%eth0/64", R"(invalid prefix "fe80::1%eth0/64": IPv6 zones cannot be present in a prefix)"},
      {"010.0.0.0/8", R"(invalid prefix "010.0.0.0/8": not an IP address: "010.0.0.0")"},
      {"10.0.0/8", R"(invalid prefix "10.0.0/8": not an IP address: "10.0.0")"},
      {"example.com/8", R"(invalid prefix "example.com/8": not an IP address: "example.com")"},
      {"10.0.0.0/8/8", R"(invalid prefix "10.0.0.0/8/8": not an IP address: "10.0.0.0/8")"},
      {std::string_view("10.0.0.0\0x/8", 12),
       R"(invalid prefix "10.0.0.0\x00x/8": not an IP address: "10.0.0.0\x00x")"},
  };
  for (const auto& c : cases) {
    const Result<IPPrefix> prefix = ParsePrefix(c.input);
    ASSERT_FALSE(prefix.has_value()) << c.input;
    EXPECT_EQ(prefix.error().Message(), c.message);
  }
}

// Names must match exactly, so other cases, a final dot and subdomains are all false. "[::1]" is
// false because IsLoopback takes the host without brackets, the form in which SplitHostPort
// returns it.
TEST(IsLoopbackTest, KnowsLocalhostAndLoopbackAddresses) {
  const struct {
    std::string_view host;
    bool loopback;
  } cases[] = {
      {"localhost", true},        {"127.0.0.1", true},
      {"127.255.3.9", true},      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},  {"::ffff:127.0.0.1", true},
      {"LOCALHOST", false},       {"localhost.", false},
      {"app.localhost", false},   {"", false},
      {"0.0.0.0", false},         {"::", false},
      {"128.0.0.1", false},       {"10.0.0.1", false},
      {"::ffff:10.0.0.1", false}, {"::2", false},
      {"[::1]", false},           {"::1%lo", false},
      {"0127.0.0.1", false},      {std::string_view("127.0.0.1\0.evil", 15), false},
  };
  // An expectation lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(IsLoopback(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace tallowmere
