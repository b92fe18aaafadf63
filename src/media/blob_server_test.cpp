/*
 * Tests the HTTP feed that serves a blob's decrypted bytes to a tool holding a token. CallOf
 * splits the proxy environment entry that a registration hands out into a URL and a token, and
 * FeedCall turns the token into the header the requests carry. Two tests go through the service
 * with encrypted content, and two use BlobServer directly with openers that can only fail. Expiry
 * is reached by moving a captured clock variable, not by waiting.
 */
#include "media/blob_server.h"

#include <gtest/gtest.h>

#include "kernel/base64.h"
#include "media/test_fixture.h"
#include "testutil/http_client.h"

namespace tallowmere::media {
namespace {

using namespace std::chrono_literals;

class FeedTest : public testing::MediaTest {};

// The text is 23,890 bytes: 18,890 digits and 5,000 commas. It is the same on each call and
// differs from place to place, so a range served from the wrong offset would show.
std::string Plain() {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += std::to_string(i) + ",";
  return text;
}

// What a tool given `environment` asks of the feed: the listener it names
// and the token in its credentials.
struct FeedCall {
  std::string url;
  std::string token;
  // Takes the list by value, so adding the credentials leaves the caller's headers as they were.
  std::vector<std::string> With(std::vector<std::string> headers = {}) const {
    headers.push_back("Proxy-Authorization: Basic " + EncodeBase64("feed:" + token));
    return headers;
  }
};
FeedCall CallOf(const std::string& environment) {
  const std::string prefix = "http_proxy=http://feed:";
  EXPECT_TRUE(environment.starts_with(prefix)) << environment;
  const size_t at = environment.find('@');
  return {"http://" + environment.substr(at + 1) + "/blob", environment.substr(prefix.size(), at - prefix.size())};
}

TEST_F(FeedTest, EncryptedBlobIsServedDecryptedWithRangesUntilReleasedOrExpired) {
  Encrypt();
  const std::string plain = Plain();
  files::Node node = Put("numbers.txt", plain);
  auto service = NewService({});
  auto now = std::chrono::system_clock::now();
  // The lambda holds a reference, so adding to now further down moves the service's clock as well.
  service->SetClock([&now] { return now; });
  blobs::Access access = tree_.BlobAccess(node.id).value();
  ASSERT_TRUE(access.encrypted);
  Input input = service->FfInput(access).value();
  // Names under .invalid are reserved and resolve nowhere, so the tool can reach the blob only
  // through the proxy in its environment.
  EXPECT_EQ(input.text, "http://blob.invalid/blob") << "no secret in what the tool is told to read";
  ASSERT_EQ(input.environment.size(), 1u);
  const FeedCall feed = CallOf(input.environment[0]);
  ASSERT_TRUE(feed.url.starts_with("http://127.0.0.1:")) << feed.url;
  // 24 random bytes as base64url.
  EXPECT_EQ(feed.token.size(), 32u);

  testutil::Client client;
  testutil::Reply head = client.Fetch(feed.url, {.method = "HEAD", .headers = feed.With()});
  EXPECT_EQ(head.status, 200);
  // The length announced is that of the plain text, not of the encrypted blob on disk.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(plain.size()));
  EXPECT_EQ(head.Header("Cache-Control"), "no-store");
  EXPECT_EQ(head.body, "");
  // Both ends of a byte range are inclusive, so 0-99 asks for 100 bytes.
  testutil::Reply first = client.Fetch(feed.url, {.headers = feed.With({"Range: bytes=0-99"})});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, plain.substr(0, 100));
  EXPECT_EQ(first.Header("Content-Type"), "application/octet-stream");
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
  };
  // The first range starts past the 23,890 bytes, the second has a number too big for 64 bits, and
  // the third uses an unknown unit. The feed refuses all three and does not fall back to the whole
  // blob.
  for (const Case& c : {Case{"beyond the end", {"Range: bytes=99999999-"}, 416},
                        Case{"absurd", {"Range: bytes=-99999999999999999999999"}, 416},
                        Case{"garbage", {"Range: pages=1-2"}, 416}}) {
    EXPECT_EQ(client.Fetch(feed.url, {.headers = feed.With(c.headers)}).status, c.status) << c.name;
  }
  EXPECT_EQ(client.Fetch(feed.url, {.method = "POST", .headers = feed.With(), .body = "x"}).body,
            "404 page not found\n");
  // Without the token, or with another, nothing of the blob.
  testutil::Reply bare = client.Fetch(feed.url);
  EXPECT_EQ(bare.status, 407);
  EXPECT_EQ(bare.Header("Proxy-Authenticate"), "Basic realm=\"feed\"");
  EXPECT_EQ(bare.body.find("0,1,2"), std::string::npos);
  EXPECT_EQ(client.Fetch(feed.url + "/" + feed.token).status, 407) << "the token counts only as the credential";
  // The right user name with a wrong or empty token gets 404, while missing credentials or another
  // user name get 407.
  for (const std::string& wrong : {feed.token + "x", std::string("")}) {
    EXPECT_EQ(client.Fetch(feed.url, {.headers = FeedCall{feed.url, wrong}.With()}).status, 404) << wrong;
  }
  EXPECT_EQ(client.Fetch(feed.url, {.headers = {"Proxy-Authorization: Basic " + EncodeBase64("other:" + feed.token)}})
                .status,
            407);

