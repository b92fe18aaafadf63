/*
 * Exercises second factors through the accounts service: TOTP enrolment, completing a sign-in,
 * recovery codes, disabling, and the password step-up check. A typical test enrols a user, gets a
 * challenge token from a password sign-in and redeems it with CompleteMFA. Success uses up both
 * the challenge and the code, so each further sign-in needs a new one of each. CodeAt offsets
 * count from the fixture's clock, and enrolment already spends the code at 0s, which is why first
 * completions use the one at 30s.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <thread>

#include "auth/test_fixture.h"

namespace tallowmere::auth {
namespace {

using namespace std::chrono_literals;
using testing::AuthTest;
using testing::FailsWith;
using testing::kClient;

// Adds a shortcut to the challenge state and a view of its attempt counter. Challenge() signs in
// with the default password of NewAccount, so it suits only users added without a password of
// their own.
class SecondFactorTest : public AuthTest {
 protected:
  // A pending sign-in of a user with TOTP on.
  std::string Challenge(const users::User& user, const std::string& profile = "web") {
    auto result = accounts().Login(Input(user.username, testing::NewAccount{}.password, profile));
    // A sign-in that succeeds without asking for a second factor is a failure here too.
    // ADD_FAILURE does not stop the test, and the empty token returned is one that CompleteMFA
    // refuses.
    if (!result || !result->mfa) {
      ADD_FAILURE() << "no challenge for " << user.username;
      return {};
    }
    return result->mfa->token;
  }

  // Rows are keyed by the token's hash. -1 means no row, which separates a challenge that is gone
  // from one with 0 attempts.
  int64_t Attempts(const std::string& challenge) {
    auto row = pool().QueryRow("SELECT attempts FROM mfa_pending WHERE token_hash = ?", ids::Hash(challenge));
    return row ? row->Int(0) : -1;
  }
};

TEST_F(SecondFactorTest, EnrolmentConfirmsOnlyTheLatestSecret) {
  users::User alice = AddUser({.username = "alice"});
  EXPECT_TRUE(FailsWith(accounts().ConfirmTOTP(Holding(alice), "123456", kClient), ErrNotEnrolled));

  // Beginning again before confirmation is allowed and replaces the pending secret.
  TOTPEnrollment first = accounts().BeginTOTP(alice, "Fernholt").value();
  TOTPEnrollment second = accounts().BeginTOTP(alice, "Fernholt").value();
  // 32 base32 characters carry 160 bits, a 20-byte secret.
  ASSERT_EQ(second.secret.size(), 32u);
  EXPECT_NE(first.secret, second.secret);
  EXPECT_EQ(second.uri, mfa::URI("Fernholt", "alice", *ids::DecodeBase32(second.secret)));
  SecondFactorStatus pending = accounts().MFAStatus(alice.id).value();
  EXPECT_FALSE(pending.totp_enabled);
  EXPECT_TRUE(pending.totp_pending_enrollment);

  // The secret is kept sealed, never in the clear.
  std::string stored = pool().QueryRow("SELECT secret_enc FROM totp_credentials WHERE user_id = ?", alice.id)->Bytes(0);
  // What is sealed is the decoded bytes, not the base32 text the user sees.
  EXPECT_EQ(ring_.Decrypt(keys::kPurposeTotpSecret, stored).value(), *ids::DecodeBase32(second.secret));

  // The replaced secret must no longer confirm anything, even though its code is current. The
  // refusal leaves the newer enrolment pending, so the confirmation below still works.
  auto stale = accounts().ConfirmTOTP(Holding(alice), CodeAt(*ids::DecodeBase32(first.secret), 0s), kClient);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(FailsWith(stale, ErrSecondFactorInvalid));
  EXPECT_EQ(AuditCount("mfa.totp_confirm", "failure"), 1);

  auto codes = accounts().ConfirmTOTP(Holding(alice), CodeAt(*ids::DecodeBase32(second.secret), 30s), kClient);
  ASSERT_TRUE(codes) << codes.error().Message();
  EXPECT_EQ(codes->size(), 10u);
  EXPECT_EQ(AuditCount("mfa.totp_enabled", "success"), 1);
  SecondFactorStatus enabled = accounts().MFAStatus(alice.id).value();
  EXPECT_TRUE(enabled.totp_enabled);
  EXPECT_FALSE(enabled.totp_pending_enrollment);
  EXPECT_EQ(enabled.recovery_codes_left, 10);
  EXPECT_EQ(enabled.recovery_codes_total, 10);
  // Compares serialized text, so the order of the keys counts as well as their values.
  EXPECT_EQ(boost::json::serialize(enabled.ToJSON()),
            R"({"totp_enabled":true,"recovery_codes_left":10,"passkey_count":0,"totp_pending_enrollment":false,)"
            R"("recovery_codes_total":10})");

  EXPECT_TRUE(FailsWith(accounts().BeginTOTP(alice, "Fernholt"), ErrAlreadyEnabled));
  // Encrypted bytes equal to those read earlier show that the refused call did not rewrite the
  // row.
  EXPECT_EQ(pool().QueryRow("SELECT secret_enc FROM totp_credentials WHERE user_id = ?", alice.id)->Bytes(0), stored);
}

// With N as the step of the enrolment, steps of 30 seconds give the offsets below. A code must be
// within one step of the clock and not used before, and being used counts across challenges.
TEST_F(SecondFactorTest, CodesOfTheNeighbouringStepsCompleteASignInOnce) {
  users::User bob = AddUser({.username = "bob"});
  auto [secret, codes] = EnableTOTP(bob);

  // The code that confirmed the enrolment is spent already.
  std::string challenge = Challenge(bob);
  EXPECT_TRUE(FailsWith(accounts().CompleteMFA(challenge, CodeAt(secret, 0s), kClient), ErrSecondFactorInvalid));
  // Step N+2 is two ahead and outside the window. Both refusals count as attempts, but two are too
  // few to end the challenge.
  EXPECT_TRUE(FailsWith(accounts().CompleteMFA(challenge, CodeAt(secret, 60s), kClient), ErrSecondFactorInvalid));
  auto next = accounts().CompleteMFA(challenge, CodeAt(secret, 30s), kClient);
  ASSERT_TRUE(next) << next.error().Message();

  // Two minutes on, the previous step still counts but two steps back does not.
  clock_.Advance(2min);
  challenge = Challenge(bob);
  // The clock is now at N+4 and N+1 was used last. Step N+2 is unused but too old, while N+3 is
  // accepted once and then refused on a new challenge.
  EXPECT_TRUE(FailsWith(accounts().CompleteMFA(challenge, CodeAt(secret, -60s), kClient), ErrSecondFactorInvalid));
  ASSERT_TRUE(accounts().CompleteMFA(challenge, CodeAt(secret, -30s), kClient));
  challenge = Challenge(bob);
  EXPECT_TRUE(FailsWith(accounts().CompleteMFA(challenge, CodeAt(secret, -30s), kClient), ErrSecondFactorInvalid));
  std::string current = CodeAt(secret, 0s);
  // Typed as " 123 456 ": blanks around and inside the digits are ignored.
  ASSERT_TRUE(accounts().CompleteMFA(challenge, " " + current.substr(0, 3) + " " + current.substr(3) + " ", kClient));
}

// The profile comes from the sign-in that opened the challenge, the address and user agent from
// the request that completes it.
TEST_F(SecondFactorTest, CompletionOpensTheSessionForTheCompletingRequest) {
  users::User carol = AddUser({.username = "carol"});
  auto [secret, codes] = EnableTOTP(carol);
  std::string challenge = Challenge(carol, "tv");
  const Client elsewhere{"198.51.100.9", "other-device/2"};

  auto issued = accounts().CompleteMFA(challenge, CodeAt(secret, 30s), elsewhere);
  ASSERT_TRUE(issued) << issued.error().Message();
  EXPECT_EQ(issued->session.client_profile, "tv");
  auto row = pool().QueryRow("SELECT ip, user_agent FROM sessions WHERE id = ?", issued->session.id);
  EXPECT_EQ(row->Text(0), elsewhere.ip);
  EXPECT_EQ(row->Text(1), elsewhere.user_agent);
  EXPECT_EQ(AuditDetails("auth.mfa"), R"({"client_profile":"tv","method":"totp"})");
  EXPECT_EQ(Attempts(challenge), -1) << "the challenge is gone";
  EXPECT_TRUE(FailsWith(accounts().CompleteMFA(challenge, CodeAt(secret, 60s), kClient), ErrSecondFactorInvalid));
}

TEST_F(SecondFactorTest, FiveWrongCodesEndTheChallengeButFourDoNot) {
  users::User dave = AddUser({.username = "dave"});
  auto [secret, codes] = EnableTOTP(dave);
  const std::string right = CodeAt(secret, 30s);
  // Picks a value that differs from the expected code, which could itself be 000000.
  const std::string wrong = right == "000000" ? "111111" : "000000";

  // Four failures leave the challenge usable, and the right code on the fifth try still opens a
  // session.
  std::string survives = Challenge(dave);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_TRUE(FailsWith(accounts().CompleteMFA(survives, wrong, kClient), ErrSecondFactorInvalid));
    EXPECT_EQ(Attempts(survives), i);
  }
  ASSERT_TRUE(accounts().CompleteMFA(survives, right, kClient));

  std::string ends = Challenge(dave);
  for (int i = 1; i <= 4; ++i) ASSERT_FALSE(accounts().CompleteMFA(ends, wrong, kClient));
  // The fifth failure reports the limit and ends the challenge. Later tries get the same answer as
  // an unknown token, so only one call sees ErrTooManyAttempts.
  EXPECT_TRUE(FailsWith(accounts().CompleteMFA(ends, wrong, kClient), ErrTooManyAttempts));
  EXPECT_TRUE(FailsWith(accounts().CompleteMFA(ends, CodeAt(secret, 60s), kClient), ErrSecondFactorInvalid));
  EXPECT_EQ(AuditCount("auth.mfa_lockout", "success"), 1);
  EXPECT_EQ(AuditDetails("auth.mfa"), R"({"attempt":5})");
  EXPECT_EQ(Count("SELECT failed_login_count FROM users WHERE id = ?", dave.id), 0) << "not a password failure";
}

TEST_F(SecondFactorTest, AnExpiredChallengeEndsOnItsFirstPresentation) {
  users::User erin = AddUser({.username = "erin"});
  auto [secret, codes] = EnableTOTP(erin);
  std::string challenge = Challenge(erin);
  // Exactly five minutes already counts as expired.
  clock_.Advance(5min);
  // The code is current at the new time, so only the challenge's age can cause this. The first use
  // reports it as ended; the second finds nothing and gets the general refusal.
  EXPECT_TRUE(FailsWith(accounts().CompleteMFA(challenge, CodeAt(secret, 0s), kClient), ErrTooManyAttempts));
  EXPECT_TRUE(FailsWith(accounts().CompleteMFA(challenge, CodeAt(secret, 30s), kClient), ErrSecondFactorInvalid));
}

TEST_F(SecondFactorTest, MalformedCompletionsAreRefusedWithoutCounting) {
  users::User fay = AddUser({.username = "fay"});
  auto [secret, codes] = EnableTOTP(fay);
  std::string challenge = Challenge(fay);
  const std::string code = CodeAt(secret, 30s);
  // An empty or oversized token, an empty or oversized code, and a well-formed token nobody was
  // given. The two rows with the real challenge matter for the counter below: they must be turned
  // away before it is raised.
  for (auto [token, typed] : std::vector<std::pair<std::string, std::string>>{{"", code},
                                                                              {std::string(129, 'a'), code},
                                                                              {challenge, ""},
                                                                              {challenge, std::string(33, '1')},
                                                                              {ids::Secret(32), code}}) {
    EXPECT_TRUE(FailsWith(accounts().CompleteMFA(token, typed, kClient), ErrSecondFactorInvalid));
  }
  EXPECT_EQ(Attempts(challenge), 0);

  // Letters, too few or too many digits are wrong codes: counted, never accepted.
  for (const std::string& typed : {code.substr(0, 5), code + "1", std::string("12a456")}) {
    EXPECT_TRUE(FailsWith(accounts().CompleteMFA(challenge, typed, kClient), ErrSecondFactorInvalid)) << typed;
  }
  EXPECT_EQ(Attempts(challenge), 3);
  // Three counted failures are below the limit of five, so the untouched right code still works.
  ASSERT_TRUE(accounts().CompleteMFA(challenge, code, kClient));
}

TEST_F(SecondFactorTest, RecoveryCodesWorkOnceInAnyTypedForm) {
  users::User gus = AddUser({.username = "gus"});
  auto [secret, codes] = EnableTOTP(gus);
  std::string upper = codes[0];
  // The cast matters: std::toupper is undefined for negative values, which a plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A code is five characters, a separator and five more. This form puts a blank for the
  // separator, the next one drops it.
  std::string blank = codes[1].substr(0, 5) + " " + codes[1].substr(6);
  std::string joined = codes[2].substr(0, 5) + codes[2].substr(6);

  for (const std::string& typed : {upper, blank, joined}) {
    // A new challenge for each code, because a success consumes the one it was given.
    auto issued = accounts().CompleteMFA(Challenge(gus), typed, kClient);
    ASSERT_TRUE(issued) << typed << ": " << issued.error().Message();
  }
  EXPECT_EQ(AuditDetails("auth.mfa"), R"({"client_profile":"web","method":"recovery_code"})");
  // The code was used in capitals and is now typed as issued; both forms normalise to the same
  // code, so it is spent.
  EXPECT_TRUE(FailsWith(accounts().CompleteMFA(Challenge(gus), codes[0], kClient), ErrSecondFactorInvalid));
  SecondFactorStatus status = accounts().MFAStatus(gus.id).value();
  // Three of ten are used. The total still counts used codes, so only the number left goes down.
  EXPECT_EQ(status.recovery_codes_left, 7);
  EXPECT_EQ(status.recovery_codes_total, 10);
  // Only MACs are stored.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM recovery_codes WHERE code_mac = ?",
                  ring_.MAC(keys::kPurposeRecoveryCode, mfa::NormalizeRecoveryCode(codes[3])).value()),
            1);
}

TEST_F(SecondFactorTest, RegeneratingMakesEveryEarlierCodeUseless) {
  users::User hal = AddUser({.username = "hal"});
  EXPECT_TRUE(FailsWith(accounts().RegenerateRecoveryCodes(hal, kClient), ErrNotEnrolled));
  auto [secret, old_codes] = EnableTOTP(hal);
  // Spends one old code first, so the counts of 10 below show a full replacement and not codes
  // added to the nine left.
  ASSERT_TRUE(accounts().CompleteMFA(Challenge(hal), old_codes[0], kClient));

  std::vector<std::string> fresh = accounts().RegenerateRecoveryCodes(hal, kClient).value();
  EXPECT_EQ(AuditCount("mfa.recovery_codes_regenerated", "success"), 1);
  EXPECT_EQ(accounts().MFAStatus(hal.id)->recovery_codes_total, 10);
  EXPECT_EQ(accounts().MFAStatus(hal.id)->recovery_codes_left, 10);
  // This old code was never used, so only the regeneration can have made it invalid.
  EXPECT_TRUE(FailsWith(accounts().CompleteMFA(Challenge(hal), old_codes[1], kClient), ErrSecondFactorInvalid));
  EXPECT_TRUE(accounts().CompleteMFA(Challenge(hal), fresh[0], kClient));
}

TEST_F(SecondFactorTest, ConcurrentUsesOfOneCodeSucceedOnce) {
  users::User ida = AddUser({.username = "ida"});
  auto [secret, codes] = EnableTOTP(ida);
  // Both kinds of code are raced: a TOTP step and a recovery code must each be claimed by one
  // request only.
  for (const std::string& code : {CodeAt(secret, 30s), codes[0]}) {
    constexpr int kRacers = 4;
    std::vector<std::string> challenges;
    // Every racer holds its own challenge, so they compete for the code and not for the challenge
    // row.
    for (int i = 0; i < kRacers; ++i) challenges.push_back(Challenge(ida));
    std::atomic<int> accepted{0}, other_errors{0};
    std::vector<std::thread> racers;
    for (const std::string& challenge : challenges) {
      racers.emplace_back([&, challenge] {
        auto issued = accounts().CompleteMFA(challenge, code, kClient);
        if (issued) {
          ++accepted;
        } else if (!issued.error().Is(ErrSecondFactorInvalid)) {
          ++other_errors;
        }
      });
    }
    // All threads must finish before the counts are read and before `code`, which they hold by
    // reference, goes out of scope.
    for (std::thread& racer : racers) racer.join();
    EXPECT_EQ(accepted.load(), 1) << code;
    // Losers must get the ordinary refusal; a database conflict reaching the caller would count
    // here.
    EXPECT_EQ(other_errors.load(), 0) << code;
  }
}

TEST_F(SecondFactorTest, DisableKeepsOnlyTheCallingSession) {
  users::User jan = AddUser({.username = "jan"});
  EnableTOTP(jan);
  // IssueSession opens sessions directly, without a second factor, so no codes are spent setting
  // this up.
  std::string other = accounts().IssueSession(jan.id, "phone", kClient, "t")->token;
  std::string calling = accounts().IssueSession(jan.id, "web", kClient, "t")->token;
  Principal caller = accounts().Authenticate(calling).value();

  ASSERT_TRUE(accounts().DisableTOTP(caller, kClient));
  EXPECT_TRUE(accounts().Authenticate(calling));
  EXPECT_TRUE(FailsWith(accounts().Authenticate(other), ErrSessionInvalid));
  SecondFactorStatus status = accounts().MFAStatus(jan.id).value();
  EXPECT_FALSE(status.totp_enabled);
  // Disabling removes the recovery codes as well, used or not.
  EXPECT_EQ(status.recovery_codes_total, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'mfa.totp_disabled' AND actor_session_id = ?",
                  caller.session.id),
            1);
  // With TOTP off, the password alone gives a session instead of a challenge.
  EXPECT_TRUE(accounts().Login(Input("jan", "correct horse battery"))->session);
  EXPECT_TRUE(accounts().DisableTOTP(caller, kClient)) << "without TOTP it is no error";
}

// A BeginTOTP racing a ConfirmTOTP must never undo the confirmation.
TEST_F(SecondFactorTest, BeginNeverOverwritesAConfirmationThatWon) {
  // Which thread wins depends on scheduling, so the race is repeated. Each round needs a new user,
  // because a confirmed one can no longer begin.
  for (int round = 0; round < 12; ++round) {
    users::User user = AddUser({.username = "racer" + std::to_string(round)});
    std::string secret = *ids::DecodeBase32(accounts().BeginTOTP(user, "Fernholt")->secret);
    // Both results start as failures with a text of their own, so a thread that never stored its
    // result would fail the checks below.
    Result<std::vector<std::string>> confirmed = Fail(Error::Msg("not run"));
    Result<TOTPEnrollment> begun = Fail(Error::Msg("not run"));
    std::thread confirm([&] { confirmed = accounts().ConfirmTOTP(Holding(user), CodeAt(secret, 0s), kClient); });
    std::thread begin([&] { begun = accounts().BeginTOTP(user, "Fernholt"); });
    confirm.join();
    begin.join();

    SecondFactorStatus status = accounts().MFAStatus(user.id).value();
    // Two outcomes are valid. If the confirmation wins, the begin is refused and the confirmed
    // secret stays stored. If the begin wins, it replaces the secret, the code no longer fits, and
    // the new enrolment stays pending.
    if (confirmed) {
      EXPECT_TRUE(status.totp_enabled) << "round " << round;
      ASSERT_FALSE(begun) << "round " << round;
      EXPECT_TRUE(FailsWith(begun, ErrAlreadyEnabled));
      std::string stored =
          pool().QueryRow("SELECT secret_enc FROM totp_credentials WHERE user_id = ?", user.id)->Bytes(0);
      EXPECT_EQ(ring_.Decrypt(keys::kPurposeTotpSecret, stored).value(), secret);
    } else {
      EXPECT_TRUE(FailsWith(confirmed, ErrSecondFactorInvalid)) << confirmed.error().Message();
      EXPECT_TRUE(begun) << begun.error().Message();
      EXPECT_TRUE(status.totp_pending_enrollment);
    }
  }
}

TEST_F(SecondFactorTest, AWrongStepUpPasswordCountsLikeAFailedSignInAndALockRefusesAll) {
  users::User kay = AddUser({.username = "kay"});
  Principal p = SignIn(kay);
  ASSERT_TRUE(accounts().VerifyPasswordForStepUp(p, "correct horse battery", kClient));
  // A correct step-up password writes no audit row; only failures are recorded.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = ?", "auth.step_up"), 0);

  for (int i = 1; i <= testing::kMaxFailures; ++i) {
    // Even the failure that sets the lock answers with invalid credentials, so the caller is not
    // told about the lock.
    EXPECT_TRUE(FailsWith(accounts().VerifyPasswordForStepUp(p, "nope", kClient), ErrInvalidCredentials));
  }
  EXPECT_EQ(AuditCount("auth.step_up", "failure"), testing::kMaxFailures);
  EXPECT_EQ(AuditCount("auth.lockout", "success"), 1);
  // The lock is shared: failures at step-up also block the sign-in, with the right password too.
  EXPECT_TRUE(FailsWith(accounts().Login(Input("kay", "correct horse battery")), ErrAccountLocked));
  // While locked even the right password is refused, and nothing is counted.
  EXPECT_TRUE(FailsWith(accounts().VerifyPasswordForStepUp(p, "correct horse battery", kClient),
                        ErrInvalidCredentials));
  EXPECT_EQ(AuditDetails("auth.step_up"), R"({"reason":"locked"})");
  // The counter is back at 0 once the lock is set, and the refusal during the lock does not raise
  // it.
  EXPECT_EQ(Count("SELECT failed_login_count FROM users WHERE id = ?", kay.id), 0);
  // Advancing by exactly the lockout time is enough to end it.
  clock_.Advance(testing::kLockout);
  EXPECT_TRUE(accounts().VerifyPasswordForStepUp(p, "correct horse battery", kClient));

  // Only the copy in the principal is changed, not the database row, so the check must read the
  // hash from the principal. An unreadable hash is reported as such and not as a wrong password.
  p.user.password_hash = "not a hash";
  auto broken = accounts().VerifyPasswordForStepUp(p, "correct horse battery", kClient);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(FailsWith(broken, ErrUnreadableHash)) << broken.error().Message();
}

}  // namespace
}  // namespace tallowmere::auth
