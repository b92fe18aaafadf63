// The operations pages' routes through the real server: jobs run now, the
// backup history, and an update checked, staged and discarded from a signed
// release folder on loopback.
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>

#include "server_process.h"
#include "testutil/loopback_server.h"
#include "testutil/testutil.h"
#include "update/test_fixture.h"

namespace tallowmere::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

// The manifest is built from this same constant that is written to asset.bin, so it describes the
// bytes the server downloads; the staged file is compared with it again later.
constexpr char kAsset[] = "the next release's executable";

// Each test gets its own folders, release server, signing key and server process, so no staged
// update, job run or mail setting carries over from one test to the next.
class OpsApi : public ::testing::Test {
 protected:
  // The order matters: the release server must be serving before its URL can go into the manifest
  // and the configuration, and the data folder must be prepared before the server starts. A failed
  // assertion here ends SetUp early and the test body is not run.
  void SetUp() override {
    ASSERT_FALSE(testutil::ServerBinary().empty()) << "TALLOWMERE_BINARY is not set";
    SKIP_WITHOUT("python3");
    ASSERT_TRUE(releases_.ServeFolder(site_.path())) << releases_.Log();
    // The private half signs the manifest and the public half goes into the configuration, which
    // is what ties the server to this release folder.
    const update::KeyPair key = update::Keygen().value();
    const std::string manifest = update::testing::ManifestFor("99.0.0", releases_.URL() + "/asset.bin", kAsset);
    testutil::WriteFile(site_ / "manifest.json", manifest);
    // Signed over the very string written to manifest.json; a single byte of difference between
    // the two would break the signature.
    testutil::WriteFile(site_ / "manifest.json.sig", update::Sign(key.private_key, manifest).value());
    testutil::WriteFile(site_ / "asset.bin", kAsset);

    const std::string config = (dir_.path() / "config.toml").string();
    // The sign-in budget of 1000 a minute keeps the rate limit out of these tests. A memory_kib of
    // 32768 means 32 MiB for a password hash.
    testutil::WriteFile(config, fmt::format("data_dir = \"{}\"\n[security]\nlogin_rate_per_minute = 1000\n"
                                            "[security.argon2]\nmemory_kib = 32768\ntime = 2\nthreads = 1\n"
                                            "[updates]\nmanifest_url = \"{}/manifest.json\"\npublic_key = \"{}\"\n",
                                            data_.string(), releases_.URL(), key.public_key));
    // Must come before Start: the argument list given to the server below replaces the default
    // "-migrate", so the schema has to be there already.
    ASSERT_EQ(PrepareOwnedData(data_, config, "margit", kOwnerPassword, dir_.path() / "volume"), "");
    server_ = std::make_unique<ServerProcess>(data_, std::vector<std::string>{"-config", config});
    ASSERT_TRUE(server_->Start()) << server_->Log();
    Response signed_in = server_->Fetch(
        "/api/v1/auth/login",
        {.method = "POST",
         .body = json::serialize(json::object{
             {"login", "margit"}, {"password", kOwnerPassword}, {"client_profile", "phone"}})});
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    // TextOf gives "" when the reply has no token, so the requests made with this header would
    // then be unauthenticated rather than stop here.
    owner_ = "Authorization: Bearer " + TextOf(JsonOf(signed_in), "token");
  }
  // Runs even when SetUp ended early, hence the null check. Stop returns an empty optional on a
  // timeout, which is not equal to 0, so a hung shutdown fails as well as a bad exit status.
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Stop(SIGTERM, 20s), 0) << server_->Log();
    }
  }

  // Sends the owner's token and no body; requests that need a body call Fetch themselves with the
  // same header.
  Response Owner(const std::string& path, const std::string& method = "GET") {
    return server_->Fetch(path, {.method = method, .headers = {owner_}});
  }

  // The order of the fields counts: data_ is computed from dir_, and destruction runs backwards,
  // so the server process is gone before the release server and both folders are.
  testutil::TempDir dir_, site_;
  fs::path data_ = dir_.path() / "data";
  testutil::LoopbackServer releases_;
  std::unique_ptr<ServerProcess> server_;
  std::string owner_;
};

