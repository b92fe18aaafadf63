/*
 * Tests Service in three layers: storing settings, refusing to send before any connection is made,
 * and sending through the fixture's SMTP server. Each test builds its own Store, a real database
 * with a real key ring, so records pass through the same encoding and sealing as in use. Where no
 * connection may happen, a counting dialer stands in for the network, and the tests often look at
 * the raw stored row as well as at what Service reports.
 */
#include "mail/mail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "db/db.h"
#include "db/migrations.h"
#include "mail/record.h"
#include "mail/smtp_server_fixture.h"
#include "testutil/testutil.h"

namespace tallowmere::mail {
namespace {

using ::testing::HasSubstr;

// A migrated database and a key ring in a fresh folder.
struct Store {
  Store() : pool(db::Open(dir / "metadata.db").value()), ring(keys::Generate(dir / "data").value()) {
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(db::MigrateUp(*pool));
  }
  std::string StoredRow() { return settings::GetOr(*pool, kSettingsKey, "<none>"); }

  // Must stay the first member: the database and the key ring are created inside this folder, and
  // members are built in order of declaration. They are also destroyed in reverse, so the folder
  // outlives the open pool.
  testutil::TempDir dir;
  std::unique_ptr<db::Pool> pool;
  keys::Ring ring;
};

// Passes every check in Set as it stands. It has no user name, so no password is needed, and its
// host is not loopback, which is what makes allow_insecure alone a fault.
Settings Valid() {
  Settings settings;
  settings.host = "smtp.example.org";
  settings.port = 587;
  settings.from = "Fernholt <noreply@example.org>";
  return settings;
}

// Counts connection attempts and refuses them all.
ClientOptions NoNetwork(int& dials) {
  ClientOptions options;
  options.dial = [&dials](const std::string&, uint16_t, std::chrono::milliseconds, std::stop_token) -> Result<Connection> {
    ++dials;
    return Fail(Error::Msg("no network in this test"));
  };
  return options;
}

TEST(MailSettingsTest, StartsUnconfiguredOnPort587) {
  Store store;
  Service mail(*store.pool, &store.ring);
  auto settings = mail.Get();
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_EQ(settings->port, 587);
  EXPECT_EQ(settings->host, "");
  EXPECT_EQ(settings->from, "");
  EXPECT_FALSE(settings->has_password);
  EXPECT_FALSE(mail.Configured());
}

// Each case spoils one field of valid settings, so the expected message belongs to that field's
// check and not to an earlier one.
TEST(MailSettingsTest, RefusesBadSettingsAndStoresNothing) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since none of the lambdas captures anything.
    void (*change)(Settings&);
    std::string error;
  } cases[] = {
      {"no host", [](Settings& s) { s.host = "  "; }, "mail: server host is required"},
      {"host with a space", [](Settings& s) { s.host = "smtp example.org"; }, "mail: server host looks wrong"},
      {"host with a slash", [](Settings& s) { s.host = "smtp.example.org/x"; }, "mail: server host looks wrong"},
      {"host with a backslash", [](Settings& s) { s.host = "smtp\\x"; }, "mail: server host looks wrong"},
      {"host with an @", [](Settings& s) { s.host = "me@smtp.example.org"; }, "mail: server host looks wrong"},
      {"host with a line break", [](Settings& s) { s.host = "smtp\nexample.org"; }, "mail: server host looks wrong"},
      {"port 0", [](Settings& s) { s.port = 0; }, "mail: port must be between 1 and 65535"},
      {"port 65536", [](Settings& s) { s.port = 65536; }, "mail: port must be between 1 and 65535"},
      {"no sender", [](Settings& s) { s.from = ""; }, "mail: the sender address is not a valid e-mail address"},
      {"two senders", [](Settings& s) { s.from = "a@example.org, b@example.org"; },
       "mail: the sender address is not a valid e-mail address"},
      {"sender with a header", [](Settings& s) { s.from = "a@example.org\r\nBcc: b@example.org"; },
       "mail: the sender address is not a valid e-mail address"},
      {"plaintext to another machine",
       [](Settings& s) { s.allow_insecure = true; },
       "mail: a plaintext connection is only allowed to a server on this machine"},
      {"user without a password", [](Settings& s) { s.username = "me"; },
       "mail: a password is required when a username is set"},
  };
  Store store;
  Service mail(*store.pool, &store.ring);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings = Valid();
    c.change(settings);
    auto set = mail.Set(settings);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Message(), c.error);
  }
  // The cases share one store, so a single check at the end shows that none of them wrote a row.
  EXPECT_EQ(store.StoredRow(), "<none>");
}

TEST(MailSettingsTest, AllowsPlaintextOnlyToThisMachine) {
  Store store;
  Service mail(*store.pool, &store.ring);
  for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
    Settings settings = Valid();
    settings.host = host;
    settings.allow_insecure = true;
    // The three hosts are stored one over the other; each Set replaces the whole record.
    EXPECT_TRUE(mail.Set(settings)) << host;
    EXPECT_TRUE(mail.Get()->allow_insecure);
  }
}

