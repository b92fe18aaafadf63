// Against the real pebble authority: it validates our listeners' answers
// to HTTP-01 and TLS-ALPN-01 and issues real chains.
#include <gtest/gtest.h>

#include "acme/fixture_test.h"
#include "testutil/pebble.h"

namespace tallowmere::acme::testing {
namespace {

class PebbleTest : public AcmeTest {
 protected:
  // A skip or a failed assertion returns from this helper only, so each test checks
  // HasFatalFailure() and IsSkipped() right after the call.
  void StartPebble(testutil::PebbleOptions options = {}) {
    SKIP_WITHOUT("pebble");
    SKIP_WITHOUT("pebble-challtestsrv");
    // Zero stands for the fixture's own listener port; a test sets another one to send the
    // authority's check elsewhere.
    if (options.http_port == 0) options.http_port = http_port_;
    if (options.tls_port == 0) options.tls_port = tls_port_;
    ASSERT_TRUE(pebble_.Start(options)) << pebble_.Log();
    root_file_ = (dir_ / "pebble-root.pem").string();
    const std::string root = pebble_.IssuingRootPEM();
    ASSERT_FALSE(root.empty());
    testutil::WriteFile(root_file_, root);
  }

  // ca_file is for the connection to the authority's own listener, while root_file_ holds the root
  // of the certificates it issues. The two are not interchangeable.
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
  // The log is not emptied between rounds, so the second round has to wait for the second
  // "certificate obtained" entry; the first would match at once.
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

    StopManager();
    pebble_.Stop();
    // Without this the next round could load the cached certificate instead of obtaining one
    // through the other challenge.
    std::filesystem::remove_all(dir_ / "acme");
  }
}

TEST_F(PebbleTest, AFailedChallengeIsLoggedAndTheNextAttemptTriesTheOther) {
  // Nothing listens where the authority checks HTTP-01.
  StartPebble({.http_port = testutil::FreePort()});
  if (HasFatalFailure() || IsSkipped()) return;
  // The order of the list matters: the assertions below expect http-01 to be tried and to fail
  // before tls-alpn-01.
  StartManager(PebbleOptions({"http-01", "tls-alpn-01"}));
  auto obtained = logs_.WaitFor("certificate obtained");
  ASSERT_TRUE(obtained) << logs_.Text();
  EXPECT_EQ(Attr(*obtained, "challenge"), "tls-alpn-01");
  auto failed = logs_.With("certificate request failed");
  ASSERT_EQ(failed.size(), 1u) << logs_.Text();
  EXPECT_EQ(Attr(failed[0], "challenge"), "http-01");
  // Describe in order.cpp puts the error type of the failed challenge in front of its detail,
  // which is how it gets into this text.
  EXPECT_NE(Attr(failed[0], "err").find("urn:ietf:params:acme:error:connection"), std::string::npos)
      << Attr(failed[0], "err");
  EXPECT_EQ(FetchTls(kDomain, root_file_).code, CURLE_OK);
}

TEST_F(PebbleTest, ARestartServesTheCachedCertificateWithoutTheAuthority) {
  StartPebble();
  if (HasFatalFailure() || IsSkipped()) return;
  StartManager(PebbleOptions({"http-01"}));
  ASSERT_TRUE(logs_.WaitFor("certificate obtained")) << logs_.Text();
  // Read before the restart, so that the comparison at the end shows whether either file was
  // rewritten.
  const std::string account = testutil::ReadFile(dir_ / "acme" / "account.key");
  const std::string certificate = testutil::ReadFile(dir_ / "acme" / "certificate.pem");
  StopManager();
  pebble_.Stop();

  // The options still name the stopped authority, so an attempt to use it would fail and show up
  // in the log check below.
  StartManager(PebbleOptions({"http-01"}));
  auto loaded = logs_.WaitFor("certificate loaded from cache");
  ASSERT_TRUE(loaded) << logs_.Text();
  EXPECT_EQ(Attr(*loaded, "domain"), kDomain);
  testutil::Reply served = FetchTls(kDomain, root_file_);
  EXPECT_EQ(served.code, CURLE_OK) << curl_easy_strerror(served.code);
  // A fresh certificate is not renewed: the missing authority is never asked.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(logs_.With("certificate request failed").empty()) << logs_.Text();
  EXPECT_EQ(testutil::ReadFile(dir_ / "acme" / "account.key"), account);
  EXPECT_EQ(testutil::ReadFile(dir_ / "acme" / "certificate.pem"), certificate);
}

TEST_F(PebbleTest, RenewsWhenLessThanAThirdOfTheValidityIsLeft) {
  StartPebble({.certificate_seconds = 10});
  if (HasFatalFailure() || IsSkipped()) return;
  StartManager(PebbleOptions({"tls-alpn-01"}));
  ASSERT_TRUE(logs_.WaitFor("certificate obtained")) << logs_.Text();
  // Has to be read before the renewal replaces the file.
  const std::string first = testutil::ReadFile(dir_ / "acme" / "certificate.pem");
  // The count of 2 skips the entry already seen. With a third of ten seconds left, renewal falls
  // due after about 6.7 s, well within the 20 s allowed.
  auto renewed = logs_.WaitFor("certificate obtained", 2, 20s);
  ASSERT_TRUE(renewed) << logs_.Text();
  const std::string second = testutil::ReadFile(dir_ / "acme" / "certificate.pem");
  EXPECT_NE(first, second);
  EXPECT_EQ(FetchTls(kDomain, root_file_).code, CURLE_OK);
}

// For one pending authorization RunOrder sends at least seven requests; at 20 % rejection all
// seven pass at first try with a chance of 0.8^7, about 21 %.
TEST_F(PebbleTest, RetriesRejectedNoncesWithinOneAttempt) {
  // Without the retry nearly every order would fail on one of its requests.
  StartPebble({.nonce_reject_percent = 20});
  if (HasFatalFailure() || IsSkipped()) return;
  StartManager(PebbleOptions({"http-01"}));
  ASSERT_TRUE(logs_.WaitFor("certificate obtained")) << logs_.Text();
  // The wait above would also succeed after a failed attempt followed by a good one; only the
  // absence of failures shows that the retries stayed inside one attempt.
  EXPECT_TRUE(logs_.With("certificate request failed").empty()) << logs_.Text();
}

}  // namespace
}  // namespace tallowmere::acme::testing
