#include "media/blob_server.h"

#include <gtest/gtest.h>

#include "media/test_fixture.h"
#include "testutil/http_client.h"

namespace tallowmere::media {
namespace {

using namespace std::chrono_literals;

class FeedTest : public testing::MediaTest {};

std::string Plain() {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += std::to_string(i) + ",";
  return text;
}

TEST_F(FeedTest, EncryptedBlobIsServedDecryptedWithRangesUntilReleasedOrExpired) {
  Encrypt();
  const std::string plain = Plain();
  files::Node node = Put("numbers.txt", plain);
  auto service = NewService({});
  auto now = std::chrono::system_clock::now();
  service->SetClock([&now] { return now; });
  blobs::Access access = tree_.BlobAccess(node.id).value();
  ASSERT_TRUE(access.encrypted);
  Input input = service->FfInput(access).value();
  ASSERT_TRUE(input.text.starts_with("http://127.0.0.1:")) << input.text;
  // 24 random bytes as base64url.
  EXPECT_EQ(input.text.substr(input.text.rfind('/') + 1).size(), 32u);

  testutil::Client client;
  testutil::Reply head = client.Fetch(input.text, {.method = "HEAD"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(plain.size()));
  EXPECT_EQ(head.Header("Cache-Control"), "no-store");
  EXPECT_EQ(head.body, "");
  testutil::Reply first = client.Fetch(input.text, {.headers = {"Range: bytes=0-99"}});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, plain.substr(0, 100));
  EXPECT_EQ(first.Header("Content-Type"), "application/octet-stream");
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
  };
  for (const Case& c : {Case{"beyond the end", {"Range: bytes=99999999-"}, 416},
                        Case{"absurd", {"Range: bytes=-99999999999999999999999"}, 416},
                        Case{"garbage", {"Range: pages=1-2"}, 416}}) {
    EXPECT_EQ(client.Fetch(input.text, {.headers = c.headers}).status, c.status) << c.name;
  }
  EXPECT_EQ(client.Fetch(input.text, {.method = "POST", .body = "x"}).body, "404 page not found\n");
  EXPECT_EQ(client.Fetch(input.text + "x").status, 404);

  input.release();
  EXPECT_EQ(client.Fetch(input.text).status, 404);
  input.release();  // twice is harmless

  Input later = service->FfInput(access).value();
  now += 31min;
  EXPECT_EQ(client.Fetch(later.text).status, 404);
}

TEST(BlobServer, FailingOpenerAnswers503AndExpiredTokensAreSweptOnRegistration) {
  auto now = std::chrono::system_clock::now();
  BlobServer server([&now] { return now; });
  auto failing = server.Register([]() -> Result<blobs::Opened> { return Fail(blobs::ErrBlobMissing); }, 10, 30min);
  ASSERT_TRUE(failing);
  testutil::Client client;
  testutil::Reply reply = client.Fetch(failing->address);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "unavailable\n");
  now += 31min;
  auto fresh = server.Register([]() -> Result<blobs::Opened> { return Fail(blobs::ErrBlobMissing); }, 10, 30min);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(server.TokenCount(), 1u);
}

TEST(BlobServer, ConcurrentStartsListenOnce) {
  BlobServer server([] { return std::chrono::system_clock::now(); });
  std::vector<std::string> addresses(8);
  {
    std::vector<std::jthread> threads;
    for (std::string& address : addresses) {
      threads.emplace_back([&server, &address] {
        auto r = server.Register([]() -> Result<blobs::Opened> { return Fail(blobs::ErrBlobMissing); }, 1, 1min);
        if (r) address = r->address.substr(0, r->address.rfind('/'));
      });
    }
  }
  for (const std::string& address : addresses) EXPECT_EQ(address, addresses[0]);
  EXPECT_FALSE(addresses[0].empty());
}

}  // namespace
}  // namespace tallowmere::media