TEST(MailSettingsTest, StoresTrimmedValuesAndTheSealedPasswordOnly) {
  Store store;
  Service mail(*store.pool, &store.ring);
  Settings settings;
  // The text fields carry stray blanks on purpose, and so does the password: the fields are
  // expected trimmed, the password untouched.
  settings.host = " smtp.example.org\t";
  settings.port = 465;
  settings.username = " me ";
  settings.from = " Fernholt <noreply@example.org> ";
  settings.password = " secret pass ";
  ASSERT_TRUE(mail.Set(settings));

  std::string row = store.StoredRow();
  // Pins the stored form itself, names and order of the fields included, and not only what
  // DecodeRecord makes of it.
  EXPECT_THAT(row, ::testing::StartsWith(R"({"host":"smtp.example.org","port":465,"username":"me",)"
                                         R"("from":"Fernholt <noreply@example.org>","password_enc":")"));
  EXPECT_THAT(row, ::testing::Not(HasSubstr("secret")));
  auto sealed = DecodeRecord(row).value().password_enc;
  // The blanks around the password survive, since they may be part of it.
  EXPECT_EQ(store.ring.Decrypt(keys::kPurposeMailPassword, sealed).value(), " secret pass ");

  auto got = mail.Get().value();
  EXPECT_EQ(got.host, "smtp.example.org");
  EXPECT_EQ(got.port, 465);
  EXPECT_EQ(got.username, "me");
  EXPECT_EQ(got.from, "Fernholt <noreply@example.org>");
  EXPECT_EQ(got.password, "");
  EXPECT_TRUE(got.has_password);
  EXPECT_TRUE(mail.Configured());

  // An empty password keeps the stored one; only Clear removes it.
  settings.password = "";
  settings.port = 587;
  ASSERT_TRUE(mail.Set(settings));
  // The sealed text is carried over as it was, although the port in the same record changed.
  EXPECT_EQ(DecodeRecord(store.StoredRow()).value().password_enc, sealed);
  EXPECT_TRUE(mail.Get()->has_password);

  ASSERT_TRUE(mail.Clear());
  EXPECT_EQ(store.StoredRow(), "<none>");
  // With the row gone, Get falls back to the defaults instead of failing.
  EXPECT_EQ(mail.Get()->port, 587);
  EXPECT_FALSE(mail.Configured());
  // Clearing when nothing is stored succeeds as well.
  ASSERT_TRUE(mail.Clear());
}

// The missing ring is noticed before the rule that a user name needs a password, so the message
// names the real obstacle.
TEST(MailSettingsTest, NeedsAKeyRingForAPassword) {
  Store store;
  Service mail(*store.pool, nullptr);
  Settings settings = Valid();
  settings.username = "me";
  settings.password = "secret";
  auto set = mail.Set(settings);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), "mail: no key ring to protect the password");
}

// The row exists but does not decode. That differs from having no row, so Get must return an error
// here and not the defaults for port 587.
TEST(MailSettingsTest, ReportsAStoredRecordItCannotRead) {
  Store store;
  ASSERT_TRUE(settings::Set(*store.pool, kSettingsKey, "not json"));
  Service mail(*store.pool, &store.ring);
  EXPECT_FALSE(mail.Get());
  EXPECT_FALSE(mail.Configured());
}

TEST(MailSendTest, RefusesBeforeConnecting) {
  Store store;
  int dials = 0;
  Service mail(*store.pool, &store.ring, NoNetwork(dials));
  // No settings are stored yet, and this is found out before the recipients are looked at.
  auto sent = mail.Send({"a@example.org"}, "s", "b");
  ASSERT_FALSE(sent);
  // Callers can recognise this case by its kind, without comparing text.
  EXPECT_TRUE(sent.error().Is(ErrNotConfigured));
  EXPECT_EQ(sent.error().Message(), "mail: no outgoing server configured");

  ASSERT_TRUE(mail.Set(Valid()));
  struct Case {
    std::vector<std::string> recipients;
    std::string error;
  } cases[] = {
      {{}, "mail: no recipient"},
      {{"a@example.org", "not an address", "also bad"}, R"(mail: recipient "not an address" is not a valid address)"},
      {{"a@example.org\r\nBcc: b@example.org"}, R"(mail: recipient "a@example.org\r\nBcc: b@example.org" is not a valid address)"},
  };
  // The first bad recipient is the one named: the second row has two, and only "not an address" is
  // reported. In the third row the line break would smuggle in a Bcc header if it were accepted;
  // the message shows it escaped.
  for (const auto& c : cases) {
    sent = mail.Send(c.recipients, "s", "b");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), c.error);
  }
  // Covers the unconfigured attempt and all the refused recipients: the dialer was never called.
  EXPECT_EQ(dials, 0);
}

