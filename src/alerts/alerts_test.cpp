/*
 * Runs the alert service against a migrated database, real health checks and a test SMTP server,
 * and judges it by the mails that arrive and the settings rows left behind. The fixture starts
 * with a missing master key, which gives a failure the tests can switch off by generating the key.
 * Time moves only through the fixture's clock, so the 24 hour rule is tested to the second. Mail
 * is unconfigured until a test calls mail_.Set, and Subjects reports each mail once, so the order
 * of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <regex>

#include "alerts/alerts.h"
#include "db/test_fixture.h"
#include "keys/keys.h"
#include "mail/smtp_server_fixture.h"
#include "settings/settings.h"
#include "testutil/testutil.h"

namespace tallowmere::alerts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Walks both lists in alertable and samples ids outside them. "tls" and "memory" appear on both
// sides: mailed when they fail, silent when they warn.
TEST(Alertable, FailuresBarTheAccountChecksAndOnlySomeWarnings) {
  for (std::string id : {"platform", "memory", "database", "master_key", "storage", "tls", "backup", "data_dir"}) {
    EXPECT_TRUE(alertable({.id = id, .status = "fail"})) << id;
  }
  for (std::string id : {"owner", "recovery_kit", "owner_mfa", "updates"}) {
    EXPECT_FALSE(alertable({.id = id, .status = "fail"})) << id;
  }
  for (std::string id : {"backup", "storage", "temperature", "data_dir"}) {
    EXPECT_TRUE(alertable({.id = id, .status = "warn"})) << id;
  }
  for (std::string id : {"memory", "clock", "platform", "tls", "mail", "media_tools"}) {
    EXPECT_FALSE(alertable({.id = id, .status = "warn"})) << id;
  }
  EXPECT_FALSE(alertable({.id = "database", .status = "ok"}));
  EXPECT_FALSE(alertable({.id = "database", .status = "skip"}));
}

// A real data folder without a key file, so that the master key check
// fails until one is written, and the mail tests' SMTP server.
class AlertsTest : public mail::SmtpServerTest {
 protected:
  // The mail service's key ring goes into "ring" and the checked data folder is "data", so mail
  // works while the master key check still finds no key.
  AlertsTest()
      : pool_(db::testing::OpenMigrated(dir_.path() / "metadata.db")),
        ring_(keys::Generate(dir_.path() / "ring").value()),
        mail_(*pool_, &ring_, OptionsFor(StartTlsPort())) {
    checker_.cfg.data_dir = (dir_.path() / "data").string();
    checker_.cfg.listen = "127.0.0.1:8080";
    checker_.db = pool_.get();
    // EXPECT, since the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(pool_->Exec(
        "INSERT INTO users (id, username, display_name, email, password_hash, is_owner, password_changed_at, "
        "created_at, updated_at) VALUES ('u1', 'owner', 'Owner', 'owner@example.org', 'x', 1, ?, ?, ?)",
        db::Now(), db::Now(), db::Now()));
  }

  Service Make(mail::Service* mail) {
    // The lambda reads clock_ at each call, so advancing the clock affects a service already made.
    // It holds the fixture's pointer, so the service must not outlive the test.
    return Service(*pool_, mail, checker_, "Fernholt", [this] { return clock_.Now(); });
  }

  // Subject lines of the mails received since the last call.
  std::vector<std::string> Subjects() {
    std::vector<std::string> subjects;
    std::vector<std::string> received = Received();
    // The capture stops at the carriage return, which leaves the bare subject without its line
    // ending.
    static const std::regex subject("\r\nSubject: ([^\r]*)\r\n");
    for (size_t i = seen_; i < received.size(); ++i) {
      std::smatch m;
      if (std::regex_search(received[i], m, subject)) subjects.push_back(m[1].str());
    }
    // Mails without a matching subject count as seen too. A call made only to look at one subject
    // therefore uses up the others as well.
    seen_ = received.size();
    return subjects;
  }

  static bool Has(const std::vector<std::string>& subjects, const std::string& subject) {
    return std::ranges::find(subjects, subject) != subjects.end();
  }

  std::string Marker(std::string_view id) {
    return settings::GetOr(*pool_, std::string(kSentPrefix) + std::string(id), "<none>");
  }

  // Members are built in this order: the pool and the ring need the folder, and the mail service
  // needs both of them. Moving one breaks the constructor.
  testutil::TempDir dir_;
  std::unique_ptr<db::Pool> pool_;
  keys::Ring ring_;
  mail::Service mail_;
  health::Checker checker_;
  // A whole second, so a marker, which holds no fraction, equals the clock exactly.
  db::testing::Clock clock_{db::ParseTime("2026-06-01T10:00:30Z")};
  size_t seen_ = 0;
};

TEST_F(AlertsTest, AFailingCheckIsMailedOnceADayAndItsRecoveryOnce) {
  Service alerts = Make(&mail_);
  // No mail account is set yet, so the run only reports; that is no error, and no marker is
  // written that would silence the first real run.
  jobs::Outcome idle = alerts.Run({});
  EXPECT_FALSE(idle.err);
  EXPECT_TRUE(idle.summary.ends_with("; alerts not configured (no mail server or recipient)")) << idle.summary;
  EXPECT_TRUE(Subjects().empty());

  ASSERT_TRUE(mail_.Set(AccountSettings()));
  ASSERT_TRUE(alerts.Enabled());
  jobs::Outcome first = alerts.Run({});
  ASSERT_FALSE(first.err) << first.err->Message();
  EXPECT_TRUE(first.summary.starts_with("health fail; ")) << first.summary;
  std::vector<std::string> mailed = Subjects();
  EXPECT_TRUE(Has(mailed, "[Fernholt] FAIL: Encryption master key")) << testing::PrintToString(mailed);
  EXPECT_TRUE(Has(mailed, "[Fernholt] WARN: Backup")) << "a missing destination is worth a mail";
  EXPECT_FALSE(Has(mailed, "[Fernholt] FAIL: Owner Recovery Kit")) << "account checks are never mailed";
  EXPECT_FALSE(Has(mailed, "[Fernholt] WARN: Owner second factor"));
  EXPECT_FALSE(Has(mailed, "[Fernholt] WARN: Encryption in transit (HTTPS)"));
  // The marker is the service's clock, not the system time.
  EXPECT_EQ(Marker("master_key"), "2026-06-01T10:00:30Z");
  // Run names no actor, and the audit log stores the empty text as NULL.
  auto audit = pool_->QueryRow(
      "SELECT actor_user_id IS NULL, object_type, result, details FROM audit_events WHERE action = 'alert.sent' AND "
      "object_id = 'master_key'");
  ASSERT_TRUE(audit) << audit.error().Message();
  EXPECT_TRUE(audit->Bool(0));
  EXPECT_EQ(audit->Text(1), "health_check");
  EXPECT_EQ(audit->Text(2), "success");
  // The keys come from a std::map, so "status" stands before "to" and the text can be compared
  // whole.
  EXPECT_EQ(audit->Text(3), R"({"status":"fail","to":"owner@example.org"})");

  // 10:00:29 on the next day is 86399 seconds after the marker, one short of the limit.
  clock_.Advance(24h - 1s);
  alerts.Run({});
  EXPECT_FALSE(Has(Subjects(), "[Fernholt] FAIL: Encryption master key")) << "not again within a day";
  // Now exactly 24 hours have passed, which is enough. The marker moves to the new time and the
  // next day counts from there.
  clock_.Advance(1s);
  alerts.Run({});
  EXPECT_TRUE(Has(Subjects(), "[Fernholt] FAIL: Encryption master key")) << "again once a day has passed";
  EXPECT_EQ(Marker("master_key"), "2026-06-02T10:00:30Z");

  // A marker that is no time counts as none.
  ASSERT_TRUE(settings::Set(*pool_, "alerts.sent.master_key", "yesterday"));
  // The clock has not moved since the last mail, so a readable marker would have kept this run
  // silent.
  alerts.Run({});
  EXPECT_TRUE(Has(Subjects(), "[Fernholt] FAIL: Encryption master key"));
  EXPECT_EQ(Marker("master_key"), "2026-06-02T10:00:30Z");

  // A marked check that now warns without being worth a mail keeps its marker.
  ASSERT_TRUE(settings::Set(*pool_, "alerts.sent.owner_mfa", "2026-06-01T10:00:30Z"));
  // Writing the key file turns the failing check to ok, which makes its marker a reason for a
  // recovery notice.
  ASSERT_TRUE(keys::Generate(checker_.cfg.data_dir));
  jobs::Outcome recovered = alerts.Run({});
  mailed = Subjects();
  // The marker has the same time as this run, which shows that a recovery does not wait for the 24
  // hours.
  EXPECT_TRUE(Has(mailed, "[Fernholt] Resolved: Encryption master key")) << testing::PrintToString(mailed);
  EXPECT_FALSE(Has(mailed, "[Fernholt] Resolved: Owner second factor"));
  EXPECT_EQ(Marker("master_key"), "<none>");
  EXPECT_EQ(Marker("owner_mfa"), "2026-06-01T10:00:30Z");
  // Exactly one notice: the marked owner_mfa check adds none, as it is not ok.
  EXPECT_NE(recovered.summary.find(", 1 recovery notice(s)"), std::string::npos) << recovered.summary;
  // The marker is gone, so an ok check is now like one that never failed.
  alerts.Run({});
  EXPECT_FALSE(Has(Subjects(), "[Fernholt] Resolved: Encryption master key")) << "one notice only";
}

TEST_F(AlertsTest, TheAlertBodySaysWhatToDo) {
  ASSERT_TRUE(mail_.Set(AccountSettings()));
  Service alerts = Make(&mail_);
  alerts.Run({});
  // The order of the mails is left open: the loop looks for the one about the master key and
  // returns after checking it. Reaching the end means that it never came.
  for (const std::string& received : Received()) {
    if (received.find("Subject: [Fernholt] FAIL: Encryption master key") == std::string::npos) continue;
    // The body is built with bare line feeds and arrives with CRLF, hence the line ends here. The
    // detail is compared only up to the colon, as the rest is left open.
    EXPECT_NE(received.find("\r\n\r\nYour Fernholt server reports a problem.\r\n\r\nCheck: Encryption master key\r\n"
                            "Status: FAIL\r\nDetail: No master key file: "),
              std::string::npos)
        << received;
    EXPECT_NE(received.find("\r\nWhat to do: The server creates it at first start."), std::string::npos) << received;
    EXPECT_TRUE(received.ends_with("\r\n\r\nThis message repeats once a day while the problem lasts. Open "
                                   "Administration → Health for the full picture.\r\n"))
        << received;
    return;
  }
  ADD_FAILURE() << "no alert for the master key";
}

TEST_F(AlertsTest, AFailedMailFailsTheRunAndIsTriedAgain) {
  ASSERT_TRUE(mail_.Set(AccountSettings()));
  // With no stored recipient and no owner address, Recipient gives "" and alerts count as off.
  ASSERT_TRUE(pool_->Exec("UPDATE users SET email = NULL"));
  Service alerts = Make(&mail_);
  EXPECT_FALSE(alerts.Enabled()) << "no recipient";
  // SetRecipient looks only for control characters, so this text is stored and the mail service
  // refuses it later.
  ASSERT_TRUE(alerts.SetRecipient("not an address"));
  jobs::Outcome failed = alerts.Run({});
  ASSERT_TRUE(failed.err);
  // The leading "alerts: " is added by Run; the rest is the mail service's own error.
  EXPECT_EQ(failed.err->Message(), R"(alerts: mail: recipient "not an address" is not a valid address)");
  EXPECT_EQ(Marker("master_key"), "<none>");
  EXPECT_TRUE(Subjects().empty());

  ASSERT_TRUE(alerts.SetRecipient("  admin@example.org \n"));
  EXPECT_EQ(alerts.Recipient(), "admin@example.org");
  // The clock stands still, so this mail goes out only because the failed one left no marker.
  jobs::Outcome sent = alerts.Run({});
  EXPECT_FALSE(sent.err);
  EXPECT_TRUE(Has(Subjects(), "[Fernholt] FAIL: Encryption master key"));
  // A line break, a tab and a delete character. The first two stand inside the text and the last
  // is not white space, so trimming removes none of them.
  for (const char* broken : {"a@example.org\r\nBcc: b@example.org", "a@exam\tple.org", "a@example.org\x7f"}) {
    Status refused = alerts.SetRecipient(broken);
    ASSERT_FALSE(refused) << broken;
    EXPECT_TRUE(refused.error().Is(ErrBadRecipient));
  }
  EXPECT_EQ(alerts.Recipient(), "admin@example.org") << "a refused recipient changes nothing";
  // Blank text deletes the setting instead of storing it, so the owner's NULL address shows
  // through as "".
  ASSERT_TRUE(alerts.SetRecipient(" "));
  EXPECT_EQ(alerts.Recipient(), "") << "back to the owner, who has no address";
}

TEST_F(AlertsTest, TestMailAndNotifyGoToTheRecipientOnlyWhenConfigured) {
  Service without_mail = Make(nullptr);
  EXPECT_FALSE(without_mail.Enabled());
  Status test = without_mail.SendTest({});
  ASSERT_FALSE(test);
  EXPECT_EQ(test.error().Message(), "alerts: configure a mail server and a recipient first");
  Status notify = without_mail.Notify({}, "s", "b");
  ASSERT_FALSE(notify);
  EXPECT_EQ(notify.error().Message(), "alerts: not configured");

  ASSERT_TRUE(mail_.Set(AccountSettings()));
  Service alerts = Make(&mail_);
  ASSERT_TRUE(alerts.SendTest({}));
  // Called through the base class, as a notifier's user would, to cover the override.
  guard::Notifier& guard_side = alerts;
  ASSERT_TRUE(guard_side.Notify({}, "[Fernholt] Session suspended", "A session deleted 500 files.\n"));
  // The whole list is compared, so an extra mail would fail the test. Notify passes the subject on
  // as given, and the product name is the caller's to add.
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"[Fernholt] Test alert", "[Fernholt] Session suspended"}));
  const std::vector<std::string> received = Received();
  EXPECT_NE(received[0].find("X-Test-Rcpt-To: owner@example.org\r\n"), std::string::npos) << received[0];
  EXPECT_NE(received[0].find("This is a test alert from your Fernholt server. Real alerts look like this and arrive "
                             "at most once a day per problem.\r\n"),
            std::string::npos);
  EXPECT_TRUE(received[1].ends_with("\r\n\r\nA session deleted 500 files.\r\n")) << received[1];
}

}  // namespace
}  // namespace tallowmere::alerts
