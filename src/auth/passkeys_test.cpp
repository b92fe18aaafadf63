/*
 * Drives the passkey ceremonies end to end against a real database, with a software authenticator
 * in place of a browser and device. Most tests begin a ceremony, let the authenticator answer its
 * options, perhaps with one field tampered, and finish it. They then check the returned error, the
 * audit rows and what is left in the tables, because a refusal may either commit or roll back and
 * the error alone does not show which. Time moves through the fixture's clock, which makes expiry
 * and ordering exact.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <thread>

#include "auth/test_fixture.h"
#include "testutil/authenticator.h"

namespace tallowmere::auth {
namespace {

using namespace std::chrono_literals;
using AuthTest = testing::AuthTest;
using testing::FailsWith;
using testing::kClient;
using testutil::SoftAuthenticator;
using Tamper = SoftAuthenticator::Tamper;

constexpr std::string_view kOrigin = "https://files.example.com";

// False for a successful result, so an EXPECT_TRUE on it also asserts that the call failed.
bool MessageHas(const auto& result, std::string_view text) {
  return !result && result.error().Message().find(text) != std::string::npos;
}

class PasskeysTest : public AuthTest {
 protected:
  // Uses EXPECT because the ASSERT macros return from the enclosing function and do not compile in
  // a constructor.
  PasskeysTest() {
    Status configured = accounts().ConfigurePasskeys("files.example.com", "Fernholt", {std::string(kOrigin)});
    EXPECT_TRUE(configured) << configured.error().Message();
  }

  static boost::json::object PublicKey(const PasskeyBegin& begun) {
    return begun.options.at("publicKey").as_object();
  }

  // Runs a whole registration. Begin is unwrapped with value(), so a test that expects begin to
  // fail must call it directly; only the result of finish comes back. The empty default name gives
  // "Passkey".
  Result<PasskeyInfo> Register(SoftAuthenticator& device, const users::User& user, std::string_view name = "",
                               const Tamper& tamper = {}) {
    PasskeyBegin begun = accounts().BeginPasskeyRegistration(user).value();
    return accounts().FinishPasskeyRegistration(user, begun.challenge_id, name, device.Create(PublicKey(begun), tamper),
                                                kClient);
  }

  // Runs a whole sign-in and returns the result of finish. No user is passed in: the account is
  // found through the handle in the device's answer.
  Result<IssuedSession> PasskeySignIn(SoftAuthenticator& device, const Tamper& tamper = {},
                               const std::string& profile = "web") {
    PasskeyBegin begun = accounts().BeginPasskeyLogin().value();
    return accounts().FinishPasskeyLogin(begun.challenge_id, device.Get(PublicKey(begun), tamper),
                                         Input("", "", profile));
  }

  // Reads the column directly, so tests can compare the stored text before and after a sign-in.
  // The passkey must exist.
  std::string StoredRecord(const std::string& passkey_id) {
    return pool().QueryRow("SELECT credential_json FROM webauthn_credentials WHERE id = ?", passkey_id)->Text(0);
  }

  // googletest builds a new fixture for each test, so no credential or counter carries over from
  // one test to another.
  SoftAuthenticator device_{std::string(kOrigin)};
};

TEST_F(PasskeysTest, WithoutARelyingPartyEveryCeremonyFails) {
  // A second service on which ConfigurePasskeys is never called, unlike the one the fixture sets
  // up.
  auto bare = Build(TestOptions());
  users::User alice = AddUser({.username = "alice"});
  EXPECT_FALSE(bare->PasskeysConfigured());
  EXPECT_TRUE(FailsWith(bare->BeginPasskeyRegistration(alice), ErrPasskeysNotConfigured));
  // The challenge id and the answer can be nonsense, because the missing relying party is noticed
  // before either is looked at.
  EXPECT_TRUE(FailsWith(bare->FinishPasskeyRegistration(alice, "x", "", "{}", kClient), ErrPasskeysNotConfigured));
  EXPECT_TRUE(FailsWith(bare->BeginPasskeyLogin(), ErrPasskeysNotConfigured));
  EXPECT_TRUE(FailsWith(bare->FinishPasskeyLogin("x", "{}", Input("", "")), ErrPasskeysNotConfigured));
  // The begin calls fail before StoreChallenge, so they must leave no row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM webauthn_challenges WHERE purpose <> ?", ""), 0);
}

TEST_F(PasskeysTest, AFailedConfigurationKeepsTheRelyingPartyInPlace) {
  auto empty = accounts().ConfigurePasskeys("", "Fernholt", {std::string(kOrigin)});
  EXPECT_EQ(empty.error().Message(), "auth: passkey RPID and origins are required");
  EXPECT_TRUE(MessageHas(accounts().ConfigurePasskeys("files.example.com", "Fernholt", {}), "RPID and origins"));
  // An origin with a path passes the service's own check for empty values and is refused by the
  // relying party's constructor, so the message carries both prefixes.
  auto bad = accounts().ConfigurePasskeys("files.example.com", "Fernholt", {"https://files.example.com/sub"});
  EXPECT_TRUE(MessageHas(bad, "auth: webauthn: origin \"https://files.example.com/sub\""));

  // The first relying party still answers for its origin.
  EXPECT_TRUE(accounts().PasskeysConfigured());
  users::User alice = AddUser({.username = "alice"});
  EXPECT_TRUE(Register(device_, alice));

  // A ceremony begun before a reconfiguration finishes under the new one.
  PasskeyBegin begun = accounts().BeginPasskeyLogin().value();
  ASSERT_TRUE(accounts().ConfigurePasskeys("files.example.com", "Fernholt", {"https://other.example.com"}));
  // The device still answers for its old origin, and the stored challenge is still found; the
  // refusal comes from the new relying party's list of origins.
  auto refused = accounts().FinishPasskeyLogin(begun.challenge_id, device_.Get(PublicKey(begun)), Input("", ""));
  EXPECT_TRUE(FailsWith(refused, ErrPasskeyVerify));
  EXPECT_TRUE(MessageHas(refused, "origin \"https://files.example.com\" is not allowed"));

  accounts().DisablePasskeys();
  EXPECT_FALSE(accounts().PasskeysConfigured());
  EXPECT_TRUE(FailsWith(accounts().BeginPasskeyLogin(), ErrPasskeysNotConfigured));
}

TEST_F(PasskeysTest, RegistrationStoresTheRecordAndTheListShowsIt) {
  users::User alice = AddUser({.username = "alice"});
  EXPECT_TRUE(accounts().ListPasskeys(alice.id).value().empty());

  // Three blanks are trimmed to nothing and fall back to the default name.
  auto blank = Register(device_, alice, "   ");
  ASSERT_TRUE(blank) << blank.error().Message();
  EXPECT_EQ(blank->name, "Passkey");
  // Sets the two creation times apart. With equal times the list would be ordered by id, and the
  // index checks below could not tell which passkey comes first.
  clock_.Advance(1s);
  auto long_name = Register(device_, alice, std::string(70, 'n'));
  ASSERT_TRUE(long_name) << long_name.error().Message();
  EXPECT_EQ(long_name->name, std::string(60, 'n'));

  std::vector<PasskeyInfo> listed = accounts().ListPasskeys(alice.id).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, blank->id);
  EXPECT_EQ(listed[1].id, long_name->id);
  // Compares the exact text, which pins the key order and shows that last_used_at is absent before
  // the first sign-in.
  EXPECT_EQ(boost::json::serialize(listed[0].ToJSON()),
            R"({"id":")" + blank->id + R"(","name":"Passkey","created_at":")" + db::FormatTime(blank->created_at) +
                R"(","backup_eligible":false,"backed_up":false})");

  // The handle is set once, 64 bytes, and the credential's id is unique.
  const std::string handle = pool().QueryRow("SELECT webauthn_handle FROM users WHERE id = ?", alice.id)->Bytes(0);
  EXPECT_EQ(handle.size(), 64u);
  const std::string record = StoredRecord(blank->id);
  EXPECT_TRUE(record.starts_with(R"({"id":")")) << record;
  EXPECT_NE(record.find(R"("flags":{"userPresent":true,"userVerified":true)"), std::string::npos) << record;
  EXPECT_EQ(AuditCount("passkey.register", "success"), 2);
  EXPECT_EQ(AuditDetails("passkey.register"), R"({"backup_eligible":false})");
  EXPECT_EQ(accounts().MFAStatus(alice.id)->passkey_count, 2);
}

// Four threads race to begin a first registration. Each may generate its own handle, but only one
// UPDATE finds the column empty, and all of them must return the handle that was stored.
TEST_F(PasskeysTest, ConcurrentFirstRegistrationsShareOneHandle) {
  users::User alice = AddUser({.username = "alice"});
  // Sized up front, so each thread writes its own element and the vector never reallocates under
  // them.
  std::vector<std::string> handles(4);
  std::vector<std::thread> threads;
  for (std::string& handle : handles) {
    threads.emplace_back([&] {
      auto begun = accounts().BeginPasskeyRegistration(alice);
      // A failed begin leaves its string empty. One failure shows up as a mismatch below, and the
      // final check catches the case where all four failed.
      if (begun) handle = std::string(PublicKey(*begun).at("user").at("id").as_string());
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& handle : handles) EXPECT_EQ(handle, handles[0]);
  EXPECT_FALSE(handles[0].empty());
}

TEST_F(PasskeysTest, AChallengeIsSpentOnceByItsOwnUserWithinFiveMinutes) {
  users::User alice = AddUser({.username = "alice"});
  users::User bob = AddUser({.username = "bob"});
  PasskeyBegin begun = accounts().BeginPasskeyRegistration(alice).value();
  // One answer serves several attempts, because the first two are refused on the challenge before
  // the answer is examined.
  const std::string answer = device_.Create(PublicKey(begun));
  // Only the hash of the id is stored.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM webauthn_challenges WHERE id = ?", ids::Hash(begun.challenge_id)), 1);

  // Bob's id does not match the user stored with the challenge. The purpose matches, so this
  // reaches the user check in FinishPasskeyRegistration.
  EXPECT_TRUE(FailsWith(accounts().FinishPasskeyRegistration(bob, begun.challenge_id, "", answer, kClient),
                        ErrPasskeyChallenge));
  // A sign-in cannot spend a registration challenge.
  EXPECT_TRUE(FailsWith(accounts().FinishPasskeyLogin(begun.challenge_id, answer, Input("", "")),
                        ErrPasskeyChallenge));
  // Both refusals rolled back, so alice still can.
  EXPECT_TRUE(accounts().FinishPasskeyRegistration(alice, begun.challenge_id, "", answer, kClient));
  // The successful registration committed the delete, so the same id is no longer found.
  EXPECT_TRUE(FailsWith(accounts().FinishPasskeyRegistration(alice, begun.challenge_id, "", answer, kClient),
                        ErrPasskeyChallenge));

  PasskeyBegin late = accounts().BeginPasskeyRegistration(alice).value();
  const std::string late_answer = device_.Create(PublicKey(late));
  // Lands exactly on expires_at, which already counts as expired.
  clock_.Advance(5min);
  EXPECT_TRUE(FailsWith(accounts().FinishPasskeyRegistration(alice, late.challenge_id, "", late_answer, kClient),
                        ErrPasskeyChallenge));
  const std::string overlong(200, 'a');
  // The empty id is refused before the lookup and the unknown one by it, yet the caller sees the
  // same error.
  for (std::string_view bad : {std::string_view(), std::string_view("unknown"), std::string_view(overlong)}) {
    EXPECT_TRUE(FailsWith(accounts().FinishPasskeyLogin(bad, "{}", Input("", "")), ErrPasskeyChallenge)) << bad;
  }
  // Expired challenges are swept when the next one is stored.
  clock_.Advance(1s);
  (void)accounts().BeginPasskeyLogin();
  // The refusal of the late answer rolled back, so its row was still there. It expired at the
  // five-minute mark, and the extra second puts it far enough in the past for the sweep.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM webauthn_challenges WHERE id = ?", ids::Hash(late.challenge_id)), 0);
}

TEST_F(PasskeysTest, RefusedRegistrationsSpendTheChallenge) {
  users::User alice = AddUser({.username = "alice"});
  struct Case {
    const char* name;
    Tamper tamper;
    const char* reason;
    // A running total over the cases, so their order matters: the first two add a row each, and
    // the missing user verification adds none, which leaves it at 2.
    int64_t failure_rows;  // passkey.register failures written
  };
  const Case cases[] = {
      {"wrong origin", {.origin = "https://evil.example"}, "passkey verification failed: webauthn: origin", 1},
      {"wrong relying party", {.rp_id = "example.com"}, "relying-party id hash", 2},
      {"no user verification", {.user_verified = false}, "passkey verification failed: user verification required", 2},
  };
  for (const Case& c : cases) {
    PasskeyBegin begun = accounts().BeginPasskeyRegistration(alice).value();
    auto refused = accounts().FinishPasskeyRegistration(alice, begun.challenge_id, "", device_.Create(PublicKey(begun), c.tamper),
                                                        kClient);
    EXPECT_TRUE(FailsWith(refused, ErrPasskeyVerify)) << c.name;
    // The conditional avoids calling error() on a result that unexpectedly succeeded.
    EXPECT_TRUE(MessageHas(refused, c.reason)) << c.name << ": " << (refused ? "" : refused.error().Message());
    EXPECT_EQ(AuditCount("passkey.register", "failure"), c.failure_rows) << c.name;
    // Each refusal committed, so the challenge is gone even though no passkey was stored.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM webauthn_challenges WHERE id = ?", ids::Hash(begun.challenge_id)), 0)
        << c.name;
  }
  EXPECT_TRUE(accounts().ListPasskeys(alice.id).value().empty());
}

TEST_F(PasskeysTest, TheSameCredentialCannotBeRegisteredTwice) {
  users::User alice = AddUser({.username = "alice"});
  users::User bob = AddUser({.username = "bob"});
  ASSERT_TRUE(Register(device_, alice));
  // Trying both users shows that a credential is unique across accounts, not just within one.
  for (const users::User& user : {alice, bob}) {
    auto again = Register(device_, user, "", {.reuse_credential = true});
    EXPECT_TRUE(FailsWith(again, ErrPasskeyVerify)) << user.username;
    EXPECT_TRUE(MessageHas(again, "passkey verification failed: credential already registered")) << user.username;
  }
  // The one row is alice's first registration; neither repeat added another.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM webauthn_credentials WHERE user_id <> ?", ""), 1);
}

TEST_F(PasskeysTest, TwentyPasskeysAreTheLimit) {
  users::User alice = AddUser({.username = "alice"});
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Register(device_, alice)) << i;
  // Refused at begin, before any challenge is stored. Begin is called directly because Register
  // would unwrap the error.
  EXPECT_TRUE(FailsWith(accounts().BeginPasskeyRegistration(alice), ErrPasskeyLimit));
  EXPECT_EQ(Error(ErrPasskeyLimit).Message(), "auth: passkey limit reached");
  const std::string oldest = accounts().ListPasskeys(alice.id).value().front().id;
  Principal me = SignIn(alice);
  // Brings the count down to 19, so the next begin passes.
  ASSERT_TRUE(accounts().DeletePasskey(me, oldest, kClient));
  EXPECT_TRUE(accounts().BeginPasskeyRegistration(alice));
}

TEST_F(PasskeysTest, SignInCreatesASessionWithoutASecondFactor) {
  users::User alice = AddUser({.username = "alice"});
  auto registered = Register(device_, alice, "Laptop");
  ASSERT_TRUE(registered) << registered.error().Message();
  // With TOTP on, a sign-in that still asked for a second factor would leave a row in mfa_pending,
  // which is checked for below.
  EnableTOTP(alice);
  // A count above zero is needed to show that a successful passkey sign-in resets it.
  ASSERT_TRUE(pool().Exec("UPDATE users SET failed_login_count = 2 WHERE id = ?", alice.id));

  // Uses a profile other than the helper's default, so the checks show that the value given
  // reaches both the session and the audit details.
  auto issued = PasskeySignIn(device_, {}, "phone");
  ASSERT_TRUE(issued) << issued.error().Message();
  EXPECT_EQ(issued->session.client_profile, "phone");
  Principal principal = accounts().Authenticate(issued->token).value();
  EXPECT_EQ(principal.user.id, alice.id);
  EXPECT_EQ(principal.user.failed_login_count, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mfa_pending WHERE user_id = ?", alice.id), 0);
  EXPECT_EQ(AuditCount("auth.passkey_login", "success"), 1);
  EXPECT_EQ(AuditDetails("auth.passkey_login"), R"({"client_profile":"phone"})");

  PasskeyInfo used = accounts().ListPasskeys(alice.id).value().front();
  EXPECT_EQ(used.last_used_at, clock_.Now());
  // The first sign-in must write the raised counter back into the stored record, not only accept
  // it.
  EXPECT_NE(StoredRecord(used.id).find(R"("signCount":1)"), std::string::npos);

  auto unknown_profile = PasskeySignIn(device_, {}, "toaster");
  EXPECT_TRUE(MessageHas(unknown_profile, "auth: invalid client profile \"toaster\""));
}

// Separates the three audit outcomes: an answer that does not verify is a failure, a suspected
// clone is denied, and a locked or disabled account writes no row.
TEST_F(PasskeysTest, SignInRefusalsAndTheirAuditRows) {
  users::User alice = AddUser({.username = "alice"});
  auto registered = Register(device_, alice);
  ASSERT_TRUE(registered);

  auto bad_signature = PasskeySignIn(device_, {.flip_signature = true});
  EXPECT_TRUE(FailsWith(bad_signature, ErrPasskeyVerify));
  EXPECT_EQ(AuditCount("auth.passkey_login", "failure"), 1);
  EXPECT_TRUE(FailsWith(PasskeySignIn(device_, {.user_verified = false}), ErrPasskeyVerify));
  EXPECT_EQ(AuditCount("auth.passkey_login", "failure"), 2);

  ASSERT_TRUE(PasskeySignIn(device_));  // the counter is 2 now
  // Taken after a successful sign-in, so the stored counter is above zero and a lower or equal one
  // stands out.
  const std::string before = StoredRecord(registered->id);
  // The signature is valid here; only the sign count fails to rise above the stored one, which is
  // what marks a clone.
  auto cloned = PasskeySignIn(device_, {.sign_count = 1});
  EXPECT_TRUE(FailsWith(cloned, ErrPasskeyVerify));
  EXPECT_TRUE(MessageHas(cloned, "authenticator clone detected"));
  EXPECT_EQ(AuditCount("auth.passkey_login", "denied"), 1);
  EXPECT_EQ(AuditDetails("auth.passkey_login"), R"({"reason":"clone_warning"})");
  // The refused sign-in must not overwrite the record, or the lower counter would become the new
  // reference.
  EXPECT_EQ(StoredRecord(registered->id), before);

  ASSERT_TRUE(pool().Exec("UPDATE users SET locked_until = ? WHERE id = ?", clock_.Now() + 1min, alice.id));
  EXPECT_TRUE(FailsWith(PasskeySignIn(device_), ErrAccountLocked));
  ASSERT_TRUE(pool().Exec("UPDATE users SET locked_until = NULL, status = 'disabled' WHERE id = ?", alice.id));
  EXPECT_TRUE(FailsWith(PasskeySignIn(device_), ErrAccountDisabled));
  // Still 2: the locked and disabled refusals added nothing.
  EXPECT_EQ(AuditCount("auth.passkey_login", "failure"), 2);

  // A deleted passkey signs nobody in.
  ASSERT_TRUE(pool().Exec("UPDATE users SET status = 'active' WHERE id = ?", alice.id));
  Principal me = SignIn(alice);
  ASSERT_TRUE(accounts().DeletePasskey(me, registered->id, kClient));
  // The handle still leads to alice after the delete, so the lookup succeeds and the refusal comes
  // from her credential list, which no longer holds this one.
  EXPECT_TRUE(MessageHas(PasskeySignIn(device_), "credential does not belong to the user"));
}

// Adds an authenticator that keeps no signature counter, uses an Ed25519 key and reports its
// passkey as eligible for backup.
class CounterlessPasskeysTest : public PasskeysTest {
 protected:
  SoftAuthenticator zero_{std::string(kOrigin),
                          {.key = SoftAuthenticator::Key::kEd25519, .packed = false, .counter = false,
                           .backup_eligible = true}};
};

TEST_F(CounterlessPasskeysTest, AnAuthenticatorWithoutCounterKeepsSigningIn) {
  users::User alice = AddUser({.username = "alice"});
  auto registered = Register(zero_, alice);
  ASSERT_TRUE(registered) << registered.error().Message();
  EXPECT_TRUE(registered->backup_eligible);
  // The count never rises between these sign-ins. WebAuthn treats a counter that stays at zero as
  // unsupported, so this must not be taken for a clone.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(PasskeySignIn(zero_)) << i;
}

TEST_F(PasskeysTest, OnlyTheOwnerDeletesAPasskey) {
  users::User alice = AddUser({.username = "alice"});
  users::User bob = AddUser({.username = "bob"});
  auto registered = Register(device_, alice);
  ASSERT_TRUE(registered);
  Principal bob_session = SignIn(bob);
  // Bob gets the same error as for a passkey that does not exist, so he cannot tell that the id is
  // real.
  EXPECT_TRUE(FailsWith(accounts().DeletePasskey(bob_session, registered->id, kClient), ErrPasskeyNotFound));
  EXPECT_EQ(accounts().ListPasskeys(alice.id)->size(), 1u);

  Principal alice_session = SignIn(alice);
  ASSERT_TRUE(accounts().DeletePasskey(alice_session, registered->id, kClient));
  EXPECT_TRUE(accounts().ListPasskeys(alice.id)->empty());
  EXPECT_EQ(AuditCount("passkey.delete", "success"), 1);
  // The second delete matches no row and is reported as not found instead of passing silently.
  EXPECT_TRUE(FailsWith(accounts().DeletePasskey(alice_session, registered->id, kClient), ErrPasskeyNotFound));
  // The handle outlives the passkeys.
  EXPECT_EQ(pool().QueryRow("SELECT length(webauthn_handle) FROM users WHERE id = ?", alice.id)->Int(0), 64);
}

}  // namespace
}  // namespace tallowmere::auth