// A record copied between two stores with different key rings cannot be unsealed. Send must stop
// there instead of trying to sign in without the right password.
TEST(MailSendTest, ReportsAPasswordSealedByAnotherKey) {
  Store store;
  Store other;
  Settings settings = Valid();
  settings.username = "me";
  settings.password = "secret";
  ASSERT_TRUE(Service(*other.pool, &other.ring).Set(settings));
  // Writes the raw row directly, because Set would seal the password with this store's own ring.
  ASSERT_TRUE(settings::Set(*store.pool, kSettingsKey, other.StoredRow()));

  int dials = 0;
  auto sent = Service(*store.pool, &store.ring, NoNetwork(dials)).Send({"a@example.org"}, "s", "b");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "mail: stored password unreadable: keys: decryption failed");
  EXPECT_EQ(dials, 0);
}

class MailServerTest : public SmtpServerTest {
 protected:
  // The test framework builds a new fixture object for each test, so every test starts with an
  // empty database and a new key ring.
  Store store;
};

TEST_F(MailServerTest, DeliversTheMessageAsWritten) {
  Service mail(*store.pool, &store.ring, OptionsFor(StartTlsPort()));
  ASSERT_TRUE(mail.Set(AccountSettings()));
  // Lines that begin with a dot are special in SMTP, where a lone dot ends the data. They must
  // arrive unchanged, with each line feed turned into CRLF.
  const std::string body = "Hello,\n.\n..\n.hidden\nBye\n";
  auto sent = mail.Send({"Bob <bob@example.org>", "carol@example.org"}, "Grüße\r\nBcc: eve@example.org", body);
  ASSERT_TRUE(sent) << sent.error().Message();

  auto received = Received();
  ASSERT_EQ(received.size(), 1u);
  // The envelope carries the bare addresses, the headers the written ones.
  std::regex expected(
      "X-Test-Mail-From: noreply@example.org\r\n"
      "X-Test-Rcpt-To: bob@example.org, carol@example.org\r\n"
      "From: Fernholt <noreply@example.org>\r\n"
      "To: Bob <bob@example.org>, carol@example.org\r\n"
      "Subject: Grüße  Bcc: eve@example.org\r\n"
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] [A-Z][a-z]{2} 2[0-9]{3} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
      "[+-][0-9]{4}\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "Hello,\r\n\\.\r\n\\.\\.\r\n\\.hidden\r\nBye\r\n");
  // The date varies, hence a pattern. regex_match has to cover the whole text, so an extra header
  // or a missing line fails the test.
  EXPECT_TRUE(std::regex_match(received[0], expected)) << received[0];
}

TEST_F(MailServerTest, ReportsARefusedPassword) {
  Service mail(*store.pool, &store.ring, OptionsFor(StartTlsPort()));
  Settings settings = AccountSettings();
  settings.password = "wrong";
  // Storing a wrong password succeeds, as Set never contacts the server; the mistake shows only
  // when Send signs in.
  ASSERT_TRUE(mail.Set(settings));
  auto sent = mail.Send({"bob@example.org"}, "s", "b");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "mail: sign-in refused: 535 5.7.8 Authentication credentials invalid");
  EXPECT_TRUE(Received().empty());

  // Remembered, with its reason, until a delivery succeeds.
  std::optional<DeliveryFailure> failed = mail.LastFailure();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, sent.error().Message());
  // The stored time has to be text that the database helpers can parse back, not merely a
  // non-empty string.
  EXPECT_FALSE(db::ParseTime(failed->at).IsZero()) << failed->at;
  // Saving corrected settings does not touch the remembered failure; the successful Send that
  // follows removes it.
  ASSERT_TRUE(mail.Set(AccountSettings()));
  ASSERT_TRUE(mail.Send({"bob@example.org"}, "s", "b"));
  EXPECT_FALSE(mail.LastFailure());
}

TEST_F(MailServerTest, SendsInTheClearToThisMachineOnlyWhenAllowed) {
  Service mail(*store.pool, &store.ring, OptionsFor(PlainPort()));
  // The first attempt goes out without the permission, to a server that offers no STARTTLS.
  ASSERT_TRUE(mail.Set(AccountSettings()));
  auto sent = mail.Send({"bob@example.org"}, "s", "b");
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().Message(), HasSubstr("refusing to send the password or mail in the clear"));

  Settings settings = AccountSettings();
  settings.allow_insecure = true;
  ASSERT_TRUE(mail.Set(settings));
  sent = mail.Send({"bob@example.org"}, "s", "b");
  EXPECT_TRUE(sent) << sent.error().Message();
  // One message from two attempts: the refused one left nothing on the server.
  EXPECT_EQ(Received().size(), 1u);
}

}  // namespace
}  // namespace tallowmere::mail
