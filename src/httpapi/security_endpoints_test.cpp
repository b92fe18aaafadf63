/*
 * Sends requests to the security routes and checks both the answers and what they leave behind in
 * the settings, the audit rows, the store and the file tree. The fixture owns a scanner and a job
 * runner and hands the server pointers to them, so a test sets the scanner's address directly and
 * calls Rebuild to take the runner or the key ring away. Tests that need a scanning daemon start
 * one of their own and are skipped where the program is not installed.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "httpapi/files_fixture.h"
#include "jobs/jobs.h"
#include "scan/job.h"
#include "scan/scanner.h"
#include "settings/settings.h"
#include "testutil/clamd.h"

namespace tallowmere::httpapi {
namespace {

using testing::Call;
using testing::Expected;
using testing::Member;
using testing::Received;
using testutil::Clamd;

constexpr char kSecurity[] = "/api/v1/admin/security";

// The server sees scanner_ through a pointer, so a new address counts from the next request on,
// without a Rebuild.
class SecurityEndpointsTest : public testing::FilesApiTest {
 protected:
  // Members are initialized in the order of their declaration, not of this list: root_ is made
  // from user_ and must stay declared after it.
  SecurityEndpointsTest()
      : owner_(Owner()), admin_(SignedIn("adam", {"admin"})), user_(SignedIn("ursula")), root_(Root(user_)) {
    // The name is the one the scan endpoint asks the runner for; under another one the scan tests
    // would find no job.
    runner_.Add({.name = "malware-scan",
                 .interval = std::chrono::minutes(1),
                 .initial_delay = std::chrono::seconds(90),
                 .run = [this](std::stop_token stop) -> jobs::Outcome {
                   // Built anew for each run, so it takes the scanner's address as it is then and
                   // not as it was in the constructor.
                   scan::Job job{.scanner = scanner_, .files = tree_, .db = *db_.pool, .product = "Fernholt"};
                   Result<std::string> summary = job.Run(stop);
                   // The error set here is what the endpoint turns into its 502; a success carries
                   // the summary and no error.
                   if (!summary) return {"", summary.error()};
                   return {*summary, std::nullopt};
                 }});
    Rebuild();
  }

  // The server with the scanner, runner and ring as they stand, each left
  // out when told.
  void Rebuild(bool with_runner = true, bool with_ring = true) {
    // Only the server is replaced. The database, the store and the file tree belong to the
    // fixture, so settings and the encryption mode outlast a Rebuild.
    server_ = MakeServer([&](Deps& deps) {
      deps.files = &tree_;
      deps.scanner = &scanner_;
      deps.jobs = with_runner ? &runner_ : nullptr;
      deps.ring = with_ring ? &ring_ : nullptr;
    });
  }

  // Has the admin role besides the owner flag, since the encryption route checks for an
  // administrator first and for the owner after that.
  Member Owner() {
    Member owner{.user = AddUser({.username = "olga", .roles = {"admin"}, .is_owner = true})};
    owner.token = SignIn("olga");
    return owner;
  }

  // A daemon for the scanner to reach; false (the test is skipped or
  // failed) without one.
  bool StartClamd() {
    if (testutil::FindProgram("clamd").empty()) return false;
    clamd_ = Clamd::Start();
    if (!clamd_) return false;
    // A non-empty address is what makes the scanner count as configured.
    scanner_.addr = clamd_->UnixAddress();
    return true;
  }

  Received Get(const Member& m, const std::string& target) { return As(m, Call("GET", target)); }
  Received Send(const Member& m, const std::string& method, const std::string& target, const std::string& body = "") {
    return As(m, Call(method, target).Body(body));
  }
  // The rest begins with its own slash: "/7/release" gives
  // "/api/v1/admin/security/quarantine/7/release".
  static std::string Quarantine(const std::string& rest = "") {
    return std::string(kSecurity) + "/quarantine" + rest;
  }

  jobs::Runner runner_{*db_.pool, log::Discard()};
  // Starts without an address, which is the "no scanner" case of the tests.
  scan::Scanner scanner_{};
  std::unique_ptr<Clamd> clamd_;
  Member owner_;
  Member admin_;
  Member user_;
  files::Node root_;
};

// A macro and not a function, because a failed ASSERT_TRUE returns only from the function it
// stands in, and here that has to be the test itself.
#define REQUIRE_CLAMD()                                              \
  do {                                                               \
    SKIP_WITHOUT("clamd");                                           \
    ASSERT_TRUE(StartClamd()) << "clamd did not start";              \
  } while (0)

TEST_F(SecurityEndpointsTest, OnlyAdministratorsGetIn) {
  // An existing file, so that the refusals below cannot come from an unknown id.
  const std::string id = MustFile(user_, root_.id, "a.txt", "a").id;
  const std::pair<std::string, std::string> routes[] = {
      {"GET", kSecurity},
      {"PUT", std::string(kSecurity) + "/encryption"},
      {"POST", std::string(kSecurity) + "/scan/run"},
      {"GET", Quarantine()},
      {"POST", Quarantine("/" + id + "/release")},
      {"DELETE", Quarantine("/" + id)},
  };
  // Each route is called without a session and then as an ordinary user. The body is a valid one
  // for the PUT, so a refusal there is not about its form.
  for (const auto& [method, target] : routes) {
    EXPECT_EQ(Serve(Call(method, target).Body(R"({"enabled":false})")).status, 401) << method << " " << target;
    EXPECT_EQ(Send(user_, method, target, R"({"enabled":false})").status, 403) << method << " " << target;
  }
}

TEST_F(SecurityEndpointsTest, ThePageWithoutAScannerSaysSoAndCountsTheFiles) {
  MustFile(user_, root_.id, "a.txt", "a");
  const Received page = Get(admin_, kSecurity);
  ASSERT_EQ(page.status, 200) << page.body;
  const boost::json::object body = Json(page);
  // One file of one byte gives plain 1 and plain_bytes 1. Comparing the whole text also fixes the
  // order of the keys and rules out further ones.
  EXPECT_EQ(boost::json::serialize(body.at("encryption")),
            R"({"enabled":false,"encrypted":0,"encrypted_bytes":0,"plain":1,"plain_bytes":1})");
  const boost::json::object& scanning = body.at("scanning").as_object();
  EXPECT_FALSE(scanning.at("configured").as_bool());
  EXPECT_EQ(Text(scanning.at("address")), "");
  // Absent and not false: nothing was probed, so nothing is said about reachability.
  EXPECT_FALSE(scanning.contains("reachable"));
  EXPECT_FALSE(scanning.contains("version"));
  EXPECT_FALSE(scanning.contains("error"));
  EXPECT_EQ(scanning.at("files").as_object().at("unscanned").as_int64(), 1);
  EXPECT_EQ(Text(scanning.at("last_run")), "");
}

TEST_F(SecurityEndpointsTest, ThePageAsksTheDaemonForItsVersion) {
  REQUIRE_CLAMD();
  // Written directly, so that the page has a known time to show without a scan having run.
  ASSERT_TRUE(settings::Set(*db_.pool, scan::kLastRunKey, "2026-01-02T03:04:05Z"));
  const Received up = Get(admin_, kSecurity);
  ASSERT_EQ(up.status, 200) << up.body;
  const boost::json::object scanning = Json(up).at("scanning").as_object();
  EXPECT_TRUE(scanning.at("configured").as_bool());
  EXPECT_EQ(Text(scanning.at("address")), clamd_->UnixAddress());
  EXPECT_TRUE(scanning.at("reachable").as_bool());
  EXPECT_TRUE(Text(scanning.at("version")).starts_with("ClamAV ")) << up.body;
  EXPECT_FALSE(scanning.contains("error"));
  EXPECT_EQ(Text(scanning.at("last_run")), "2026-01-02T03:04:05Z");

  // Only the daemon goes away; the address stays set, so the page probes it again and reports the
  // failure within a 200.
  clamd_->Stop();
  const Received down = Get(admin_, kSecurity);
  ASSERT_EQ(down.status, 200) << down.body;
  const boost::json::object gone = Json(down).at("scanning").as_object();
  EXPECT_FALSE(gone.at("reachable").as_bool());
  EXPECT_TRUE(Text(gone.at("error")).starts_with("scan: cannot reach the scanner at " + clamd_->UnixAddress()))
      << down.body;
  EXPECT_FALSE(gone.contains("version"));
}

TEST_F(SecurityEndpointsTest, OnlyTheOwnerSwitchesEncryption) {
  const std::string target = std::string(kSecurity) + "/encryption";
  const Received on = Send(owner_, "PUT", target, R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(Json(on).at("encryption").as_object().at("enabled").as_bool());
  EXPECT_EQ(Text(Json(on).at("note")),
            "New files are encrypted from now on. Existing files are converted in the background by the "
            "encrypt-existing job; progress shows here.");
  EXPECT_TRUE(store_.Encrypting());
  EXPECT_EQ(settings::GetOr(*db_.pool, "storage.encrypt", ""), "on");
  // The handler passes an empty object id, which the row holds as NULL.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'security.encryption_changed' AND "
                  "object_type = 'server' AND object_id IS NULL AND details = '{\"enabled\":true}' AND "
                  "actor_user_id = '" + owner_.user.id + "'"),
            1);

  // The requests are sent while the array is built, all before the check below it. The first two
  // ask for "off", so a store that still encrypts shows that they were refused before any change.
  ExpectAnswers(std::array<Expected, 3>{{
      {"an administrator who is not the owner", Send(admin_, "PUT", target, R"({"enabled":false})"), 403, "forbidden",
       "Only the owner can change encryption at rest."},
      {"an unknown key", Send(owner_, "PUT", target, R"({"enabled":false,"force":true})"), 400, "bad_request"},
      {"not JSON", Send(owner_, "PUT", target, "on"), 400, "bad_request"},
  }});
  EXPECT_TRUE(store_.Encrypting());

  // The ring is gone, yet the store goes on encrypting, as it was switched on through the earlier
  // server.
  Rebuild(true, false);
  const Received refused = Send(owner_, "PUT", target, R"({"enabled":true})");
  ExpectAnswers(std::array<Expected, 1>{{{"on without a key ring", refused, 503, "unavailable", "No key ring is loaded."}}});
  EXPECT_TRUE(store_.Encrypting()) << "nothing changed";
  EXPECT_EQ(settings::GetOr(*db_.pool, "storage.encrypt", ""), "on");
  // Switching off passes the key ring check, so it succeeds on the same server that just refused
  // to switch on.
  const Received off = Send(owner_, "PUT", target, R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(store_.Encrypting());
  EXPECT_EQ(settings::GetOr(*db_.pool, "storage.encrypt", ""), "off");

  // The setting is what a restart reads: unwritten, nothing is switched.
  Rebuild();
  // One trigger for inserts and one for updates, so the write fails whichever way the setting is
  // stored. The ring is back by now; without it the request would end in 503 before reaching the
  // write.
  ASSERT_TRUE(db_.pool->Exec("CREATE TRIGGER refuse_setting BEFORE INSERT ON settings "
                             "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  ASSERT_TRUE(db_.pool->Exec("CREATE TRIGGER refuse_setting_update BEFORE UPDATE ON settings "
                             "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  // Taken before the request, because the earlier switches have left rows of their own.
  const int64_t audits = Count("SELECT COUNT(*) FROM audit_events WHERE action = 'security.encryption_changed'");
  const Received unwritten = Send(owner_, "PUT", target, R"({"enabled":true})");
  ExpectAnswers(std::array<Expected, 1>{{{"setting not written", unwritten, 500, "internal_error"}}});
  // The store was off before the request, so this shows that it was not switched ahead of the
  // failed write.
  EXPECT_FALSE(store_.Encrypting());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'security.encryption_changed'"), audits);
}

TEST_F(SecurityEndpointsTest, AScanNeedsAScannerAndTheRunner) {
  const std::string target = std::string(kSecurity) + "/scan/run";
  ExpectAnswers(std::array<Expected, 1>{{{"no scanner", Send(admin_, "POST", target), 400, "scanner_not_configured",
                                          "Configure security.clamav in the configuration file first."}}});
  // Nothing listens at this address, but it counts as configured, which takes the request past the
  // first check to the one for the runner.
  scanner_.addr = "unix:/nowhere/clamd.sock";
  Rebuild(false);
  ExpectAnswers(std::array<Expected, 1>{
      {{"no runner", Send(admin_, "POST", target), 503, "unavailable", "The job runner is not active."}}});
  Rebuild();
  MustFile(user_, root_.id, "a.txt", "a");
  const Received failed = Send(admin_, "POST", target);
  ExpectAnswers(std::array<Expected, 1>{{{"daemon unreachable", failed, 502, "scan_failed"}}});
  EXPECT_TRUE(DetailOf(failed).starts_with("scan: cannot reach the scanner at unix:/nowhere/clamd.sock")) << failed.body;
  // Marking happens before the run, so the file is left pending although the scan itself failed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE scan_status = 'pending'"), 1) << "queued for the next run";
}

// Scan now on an EICAR upload quarantines it; release makes it readable
// again, delete removes it for good.
TEST_F(SecurityEndpointsTest, ScanNowQuarantinesAndTheQuarantineIsReleasedOrDeleted) {
  REQUIRE_CLAMD();
  const Received empty = Get(admin_, Quarantine());
  ASSERT_EQ(empty.status, 200) << empty.body;
  // The exact text, so that an empty quarantine stays an empty array and not null.
  EXPECT_EQ(empty.body, "{\"items\":[]}\n");

  const files::Node released = MustFile(user_, root_.id, "invoice.com", Clamd::Eicar());
  // Other content: a quarantine belongs to the content, and one release
  // would free both.
  const files::Node deleted = MustFile(user_, root_.id, "second.com", "attached: " + Clamd::Eicar());
  MustFile(user_, root_.id, "notes.txt", "harmless");
  const Received scanned = Send(admin_, "POST", std::string(kSecurity) + "/scan/run");
  ASSERT_EQ(scanned.status, 200) << scanned.body;
  // The harmless file is queued as well: three files marked, which the summary then splits into 1
  // clean and 2 infected.
  EXPECT_EQ(Json(scanned).at("queued").as_int64(), 3);
  EXPECT_EQ(Text(Json(scanned).at("summary")), "1 clean, 2 infected (quarantined)");
  EXPECT_TRUE(tree_.OpenContent(released.id).error().Is(files::ErrQuarantined));

  const Received listed = Get(admin_, Quarantine());
  ASSERT_EQ(listed.status, 200) << listed.body;
  const boost::json::array items = Json(listed).at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  const boost::json::object& item = items[0].as_object();
  EXPECT_EQ(Text(item.at("scan_status")), "infected");
  EXPECT_EQ(Text(item.at("owner_name")), "ursula");
  EXPECT_TRUE(Text(item.at("scan_detail")).starts_with("Test.EICAR.NDB")) << listed.body;
  // The id of the stored content is kept out of the answer.
  EXPECT_FALSE(item.contains("blob_id"));

  const std::string release = Quarantine("/" + released.id + "/release");
  // Sent with a user agent of its own, which the audit row below must carry.
  const Received ok = As(admin_, Call("POST", release).With("User-Agent", "admin-browser"));
  ASSERT_EQ(ok.status, 204) << ok.body;
  auto opened = tree_.OpenContent(released.id);
  ASSERT_TRUE(opened) << opened.error().Message();
  // Release gives back the same bytes that were uploaded.
  EXPECT_EQ(ReadAll(*opened->content, 1 << 10).value_or(""), Clamd::Eicar());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'scan.released' AND actor_user_id = '" +
                  admin_.user.id + "' AND user_agent = 'admin-browser' AND object_id = '" + released.id + "'"),
            1);

  const Received gone = Send(admin_, "DELETE", Quarantine("/" + deleted.id));
  ASSERT_EQ(gone.status, 204) << gone.body;
  // The row itself is gone, so the file was not merely moved to the trash.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE id = '" + deleted.id + "'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'scan.deleted' AND object_id = '" + deleted.id +
                  "'"),
            1);

  // Both actions work only on files in quarantine. The last case tries to delete the released
  // file, which has left it.
  ExpectAnswers(std::array<Expected, 3>{{
      {"released twice", Send(admin_, "POST", release), 404, "not_found"},
      {"deleted twice", Send(admin_, "DELETE", Quarantine("/" + deleted.id)), 404, "not_found"},
      {"a file never quarantined", Send(admin_, "DELETE", Quarantine("/" + released.id)), 404, "not_found"},
  }});
  // The refused delete has not touched the released file.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE id = '" + released.id + "'"), 1);
}

}  // namespace
}  // namespace tallowmere::httpapi
