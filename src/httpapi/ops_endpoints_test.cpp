/*
 * Drives the operations endpoints through a whole server, from route and sign-in to the database
 * rows left behind. Three fixtures build that server anew with the services under test: a job
 * runner with four small jobs, an update service reading a signed release folder, and an alert
 * service that mails to a local SMTP server. Tests send a call as an administrator, compare
 * status, code and body, then often look at the tables or settings behind the answer. Calls inside
 * an Expected table run in order while the table is being built; ExpectAnswers merely compares
 * what came back.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "alerts/alerts.h"
#include "backup/backup.h"
#include "health/health.h"
#include "httpapi/files_fixture.h"
#include "jobs/jobs.h"
#include "mail/smtp_server_fixture.h"
#include "settings/settings.h"
#include "update/test_fixture.h"

namespace tallowmere::httpapi {
namespace {

using testing::Call;
using testing::Expected;
using testing::Member;
using testing::Received;

namespace json = boost::json;

// A job that runs until the test lets it finish.
class Gate {
 public:
  // Reports its arrival before it waits, so a test can tell that the job is really inside. The
  // wait releases the mutex, which lets AwaitEntered and Open in.
  jobs::Outcome Pass() {
    std::unique_lock lock(mu_);
    entered_ = true;
    changed_.notify_all();
    // The predicate covers spurious wake-ups and an Open that came first: then the wait returns at
    // once.
    changed_.wait(lock, [&] { return open_; });
    return {"let through", std::nullopt};
  }
  void AwaitEntered() {
    std::unique_lock lock(mu_);
    // Also returns at once if the job entered before this call, since the flag stays set after the
    // notification is gone.
    changed_.wait(lock, [&] { return entered_; });
  }
  // Opens for good: nothing resets the flag, so later passes go straight through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // Both are guarded by mu_.
  bool entered_ = false, open_ = false;
};

// The jobs cover the outcomes the endpoint must tell apart: success, failure, a run still going
// on, and real work that can be cancelled.
class JobsEndpointsTest : public testing::FilesApiTest {
 protected:
  // An hour's initial delay keeps the schedule out of the way, so the rows the tests count come
  // from their own calls to Run.
  JobsEndpointsTest() : admin_(SignedIn("adam", {"admin"})), user_(SignedIn("ursula")) {
    runner_.Add({.name = "tidy", .interval = std::chrono::hours(1), .initial_delay = std::chrono::hours(1),
                 .run = [](std::stop_token) -> jobs::Outcome { return {"3 removed", std::nullopt}; }});
    // A failure whose text happens to read like the runner's own refusal.
    runner_.Add({.name = "relay", .interval = std::chrono::hours(1), .initial_delay = std::chrono::hours(1),
                 .run = [](std::stop_token) -> jobs::Outcome {
                   // Quotes a refusal that names no job of this runner, so an endpoint that judged
                   // by text would wrongly answer 404.
                   return {"0 sent", Error::Msg("relay: peer says no job named \"sync\"")};
                 }});
    runner_.Add({.name = "gate", .interval = std::chrono::hours(1), .initial_delay = std::chrono::hours(1),
                 .run = [this](std::stop_token) { return gate_.Pass(); }});
    // A real backup of the fixture's database and store into a temporary directory. The request's
    // stop token is passed on, and the backup's error becomes the job's error, which is what turns
    // a cancelled backup into a 500.
    runner_.Add({.name = "backup", .interval = std::chrono::hours(1), .initial_delay = std::chrono::hours(1),
                 .run = [this](std::stop_token stop) -> jobs::Outcome {
                   backup::RunOutcome run = backup::Run(stop, *db_.pool, store_, backup_dir_.path());
                   return {"backup", run.err};
                 }});
    // The file tree is needed for the backup tests, which create files to copy.
    server_ = MakeServer([this](Deps& deps) {
      deps.files = &tree_;
      deps.jobs = &runner_;
    });
  }

  // The default token has no stop source and so never asks the job to stop. The name goes into the
  // path as it stands, which lets a test pass encoded or extra slashes.
  Received Run(const std::string& name, std::stop_token stop = {}) {
    return As(admin_, Call("POST", "/api/v1/admin/jobs/" + name + "/run").StoppedBy(std::move(stop)));
  }

  // The pool belongs to the base class and thus exists before this member is built.
  jobs::Runner runner_{*db_.pool, log::Discard()};
  Gate gate_;
  testutil::TempDir backup_dir_;
  Member admin_;
  Member user_;
};

// One success and one failure, seen first in the answer and then in the history.
TEST_F(JobsEndpointsTest, AJobRunIsAnsweredAndListedNewestFirst) {
  Received empty = As(admin_, Call("GET", "/api/v1/admin/jobs"));
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Comparing the serialised text also fixes the order of the members, and the jobs appear in the
  // order they were added.
  EXPECT_EQ(json::serialize(Json(empty)), R"({"runs":[],"jobs":["tidy","relay","gate","backup"]})");

  Received ran = Run("tidy");
  ASSERT_EQ(ran.status, 200) << ran.body;
  json::object answer = Json(ran);
  EXPECT_EQ(answer["job"], "tidy");
  EXPECT_EQ(answer["summary"], "3 removed");
  // Whole seconds and a closing Z; a fraction would fail the match.
  EXPECT_TRUE(std::regex_match(Text(answer["ran_at"]), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << answer["ran_at"];

  Received failed = Run("relay");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(CodeOf(failed), "job_failed");
  // Summary and error message joined by a colon, as the handler puts them together.
  EXPECT_EQ(DetailOf(failed), R"(0 sent: relay: peer says no job named "sync")")
      << "a job's own failure is not an unknown job, whatever its text";

  json::array runs = Json(As(admin_, Call("GET", "/api/v1/admin/jobs")))["runs"].as_array();
  // Relay ran last and so comes first.
  ASSERT_EQ(runs.size(), 2u);
  json::object newest = runs[0].as_object();
  EXPECT_EQ(newest["job"], "relay");
  EXPECT_EQ(newest["result"], "failure");
  EXPECT_EQ(newest["detail"], R"(0 sent: relay: peer says no job named "sync")");
  EXPECT_FALSE(Text(newest["finished_at"]).empty());
  json::object oldest = runs[1].as_object();
  EXPECT_EQ(oldest["job"], "tidy");
  EXPECT_EQ(oldest["result"], "success");
  // For a success the detail is the summary alone; for the failure above it also holds the error.
  EXPECT_EQ(oldest["detail"], "3 removed");
}

// The encoded slash stays within one path segment, so the route matches and the runner refuses the
// name "tidy/x". A plain slash makes another segment, matches no route and gets the other 404
// text.
TEST_F(JobsEndpointsTest, UnknownJobsAndStrangersAreRefused) {
  const std::string long_name(10 * 1024, 'j');
  const Expected table[] = {
      {"unknown", Run("nightly"), 404, "not_found", "No such job."},
      {"encoded slash", Run("tidy%2Fx"), 404, "not_found", "No such job."},
      {"10 KB name", Run(long_name), 404, "not_found", "No such job."},
      {"a slash leaves the route", Run("tidy/x"), 404, "not_found", "No such endpoint."},
      {"no session", Serve(Call("POST", "/api/v1/admin/jobs/tidy/run")), 401, "unauthenticated"},
      {"not an administrator", As(user_, Call("POST", "/api/v1/admin/jobs/tidy/run")), 403, "forbidden"},
      {"list, not an administrator", As(user_, Call("GET", "/api/v1/admin/jobs")), 403, "forbidden"},
      {"history, not an administrator", As(user_, Call("GET", "/api/v1/admin/backups")), 403, "forbidden"},
  };
  ExpectAnswers(table);
  // A refused call must not leave a run behind, neither for an unknown name nor for a caller
  // without rights.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_runs"), 0);
}

TEST_F(JobsEndpointsTest, ARunWhileTheJobRunsIsSkipped) {
  // Needs its own thread, because the call doesn't return until the gate opens.
  std::future<Received> first = std::async(std::launch::async, [&] { return Run("gate"); });
  // Without this wait the second call could reach the gate first and block there, with nobody left
  // to open it.
  gate_.AwaitEntered();
  // Made while the gate is shut: were it not skipped, it would wait in Pass and the test would
  // hang here.
  Received second = Run("gate");
  // Has to come before first.get(), which waits for the blocked run.
  gate_.Open();
  Received done = first.get();
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Json(done)["summary"], "let through");
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(Text(Json(second)["summary"]), jobs::kSkippedBusy);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_runs WHERE job = 'gate'"), 1) << "a skipped run is not recorded";
}

TEST_F(JobsEndpointsTest, BackupHistoryListsRunsAndTheConfiguredDestination) {
  Received empty = As(admin_, Call("GET", "/api/v1/admin/backups"));
  ASSERT_EQ(empty.status, 200) << empty.body;
  // The defaults: no destination and a run every 24 hours.
  EXPECT_EQ(json::serialize(Json(empty)), R"({"runs":[],"target":"","interval_hours":24})");

  // Two files with different contents, so that two blobs have to be copied.
  MustFile(admin_, Root(admin_).id, "a.txt", "first");
  MustFile(admin_, Root(admin_).id, "b.txt", "second");
  ASSERT_EQ(Run("backup").status, 200);
  json::array runs = Json(As(admin_, Call("GET", "/api/v1/admin/backups")))["runs"].as_array();
  ASSERT_EQ(runs.size(), 1u);
  json::object run = runs[0].as_object();
  // The run names the directory the job was given, although the configured target is still empty.
  EXPECT_EQ(Text(run["target"]), backup_dir_.path().string());
  EXPECT_EQ(run["result"], "success");
  EXPECT_EQ(run["blobs_copied"], 2);
  EXPECT_EQ(run["blobs_total"], 2);
  // "first" has 5 bytes and "second" 6, which makes 11.
  EXPECT_EQ(run["bytes_copied"], 11);
  EXPECT_FALSE(Text(run["finished_at"]).empty());
  EXPECT_EQ(run["detail"], "2 of 2 blobs copied, 11 bytes");

  // A new server over the same database: only the configuration changes, and the answer must
  // follow it.
  server_ = MakeServer([this](Deps& deps) {
    deps.jobs = &runner_;
    deps.config.storage.backup_target = "/srv/backup";
    deps.config.storage.backup_interval_hours = 6;
  });
  json::object fixed = Json(As(admin_, Call("GET", "/api/v1/admin/backups")));
  EXPECT_EQ(fixed["target"], "/srv/backup");
  EXPECT_EQ(fixed["interval_hours"], 6);
}

// The job runs within the request: a client that leaves stops it, and the
// run's row is closed as a failure rather than left running.
TEST_F(JobsEndpointsTest, ABackupWhoseClientLeftClosesItsRowAsAFailure) {
  MustFile(admin_, Root(admin_).id, "a.txt", "first");
  std::stop_source client;
  // Stopped before the call is made, so the job starts with a cancelled token and the outcome
  // doesn't depend on timing.
  client.request_stop();
  Received r = Run("backup", client.get_token());
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(CodeOf(r), "job_failed");
  // Selects without a condition, as this test makes a single backup run.
  db::Row row = db_.pool->QueryRow("SELECT COALESCE(result,''), COALESCE(finished_at,''), detail FROM backup_runs")
                    .value();
  EXPECT_EQ(row.Text(0), "failure");
  EXPECT_FALSE(row.Text(1).empty());
  EXPECT_NE(row.Text(2).find("cancelled"), std::string::npos) << row.Text(2);
  // The failure has to be closed in both tables: backup_runs, written for the backup, and
  // job_runs, written for the job around it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_runs WHERE job = 'backup' AND result = 'failure'"), 1);
}

// Updates against a signed release folder on loopback.
class UpdateEndpointsTest : public testing::AccountsApiTestOn<update::testing::ReleaseTest> {
 protected:
  // Replaces the server the base made with one that knows the update service.
  void SetUp() override {
    ReleaseTest::SetUp();
    // A skip or fatal failure in the base's SetUp returns from that function alone; without this
    // line the set-up would go on with half-built members.
    if (IsSkipped() || HasFatalFailure()) return;
    AddUser({.username = "adam", .roles = {"admin"}});
    token_ = SignIn("adam");
    // The running version. Releases are measured against it: 0.14.0 is eligible, 0.13.1 is already
    // up to date.
    updates_ = NewService("0.13.1");
    server_ = MakeServer([this](Deps& deps) {
      // The server gets a bare pointer; the fixture keeps the service alive.
      deps.updates = updates_.get();
      deps.config.data_dir = data_.path().string();
    });
  }

  void PublishRelease(const std::string& version) {
    // The asset is passed twice: once for the manifest that describes it and once as the file to
    // be served.
    Publish(update::testing::ManifestFor(version, AssetURL(), kAsset), kAsset);
  }
  // The path is what follows /updates, so an empty one asks for the view.
  Received Admin(const std::string& method, const std::string& path) {
    return Serve(WithBearer(Call(method, "/api/v1/admin/updates" + path), token_));
  }
  // Counts server-wide entries only, the object type the update handlers audit with.
  int64_t Audits(std::string_view action) {
    return db_.pool->QueryRow("SELECT COUNT(*) FROM audit_events WHERE action = ? AND object_type = 'server'", action)
        ->Int(0);
  }

  static constexpr char kAsset[] = "the new executable";
  std::string token_;
  std::unique_ptr<update::Service> updates_;
};

// Follows one release through its life: published, checked, staged, discarded. The view is read
// after each step to see what was kept.
TEST_F(UpdateEndpointsTest, CheckDownloadAndDiscardAStagedRelease) {
  PublishRelease("0.14.0");
  Received before = Admin("GET", "");
  ASSERT_EQ(before.status, 200) << before.body;
  // Neither last_check nor pending is there yet, since absent values are left out.
  EXPECT_EQ(json::serialize(Json(before)), R"({"enabled":true,"current":"0.13.1","platform":"linux/amd64"})");

  Received checked = Admin("POST", "/check");
  ASSERT_EQ(checked.status, 200) << checked.body;
  json::object status = Json(checked);
  EXPECT_EQ(status["available"], "0.14.0");
  EXPECT_EQ(status["eligible"], true);
  EXPECT_EQ(Json(Admin("GET", ""))["last_check"], status) << "the check is kept for the page";

  Received downloaded = Admin("POST", "/download");
  ASSERT_EQ(downloaded.status, 200) << downloaded.body;
  json::object answer = Json(downloaded);
  EXPECT_EQ(answer["next"],
            "The update is verified and staged. Run `tallowmere update apply` as an administrator, then restart the "
            "service.")
      << "nothing in the server applies it by itself";
  json::object pending = answer["pending"].as_object();
  EXPECT_EQ(pending["version"], "0.14.0");
  EXPECT_EQ(pending["platform"], "linux/amd64");
  // The staged file is read back from disk to show that the path in the answer holds the published
  // bytes.
  EXPECT_EQ(testutil::ReadFile(Text(pending["path"])), kAsset);
  EXPECT_EQ(Json(Admin("GET", ""))["pending"], pending);
  EXPECT_EQ(Audits("update.staged"), 1);

  EXPECT_EQ(Admin("DELETE", "/pending").status, 204);
  EXPECT_FALSE(Json(Admin("GET", "")).contains("pending"));
  EXPECT_EQ(Admin("DELETE", "/pending").status, 204) << "nothing staged";
  // Two entries for two calls, though the second found nothing to discard.
  EXPECT_EQ(Audits("update.discarded"), 2);

  // Written to the directory the server has as its data_dir, which is where the view looks for it.
  ASSERT_TRUE(update::RequestRollback(data_.path(), "database check failed"));
  EXPECT_EQ(Json(Admin("GET", ""))["rollback_requested"], "database check failed");
}

// Breaks one stage after another: nothing newer, a signature that fails, an asset that is gone.
// The error code tells which stage stopped the download.
TEST_F(UpdateEndpointsTest, RefusalsAndFailuresOfTheReleaseServer) {
  PublishRelease("0.13.1");
  const Expected up_to_date[] = {
      {"download when up to date", Admin("POST", "/download"), 409, "update_not_eligible",
       "No update is available: already up to date"},
  };
  ExpectAnswers(up_to_date);
  // Being up to date is a normal answer to a check, with a reason, but a 409 to a download.
  EXPECT_EQ(Json(Admin("POST", "/check"))["reason"], "already up to date");

  // The last argument replaces the signature while manifest and asset stay well formed, so the
  // signature is all that can fail.
  Publish(update::testing::ManifestFor("0.14.0", AssetURL(), kAsset), kAsset, "bm90IGEgc2lnbmF0dXJl\n");
  Received check = Admin("POST", "/check");
  EXPECT_EQ(check.status, 502) << check.body;
  EXPECT_EQ(CodeOf(check), "update_check_failed");
  EXPECT_NE(DetailOf(check).find("signature"), std::string::npos) << DetailOf(check);
  // The download makes its own check first and therefore stops with the check's code.
  EXPECT_EQ(CodeOf(Admin("POST", "/download")), "update_check_failed");

  PublishRelease("0.14.0");
  // Manifest and signature stay in place: the check passes and the failure falls to the download
  // itself.
  std::filesystem::remove(ReleaseTest::site_ / "asset.bin");
  Received download = Admin("POST", "/download");
  EXPECT_EQ(download.status, 502) << download.body;
  EXPECT_EQ(CodeOf(download), "update_download_failed");
  EXPECT_TRUE(StagedFiles().empty()) << "no part file stays";
  // Covers all three failed downloads above.
  EXPECT_EQ(Audits("update.staged"), 0);
}

TEST_F(UpdateEndpointsTest, WithoutAnUpdateServiceOnlyTheViewAndDiscardAnswer) {
  // Built without a callback, so the server has no update service, although the fixture still
  // holds one.
  server_ = MakeServer();
  const Expected table[] = {
      {"check", Admin("POST", "/check"), 503, "unavailable", "Updates are not configured for this build."},
      {"download", Admin("POST", "/download"), 503, "unavailable", "Updates are not configured for this build."},
      {"discard", Admin("DELETE", "/pending"), 204},
      {"no session", Serve(Call("GET", "/api/v1/admin/updates")), 401, "unauthenticated"},
  };
  ExpectAnswers(table);
  EXPECT_EQ(json::serialize(Json(Admin("GET", ""))),
            R"({"enabled":false,"current":"0.13.1","platform":"linux/amd64",)"
            R"("reason":"No update public key is configured for this build; updates are installed by hand."})");
  // The discard answered 204 but changed nothing, so it isn't audited.
  EXPECT_EQ(Audits("update.discarded"), 0);
}

// Alerts with a real SMTP server behind the mail service.
class AlertEndpointsTest : public testing::AccountsApiTestOn<mail::SmtpServerTest> {
 protected:
  // The mail service starts without settings. Tests that want mail to go out have to call
  // mail_->Set first.
  void SetUp() override {
    SmtpServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The owner's address is the recipient as long as none has been set.
    AddUser({.username = "olga", .roles = {"admin"}, .is_owner = true, .email = "olga@example.org"});
    AddUser({.username = "ursula"});
    token_ = SignIn("olga");
    user_token_ = SignIn("ursula");
    mail_ = std::make_unique<mail::Service>(*db_.pool, &ring_, OptionsFor(StartTlsPort()));
    Rebuild(mail_.get());
  }

  // The alert service has to be made first, because the callback hands its pointer to the new
  // server.
  void Rebuild(mail::Service* mail) {
    alerts_ = std::make_unique<alerts::Service>(*db_.pool, mail, checker_, "Fernholt");
    server_ = MakeServer([&](Deps& deps) {
      deps.mail = mail;
      deps.alerts = alerts_.get();
    });
  }
  // The return type is qualified because the SMTP fixture has a member function named Received
  // that hides the type.
  testing::Received Admin(const std::string& method, const std::string& path, const std::string& body = "") {
    return Serve(WithBearer(Call(method, "/api/v1/admin/alerts" + path).Body(body), token_));
  }
  // Reads the setting past the endpoint. The fallback tells a missing setting from an empty one.
  std::string Stored() { return settings::GetOr(*db_.pool, alerts::kRecipientKey, "<none>"); }

  health::Checker checker_{};
  // Declared before alerts_, which holds a pointer to it, so it is destroyed after it.
  std::unique_ptr<mail::Service> mail_;
  std::unique_ptr<alerts::Service> alerts_;
  std::string token_, user_token_;
};

TEST_F(AlertEndpointsTest, TheRecipientIsSetAndATestAlertArrives) {
  // There is a recipient, but without a mail server alerts are not enabled.
  EXPECT_EQ(json::serialize(Json(Admin("GET", ""))),
            R"({"recipient":"olga@example.org","enabled":false,"mail_configured":false})");
  testing::Received unsent = Admin("POST", "/test");
  EXPECT_EQ(unsent.status, 502) << unsent.body;
  EXPECT_EQ(CodeOf(unsent), "alert_failed");
  EXPECT_EQ(DetailOf(unsent), "configure a mail server and a recipient first");

  // Takes effect at once; neither the alert service nor the server is rebuilt.
  ASSERT_TRUE(mail_->Set(AccountSettings()));
  testing::Received set = Admin("PUT", "", R"({"recipient":"  alerts@example.org "})");
  ASSERT_EQ(set.status, 200) << set.body;
  // The spaces around the address are gone in the answer, while the audit entry below keeps them
  // as sent.
  EXPECT_EQ(json::serialize(Json(set)),
            R"({"recipient":"alerts@example.org","enabled":true,"mail_configured":true})");
  EXPECT_EQ(db_.pool->QueryRow("SELECT details FROM audit_events WHERE action = 'alerts.recipient_set'")->Text(0),
            R"({"recipient":"  alerts@example.org "})");

  testing::Received sent = Admin("POST", "/test");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(json::serialize(Json(sent)), R"({"status":"sent","to":"alerts@example.org"})");
  std::vector<std::string> received = Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0].find("X-Test-Rcpt-To: alerts@example.org\r\n"), std::string::npos) << received[0];
  // The name in brackets is the one Rebuild gave the alert service.
  EXPECT_NE(received[0].find("Subject: [Fernholt] Test alert\r\n"), std::string::npos) << received[0];

  ASSERT_EQ(Admin("PUT", "", R"({"recipient":""})").status, 200);
  // The setting is removed, not stored as empty text.
  EXPECT_EQ(Stored(), "<none>") << "blank goes back to the owner's address";
  EXPECT_EQ(Json(Admin("GET", ""))["recipient"], "olga@example.org");
}

TEST_F(AlertEndpointsTest, BadBodiesChangeNothing) {
  // A known value to start from, so that any change by the bad bodies would show.
  ASSERT_EQ(Admin("PUT", "", R"({"recipient":"alerts@example.org"})").status, 200);
  // 65 * 1024 is 66560 letters before the domain; the body is refused in decoding, before the
  // recipient is judged.
  const std::string huge = R"({"recipient":")" + std::string(65 * 1024, 'a') + R"(@example.org"})";
  // Two stages refuse here. Malformed bodies stop in DecodeJSON with bad_request. The line break
  // is valid JSON, written as escapes, and becomes a real one only after decoding, so the alert
  // service refuses it with invalid_alerts; PUT keeps the "alerts: " prefix that the test mail's
  // answer drops.
  const Expected table[] = {
      {"unknown member", Admin("PUT", "", R"({"recipient":"a@example.org","cc":"b@example.org"})"), 400,
       "bad_request"},
      {"wrong type", Admin("PUT", "", R"({"recipient":7})"), 400, "bad_request"},
      {"not an object", Admin("PUT", "", R"(["a@example.org"])"), 400, "bad_request"},
      {"65 KiB", Admin("PUT", "", huge), 400, "bad_request"},
      {"line break", Admin("PUT", "", R"({"recipient":"a@example.org\r\nBcc: eve@example.org"})"), 400,
       "invalid_alerts", "alerts: the recipient must be one line without control characters"},
      {"not an administrator",
       Serve(WithBearer(Call("PUT", "/api/v1/admin/alerts").Body(R"({"recipient":"e@example.org"})"), user_token_)),
       403, "forbidden"},
      {"test, not an administrator", Serve(WithBearer(Call("POST", "/api/v1/admin/alerts/test"), user_token_)), 403,
       "forbidden"},
  };
  ExpectAnswers(table);
  EXPECT_EQ(Stored(), "alerts@example.org");
  // The one entry is from the valid PUT at the start.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'alerts.recipient_set'"), 1);
}

TEST_F(AlertEndpointsTest, WithoutTheAlertServiceTheRoutesAreAbsent) {
  server_ = MakeServer();
  testing::Received r = Admin("GET", "");
  EXPECT_EQ(r.status, 404) << r.body;
  // The text of an unmatched route, which shows that the handler wasn't reached.
  EXPECT_EQ(DetailOf(r), "No such endpoint.");
}

}  // namespace
}  // namespace tallowmere::httpapi
