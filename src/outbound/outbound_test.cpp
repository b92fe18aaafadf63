/*
 * Runs one table of URLs through the check that decides which may be requested, without any
 * network traffic.
 */
#include "outbound/outbound.h"

#include <gtest/gtest.h>

namespace tallowmere::outbound {
namespace {

TEST(HttpsOrLoopbackTest, OnlyHttpsOrAnExactLoopbackHost) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://releases.example.org/m.json", true},
      {"HTTPS://releases.example.org/", true},
      {"http://127.0.0.1:8000/m.json", true},
      {"http://127.9.9.9/", true},
      {"http://localhost/", true},
      {"http://LOCALHOST:80/x", true},
      {"http://[::1]:8000/m.json", true},
      {"http://localhost.example.org/m.json", false},
      {"http://127.0.0.1.example.org/", false},
      {"http://127.0.0.1@example.org/", false},
      {"http://localhost@example.org/", false},
      {"http://10.0.0.1/", false},
      {"http://[::2]/", false},
      {"https://", false},
      {"ftp://localhost/", false},
      {"localhost/m.json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpsOrLoopback(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace tallowmere::outbound