// The steps build on one another in a single data folder: the discard at the end of the update
// part needs the download staged before it.
TEST_F(OpsApi, UpdatesAreStagedAndJobsRunNow) {
  // Not const, because the subscript operator of a JSON object inserts null for an absent key; a
  // missing field then fails the comparison instead of throwing.
  json::object view = JsonOf(Owner("/api/v1/admin/updates"));
  EXPECT_EQ(view["enabled"], true) << view;
  EXPECT_EQ(view["platform"], "linux/amd64");

  Response checked = Owner("/api/v1/admin/updates/check", "POST");
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(TextOf(JsonOf(checked), "available"), "99.0.0");
  EXPECT_EQ(JsonOf(checked)["eligible"], true);

  Response downloaded = Owner("/api/v1/admin/updates/download", "POST");
  ASSERT_EQ(downloaded.status, 200) << downloaded.body << server_->Log();
  EXPECT_EQ(TextOf(JsonOf(downloaded), "next"),
            "The update is verified and staged. Run `tallowmere update apply` as an administrator, then restart the "
            "service.");
  // Kept in a variable because the path is needed once more after the discard, to see that the
  // file itself is gone and not just its record.
  const std::string staged = TextOf(JsonOf(downloaded)["pending"].as_object(), "path");
  EXPECT_EQ(testutil::ReadFile(staged), kAsset);
  EXPECT_TRUE(fs::exists(data_ / "updates" / "pending.json"));
  EXPECT_EQ(TextOf(JsonOf(Owner("/api/v1/admin/updates"))["pending"].as_object(), "version"), "99.0.0");

  EXPECT_EQ(Owner("/api/v1/admin/updates/pending", "DELETE").status, 204);
  EXPECT_FALSE(fs::exists(data_ / "updates" / "pending.json"));
  EXPECT_FALSE(fs::exists(staged));

  // One server start serves both pages: it costs seconds.
  json::object jobs = JsonOf(Owner("/api/v1/admin/jobs"));
  // A reference into `jobs`, which therefore has to stay alive and unchanged while the names are
  // searched.
  const json::array& names = jobs["jobs"].as_array();
  EXPECT_NE(std::ranges::find(names, json::value("backup")), names.end()) << jobs;
  EXPECT_NE(std::ranges::find(names, json::value("update-check")), names.end()) << jobs;

  // The one volume counted is the one PrepareOwnedData added; running the job by hand answers with
  // its summary in the same reply.
  Response ran = Owner("/api/v1/admin/jobs/volume-health/run", "POST");
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(TextOf(JsonOf(ran), "summary"), "1 volume(s), 0 need attention");
  // Copied out, since the object it belongs to is a temporary that ends with this statement. The
  // run just made is expected at the front.
  json::array runs = JsonOf(Owner("/api/v1/admin/jobs"))["runs"].as_array();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(TextOf(runs[0].as_object(), "job"), "volume-health");

  Response unknown = Owner("/api/v1/admin/jobs/nightly/run", "POST");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(TextOf(JsonOf(unknown), "detail"), "No such job.");

  // No backup was run in this data folder. The list must still be present: an absent key would
  // serialize as "null", not "[]".
  Response backups = Owner("/api/v1/admin/backups");
  ASSERT_EQ(backups.status, 200) << backups.body;
  EXPECT_EQ(json::serialize(JsonOf(backups)["runs"]), "[]");
}

// The mail server down: the health report says so, with when and why,
// rather than only that one is configured.
TEST_F(OpsApi, AFailedMailDeliveryShowsInTheHealthReport) {
  // FreePort names a port with no mail server behind it, so the delivery fails on this machine
  // without reaching any outside host.
  const std::string settings = json::serialize(json::object{{"host", "127.0.0.1"},
                                                            {"port", testutil::FreePort()},
                                                            {"from", "fernholt@example.org"},
                                                            {"allow_insecure", true}});
  // Saving succeeds although nothing answers at that address; the failure shows up first when a
  // message is sent.
  ASSERT_EQ(server_->Fetch("/api/v1/admin/mail", {.method = "PUT", .headers = {owner_}, .body = settings}).status, 200);
  Response test = server_->Fetch("/api/v1/admin/mail/test",
                                 {.method = "POST", .headers = {owner_}, .body = R"({"to":"margit@example.org"})"});
  ASSERT_EQ(test.status, 502) << test.body;
  // The reason given to the caller is kept to compare with the health report, which must end with
  // the same words.
  const std::string reason = TextOf(JsonOf(test), "detail");
  json::object report = JsonOf(Owner("/api/v1/admin/health?fast=1"));
  for (const json::value& check : report["checks"].as_array()) {
    if (TextOf(check.as_object(), "id") != "mail") continue;
    EXPECT_EQ(TextOf(check.as_object(), "status"), "warn");
    const std::string detail = TextOf(check.as_object(), "detail");
    // The start and the end are compared separately because the time of the failure stands between
    // them and differs on each run.
    EXPECT_TRUE(detail.starts_with("A mail server is configured, but the last delivery failed at ")) << detail;
    EXPECT_TRUE(detail.ends_with(": mail: " + reason)) << detail;
  }
}

}  // namespace
}  // namespace tallowmere::testing
