// Against the real pebble authority: it validates our listeners' answers
// to HTTP-01 and TLS-ALPN-01 and issues real chains.
#include <gtest/gtest.h>

#include "acme/fixture_test.h"
#include "testutil/pebble.h"

namespace tallowmere::acme::testing {
namespace {

class PebbleTest : public AcmeTest {
 protected:
  void StartPebble(testutil::PebbleOptions options = {}) {
    SKIP_WITHOUT("pebble");
    SKIP_WITHOUT("pebble-challtestsrv");
    options.http_port = http_port_;
    options.tls_port = tls_port_;
    ASSERT_TRUE(pebble_.Start(options)) << pebble_.Log();
    root_file_ = (dir_ / "pebble-root.pem").string();
    const std::string root = pebble_.IssuingRootPEM();
    ASSERT_FALSE(root.empty());
    testutil::WriteFile(root_file_, root);
  }

  Options PebbleOptions(std::vector<std::string> challenges) {
    Options options = BaseOptions();
    options.directory_url = pebble_.DirectoryURL();
    options.ca_file = pebble_.ListenerCAFile().string();
    options.challenges = std::move(challenges);
    return options;
  }

  testutil::Pebble pebble_;
  std::string root_file_;
};

TEST_F(PebbleTest, ObtainsACertificateThroughEachChallengeAndServesItForTheDomainOnly) {
  size_t round = 0;
  for (const char* challenge : {"http-01", "tls-alpn-01"}) {
    SCOPED_TRACE(challenge);
    ++round;
    StartPebble();
    if (HasFatalFailure() || IsSkipped()) return;
    StartManager(PebbleOptions({challenge}));
    auto obtained = logs_.WaitFor("certificate obtained", round);
    ASSERT_TRUE(obtained) << logs_.Text() << pebble_.Log();
    EXPECT_EQ(Attr(*obtained, "challenge"), challenge);
    EXPECT_TRUE(logs_.With("certificate request failed").empty()) << logs_.Text();

    testutil::Reply served = FetchTls(kDomain, root_file_);
    EXPECT_EQ(served.code, CURLE_OK) << curl_easy_strerror(served.code);
    EXPECT_EQ(served.body, "/hello");
    // Another name gets no certificate at all, not the domain's.
    EXPECT_NE(FetchTls("other.test.example", root_file_).code, CURLE_OK);
    EXPECT_EQ(testutil::ModeOf(dir_ / "acme" / "account.key"), 0600u);
    EXPECT_EQ(testutil::ModeOf(dir_ / "acme" / "certificate.pem"), 0600u);

    StopListeners();
    pebble_.Stop();
    std::filesystem::remove_all(dir_ / "acme");
  }
}

}  // namespace
}  // namespace tallowmere::acme::testing
