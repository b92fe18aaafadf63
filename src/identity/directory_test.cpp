/*
 * Runs Publisher against a Python directory on the loopback interface, with a migrated database
 * and an identity from a known key ring. What the directory received is read back from a file in
 * inbox_, and a file named "refuse" put there makes it answer 403. The clock is now_, which moves
 * when a test changes it, so the refresh can be tested without waiting.
 */
#include "identity/directory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "db/test_fixture.h"
#include "keys/test_fixture.h"
#include "settings/settings.h"
#include "testutil/http_client.h"
#include "testutil/loopback_server.h"

namespace tallowmere::identity {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::string Script() { return std::string(std::getenv("TALLOWMERE_SOURCE_DIR")) + "/src/identity/testdata/directory.py"; }

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT("python3");
    ASSERT_TRUE(directory_.Start({"python3", Script(), inbox_.path().string()})) << directory_.Log();
    // The added slash exercises its removal in Send, which the path check in the first test
    // confirms. The lambda reads now_ on each call, so a later change of now_ takes effect at
    // once.
    publisher_ = {.id = &id_, .db = &pool_, .base_url = directory_.URL() + "/", .now = [this] { return now_; }};
  }

  // What the directory received, oldest first.
  std::vector<json::object> Received() const {
    // Before the first arrival the file may not exist; getline then fails at once and the list
    // stays empty.
    std::vector<json::object> out;
    std::ifstream in(inbox_ / "received.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).as_object());
    return out;
  }
  // The body is kept as a string inside the arrival's JSON, hence the second parse.
  static json::object Body(const json::object& arrival) { return json::parse(arrival.at("body").as_string()).as_object(); }

  // The order of these members matters: id_ is built from keys_dir_, pool_ refers into db_, and
  // publisher_ points to both id_ and pool_.
  testutil::TempDir keys_dir_, inbox_;
  Identity id_ = *Identity::New(keys::testing::KnownRing(keys_dir_));
  db::testing::MigratedDb db_;
  db::Pool& pool_ = *db_.pool;
  // This is 09:00:00.5 in UTC, so the expected status covers both the zone and the dropped
  // fraction.
  db::Instant now_ = db::ParseTime("2026-12-01T10:00:00.5+01:00");
  testutil::LoopbackServer directory_;
  Publisher publisher_;
  const std::vector<std::string> addrs_ = {"http://192.168.1.20", "http://nas.local"};
};

TEST_F(DirectoryTest, PublicationIsSignedSortedAndRefreshedOnlyWhenDue) {
  // Even a forced run sends nothing while publication is off.
  EXPECT_EQ(*publisher_.Sync({}, addrs_, true), "directory off");
  EXPECT_TRUE(Received().empty());

  ASSERT_TRUE(publisher_.SetEnabled({}, true, addrs_));
  ASSERT_EQ(Received().size(), 1u);
  json::object arrival = Received()[0];
  EXPECT_EQ(arrival["verified"], true);
  EXPECT_EQ(arrival["path"].as_string(), "/api/directory/" + id_.CloudID());
  EXPECT_EQ(arrival["content_type"], "application/json");
  // Compares the text itself, not parsed JSON, since key order and spacing are part of what is
  // signed.
  EXPECT_EQ(arrival["body"].as_string(),
            fmt::format(R"({{"addrs":["http://192.168.1.20","http://nas.local"],"id":"{}","pub":"{}","ts":{},"v":1}})",
                        id_.CloudID(), id_.PublicKeyB64(), now_.UnixSeconds()));
  DirectoryStatus status = publisher_.CurrentStatus();
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.last_published, "2026-12-01T09:00:00Z");
  EXPECT_EQ(status.published, addrs_);

  // Five days, one short of the refresh.
  now_ = now_ + 120h;
  EXPECT_EQ(*publisher_.Sync({}, addrs_, false), "unchanged");
  EXPECT_EQ(*publisher_.Sync({}, {"http://10.0.0.9"}, false), "published 1 address(es)");
  // Seven days after the last publication, so the same address goes out again.
  now_ = now_ + 168h;
  EXPECT_EQ(*publisher_.Sync({}, {"http://10.0.0.9"}, false), "published 1 address(es)");
  // Switching on, the changed address and the refresh; the "unchanged" run left no arrival.
  EXPECT_EQ(Received().size(), 3u);
}

TEST_F(DirectoryTest, AFailureIsRecordedAndRetriedAtTheNextRun) {
  ASSERT_TRUE(publisher_.SetEnabled({}, true, addrs_));
  // The newline and two spaces use up three of the 300 bytes that are read, which leaves 297
  // letters after trimming.
  testutil::WriteFile(inbox_ / "refuse", "\n  " + std::string(400, 'n') + "\n");
  Result<std::string> refused = publisher_.Sync({}, addrs_, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "directory answered 403: " + std::string(297, 'n'));
  DirectoryStatus status = publisher_.CurrentStatus();
  EXPECT_EQ(status.last_error, refused.error().Message());
  EXPECT_EQ(status.published, addrs_);
  EXPECT_EQ(status.last_published, "2026-12-01T09:00:00Z");

  std::filesystem::remove(inbox_ / "refuse");
  // Neither the clock nor the addresses have changed, so it is the recorded error that makes this
  // unforced run send.
  EXPECT_EQ(*publisher_.Sync({}, addrs_, false), "published 2 address(es)");
  EXPECT_EQ(publisher_.CurrentStatus().last_error, "");

  // The copy shares the database, so publication is on for it too and the call gets as far as
  // Send.
  Publisher unconfigured = publisher_;
  unconfigured.base_url = "";
  EXPECT_EQ(unconfigured.Sync({}, addrs_, true).error().Message(), "directory address not configured");
}

TEST_F(DirectoryTest, AWithdrawalThatFailsIsRetriedUntilItArrives) {
  ASSERT_TRUE(publisher_.SetEnabled({}, true, addrs_));
  directory_.Stop();
  Status off = publisher_.SetEnabled({}, false, addrs_);
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().Message().starts_with("directory unreachable: ")) << off.error().Message();
  EXPECT_FALSE(publisher_.Enabled());
  EXPECT_FALSE(settings::Get(pool_, "directory.last"));
  EXPECT_FALSE(publisher_.Sync({}, addrs_, false)) << "the withdrawal is still owed";

  ASSERT_TRUE(directory_.Start({"python3", Script(), inbox_.path().string()})) << directory_.Log();
  // The restarted server may listen on another port, so its URL is read again.
  publisher_.base_url = directory_.URL();
  EXPECT_EQ(*publisher_.Sync({}, addrs_, false), "withdrawn");
  json::object last = Received().back();
  EXPECT_EQ(last["verified"], true);
  EXPECT_EQ(Body(last)["delete"], true);
  EXPECT_FALSE(Body(last).contains("addrs"));
  // The marker is gone after the confirmed withdrawal, so nothing more is sent.
  EXPECT_EQ(*publisher_.Sync({}, addrs_, false), "directory off");
}

}  // namespace
}  // namespace tallowmere::identity