  input.release();
  EXPECT_EQ(client.Fetch(feed.url, {.headers = feed.With()}).status, 404);
  input.release();  // twice is harmless

  // This registration is not released, so only the step of the clock can end it.
  Input later = service->FfInput(access).value();
  now += 31min;
  EXPECT_EQ(client.Fetch(CallOf(later.environment[0]).url, {.headers = CallOf(later.environment[0]).With()}).status,
            404);
}

TEST_F(FeedTest, TheToolsReadThroughTheFeedWithTheTokenOutOfTheirCommandLine) {
  Encrypt();
  Shell(testing::kMp4);
  files::Node node = Put("clip.mp4", Made("clip.mp4"));
  // The real ffprobe behind a script that notes what it was started with.
  const auto script = work_.path() / "ffprobe";
  // The quoted "$@" keeps each argument whole, one to a line in argv. The exec then puts ffprobe
  // in the shell's place, so its output and exit status reach the service unchanged.
  testutil::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (work_.path() / "argv").string() +
                                  "'\nenv > '" + (work_.path() / "env").string() + "'\nexec " +
                                  testutil::FindProgram("ffprobe") + " \"$@\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  Tools tools = RealTools();
  tools.FFprobe = script.string();
  auto service = NewService(tools);

  Metadata meta = service->Probe({}, node).value();
  EXPECT_EQ(meta.probed_with, "ffprobe") << "the tool read the decrypted bytes";
  EXPECT_EQ(meta.video_codec, "h264");
  const std::string env = Made("env");
  const size_t line = env.find("http_proxy=");
  // This has to stop the test, because substr throws when it is given npos as its start.
  ASSERT_NE(line, std::string::npos) << env;
  const FeedCall feed = CallOf(env.substr(line, env.find('\n', line) - line));
  ASSERT_EQ(feed.token.size(), 32u);
  // Other local users can usually read a process's arguments but not its environment, which is why
  // the token may appear only in the latter.
  EXPECT_EQ(Made("argv").find(feed.token), std::string::npos) << Made("argv");
  EXPECT_NE(Made("argv").find("http://blob.invalid/blob"), std::string::npos) << Made("argv");
}

TEST(BlobServer, FailingOpenerAnswers503AndExpiredTokensAreSweptOnRegistration) {
  auto now = std::chrono::system_clock::now();
  BlobServer server([&now] { return now; });
  // Registering succeeds although the opener can only fail: the error first shows when a request
  // arrives.
  auto failing = server.Register([]() -> Result<blobs::Opened> { return Fail(blobs::ErrBlobMissing); }, 10, 30min);
  ASSERT_TRUE(failing);
  testutil::Client client;
  const FeedCall feed = CallOf(failing->environment);
  testutil::Reply reply = client.Fetch(feed.url, {.headers = feed.With()});
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "unavailable\n");
  // One minute past the 30 minutes given above. The first token was not released, so a count of 1
  // after the next Register shows that registering removed it.
  now += 31min;
  auto fresh = server.Register([]() -> Result<blobs::Opened> { return Fail(blobs::ErrBlobMissing); }, 10, 30min);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(server.TokenCount(), 1u);
}

TEST(BlobServer, ConcurrentStartsListenOnce) {
  BlobServer server([] { return std::chrono::system_clock::now(); });
  std::vector<std::string> addresses(8);
  {
    // The threads join when this vector goes out of scope, so the addresses are complete before
    // they are compared. Each thread writes its own string, which needs no lock.
    std::vector<std::jthread> threads;
    for (std::string& address : addresses) {
      threads.emplace_back([&server, &address] {
        auto r = server.Register([]() -> Result<blobs::Opened> { return Fail(blobs::ErrBlobMissing); }, 1, 1min);
        if (r) address = CallOf(r->environment).url;
      });
    }
  }
  for (const std::string& address : addresses) EXPECT_EQ(address, addresses[0]);
  // Eight failed registrations would leave eight equal empty strings, which the loop above would
  // accept.
  EXPECT_FALSE(addresses[0].empty());
}

}  // namespace
}  // namespace tallowmere::media
