// The frame on a real listener, driven by a real HTTP client: what only a
// transport shows (connections closed or kept, time limits, cut answers).
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "http/fixture_test.h"
#include "httpapi/json.h"
#include "httpapi/middleware.h"
#include "httpapi/server.h"
#include "httpapi/test_exchange.h"

namespace tallowmere::httpapi {
namespace {

using http::testing::Client;
using http::testing::FetchOptions;
using http::testing::Reply;
using http::testing::TestServer;
using namespace std::chrono_literals;

// An API server whose web client is `web`; it needs no database.
std::unique_ptr<Server> ServerWithWeb(http::Handler web) {
  // Everything but the web handler stays plain: default settings, a logger that drops its lines,
  // and the remaining dependencies as Deps leaves them. A failed New is recorded by EXPECT and
  // comes back as a null pointer, so callers must ASSERT before they use the server.
  Deps deps;
  deps.config = config::Default();
  deps.logger = log::Discard();
  deps.web = std::move(web);
  auto server = New(std::move(deps));
  EXPECT_TRUE(server);
  return server ? std::move(*server) : nullptr;
}

// Sends `total` bytes in chunks of `chunk`, pausing `pause` before each.
FetchOptions SlowPut(size_t total, size_t chunk, std::chrono::milliseconds pause) {
  // The counter is shared because the callback captures by value: copies of the options or of the
  // callback then go on counting one upload instead of each starting from zero.
  auto sent = std::make_shared<size_t>(0);
  FetchOptions options;
  options.method = "PUT";
  options.upload_size = static_cast<int64_t>(total);
  options.upload = [=](char* buffer, size_t room) -> size_t {
    if (*sent == total) return 0;
    std::this_thread::sleep_for(pause);
    // A chunk is also bounded by the room in the client's buffer and by what is left.
    // SlowPut(40'000, 4'000, 200ms) needs at least ten chunks and so lasts at least two seconds.
    const size_t n = std::min({chunk, room, total - *sent});
    std::fill_n(buffer, n, 'u');
    *sent += n;
    return n;
  };
  return options;
}

TEST(LiveFrame, AnOversizedJsonBodyIsRefusedAndItsConnectionClosed) {
  auto server = ServerWithWeb([](http::Request& req, http::ResponseWriter& w) {
    boost::json::value body;
    if (DecodeJSON(w, req, body)) WriteJSON(w, 200, body);
  });
  ASSERT_TRUE(server);
  TestServer listener(server->Handler());
  Client client;

  FetchOptions small;
  small.method = "POST";
  small.body = R"({"note":"fits"})";
  EXPECT_EQ(client.Fetch(listener.Url("/notes"), small).status, 200);
  EXPECT_EQ(client.Fetch(listener.Url("/notes"), small).status, 200);
  EXPECT_EQ(client.ConnectionsOpened(), 1) << "small bodies keep the connection";

  FetchOptions big = small;
  // 70,000 letters and two quotes make a valid JSON string of 70,002 bytes, so its size is the
  // reason for the refusal, not its syntax.
  big.body = "\"" + std::string(70'000, 'x') + "\"";
  Reply refused = client.Fetch(listener.Url("/notes"), big);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("urn:tallowmere:error:bad_request"), std::string::npos) << refused.body;
  EXPECT_EQ(client.Fetch(listener.Url("/notes"), small).status, 200);
  // The first connection carried both small bodies and the big one; the second was opened for the
  // small body after the refusal.
  EXPECT_EQ(client.ConnectionsOpened(), 2) << "the connection of a body past the cap is not reused";
}

TEST(LiveFrame, UploadsAreNeitherCappedNorCutByTheRequestTimeLimit) {
  http::ServerOptions options;
  // One second is half of what the slow uploads below take at the least, so the limit is sure to
  // pass while they still send.
  options.read_timeout = 1s;
  TestServer listener(MaxBytesForAPI(testing::CountBody), options);

  const std::string large(8 << 20, 'u');
  FetchOptions put;
  put.method = "PUT";
  put.body = large;
  EXPECT_EQ(http::testing::Fetch(listener.Url("/api/v1/uploads/simple"), put).body, std::to_string(large.size()));

  Reply slow = http::testing::Fetch(listener.Url("/api/v1/uploads/simple"), SlowPut(40'000, 4'000, 200ms));
  EXPECT_EQ(slow.status, 200) << "an upload that keeps making progress outlasts the whole-request limit";
  EXPECT_EQ(slow.body, "40000");

  // Body and pace equal those of the upload above; only the path differs, so the 408 shows that
  // the exemption hangs on the route.
  Reply other = http::testing::Fetch(listener.Url("/api/v1/media/x/position"), SlowPut(40'000, 4'000, 200ms));
  EXPECT_EQ(other.status, 408) << "other requests keep the whole-request limit";
}

TEST(LiveFrame, TheServerKeepsServingAfterAHandlerThrows) {
  auto server = ServerWithWeb([](http::Request& req, http::ResponseWriter& w) {
    if (req.Path() == "/boom") throw std::runtime_error("boom");
    if (req.Path() == "/half") {
      // The handler promises 1,000,000 bytes, sends 100,000 and flushes before it throws. The
      // status is out by then, and the missing bytes are how the client can notice the failure.
      w.Header().Set("Content-Length", "1000000");
      (void)w.Write(std::string(100'000, 'h'));
      (void)w.Flush();
      throw std::runtime_error("half");
    }
    (void)w.Write("fine");
  });
  ASSERT_TRUE(server);
  TestServer listener(server->Handler());

  Reply boom = http::testing::Fetch(listener.Url("/boom"));
  EXPECT_EQ(boom.status, 500);
  EXPECT_NE(boom.body.find("urn:tallowmere:error:internal_error"), std::string::npos);
  Reply half = http::testing::Fetch(listener.Url("/half"));
  EXPECT_NE(half.code, CURLE_OK) << "a begun answer is cut off, not passed off as complete";
  Reply fine = http::testing::Fetch(listener.Url("/fine"));
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.body, "fine");
}

}  // namespace
}  // namespace tallowmere::httpapi
