/*
 * Tests the setup code and session through Service, on a migrated database and with a clock the
 * tests move by hand. They follow a code from issue to redemption, then cover the limit on wrong
 * tries, parallel tries, expiry, replacement, damaged records and the refusal once an owner
 * exists. Several tests also read the settings and audit rows directly, to check what a call left
 * behind as well as what it returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/test_fixture.h"
#include "settings/settings.h"
#include "setup/setup.h"
#include "users/users.h"

namespace tallowmere::setup {
namespace {

using namespace std::chrono_literals;

class SetupCodeTest : public ::testing::Test {
 protected:
  db::testing::MigratedDb db_;
  db::Pool& pool_ = *db_.pool;
  db::testing::Clock clock_{db::ParseTime("2026-03-01T10:00:00Z")};
  // The lambda reads clock_ at each call, so Advance takes effect at once. clock_ and pool_ are
  // declared earlier because setup_ uses both.
  Service setup_{{.db = pool_, .now = [this] { return clock_.Now(); }}};

  // No row means no wrong try since the last code, so a missing key reads as 0.
  int64_t Failures() { return std::stoll(settings::GetOr(pool_, kCodeFailuresKey, "0")); }
  int64_t AuditRows(std::string_view action) {
    return pool_.QueryRow("SELECT count(*) FROM audit_events WHERE action = ?", action)->Int(0);
  }
};

TEST(NormalizeCodeTest, IgnoresCaseHyphensAndBlanks) {
  struct Case {
    std::string typed;
    std::string normal;
  } cases[] = {
      {"ABCD-EFGH", "ABCDEFGH"},
      {"abcd-efgh", "ABCDEFGH"},
      {" abcd efgh\r\n", "ABCDEFGH"},
      {"\tAB-CD-EF-GH\t", "ABCDEFGH"},
      {"ab\tcd", "AB\tCD"},  // a tab inside is kept, so such a code never matches
      {"ÄBCD-EFGH", "ÄBCDEFGH"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeCode(c.typed), c.normal) << c.typed;
  // A long input is normalized in full; the function sets no limit on length.
  EXPECT_EQ(normalizeCode(std::string(100'000, 'a')), std::string(100'000, 'A'));
}

TEST_F(SetupCodeTest, AnIssuedCodeIsRedeemedHoweverItIsTyped) {
  std::string code = setup_.IssueCode().value();
  // Four characters, the hyphen and four more.
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(code[4], '-');
  for (size_t i = 0; i < code.size(); ++i) {
    if (i == 4) continue;
    EXPECT_NE(std::string_view("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").find(code[i]), std::string_view::npos);
  }
  EXPECT_TRUE(setup_.HasValidCode());

  std::string lower;
  for (char c : code) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // As shown, in lower case, with a blank for the hyphen, without a separator, and with blanks and
  // a line end around it. All five redeem the same code, since success leaves its row in place.
  for (const std::string& typed : {code, lower, code.substr(0, 4) + " " + code.substr(5), code.substr(0, 4) + code.substr(5),
                                   "  " + code + "\n"}) {
    auto token = setup_.RedeemCode(typed, "192.0.2.1", "browser");
    ASSERT_TRUE(token) << typed << ": " << token.error().Message();
    EXPECT_EQ(token->size(), 43u);
    EXPECT_TRUE(setup_.ValidSession(*token));
  }
  EXPECT_EQ(Failures(), 0);
  EXPECT_EQ(AuditRows("setup.code_accepted"), 5);

  // Only digests are stored.
  auto stored = settings::Prefix(pool_, "setup.").value();
  for (const auto& [key, value] : stored) {
    // Looks for the form without the hyphen, because that is the text IssueCode hashes.
    EXPECT_EQ(value.find(normalizeCode(code)), std::string::npos) << key;
  }
}

TEST_F(SetupCodeTest, TheTenthWrongTryEndsTheCode) {
  std::string code = setup_.IssueCode().value();
  // Nine wrong tries stay below kMaxCodeFailures, so the code survives each of them and the count
  // equals i.
  for (int i = 1; i <= 9; ++i) {
    auto wrong = setup_.RedeemCode("ZZZZ-ZZZZ", "192.0.2.1", "browser");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().Is(ErrCodeInvalid)) << i;
    EXPECT_EQ(Failures(), i);
  }
  auto tenth = setup_.RedeemCode("ZZZZ-ZZZZ", "192.0.2.1", "browser");
  EXPECT_TRUE(tenth.error().Is(ErrNoValidCode));
  EXPECT_EQ(tenth.error().Message(), "setup: no valid code; issue a new one on the server console");
  EXPECT_FALSE(setup_.HasValidCode());
  // Even the right code is refused now, because the tenth try deleted its row.
  EXPECT_TRUE(setup_.RedeemCode(code, "192.0.2.1", "browser").error().Is(ErrNoValidCode));
  // The tenth try is audited too: the record is written before the limit is checked. The refused
  // try just above adds none.
  EXPECT_EQ(AuditRows("setup.code_rejected"), 10);
  auto last = pool_.QueryRow(
      "SELECT details, result FROM audit_events WHERE action = 'setup.code_rejected' ORDER BY rowid DESC LIMIT 1");
  EXPECT_EQ(last->Text(0), R"({"failures":10})");
  EXPECT_EQ(last->Text(1), "failure");

  // A new code starts the count again; the old one stays dead.
  std::string fresh = setup_.IssueCode().value();
  // IssueCode deletes the count's row, so Failures falls back to 0.
  EXPECT_EQ(Failures(), 0);
  // Both codes are random and could in principle be equal, in which case the old one would rightly
  // be accepted.
  if (fresh != code) {
    EXPECT_TRUE(setup_.RedeemCode(code, "", "").error().Is(ErrCodeInvalid));
  }
  EXPECT_TRUE(setup_.RedeemCode(fresh, "", ""));
}

TEST_F(SetupCodeTest, WrongTriesArrivingTogetherAreEachCounted) {
  ASSERT_TRUE(setup_.IssueCode());
  // Atomic, because all the threads raise them.
  std::atomic<int> invalid = 0, ended = 0, other = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      auto r = setup_.RedeemCode("ZZZZ-ZZZZ", "192.0.2.1", "attacker");
      if (!r && r.error().Is(ErrCodeInvalid)) ++invalid;
      else if (!r && r.error().Is(ErrNoValidCode)) ++ended;
      else ++other;
    });
  }
  for (auto& t : threads) t.join();
  // Each counted try gets its own number, so exactly the counts 1 to 9 give ErrCodeInvalid. The
  // other 11 threads either draw 10 or more or find the code already gone, and both give
  // ErrNoValidCode.
  EXPECT_EQ(invalid, kMaxCodeFailures - 1);
  EXPECT_EQ(ended, 20 - (kMaxCodeFailures - 1));
  EXPECT_EQ(other, 0);
  EXPECT_FALSE(setup_.HasValidCode());
}

TEST_F(SetupCodeTest, CodesAndSessionsExpire) {
  std::string code = setup_.IssueCode().value();
  std::string token = setup_.RedeemCode(code, "", "").value();
  // One second short of the two-hour session lifetime; the next second reaches the expiry itself,
  // which no longer counts as live.
  clock_.Advance(2h - 1s);
  EXPECT_TRUE(setup_.ValidSession(token));
  clock_.Advance(1s);
  EXPECT_FALSE(setup_.ValidSession(token));

  // The clock already stands at 2 hours, so this makes 23:59:59 since issue, the code's last valid
  // second.
  clock_.Advance(22h - 1s);
  EXPECT_TRUE(setup_.HasValidCode());
  clock_.Advance(1s);
  EXPECT_FALSE(setup_.HasValidCode());
  EXPECT_TRUE(setup_.RedeemCode(code, "", "").error().Is(ErrNoValidCode));
  EXPECT_TRUE(setup_.RedeemCode("ZZZZ-ZZZZ", "", "").error().Is(ErrNoValidCode));
  EXPECT_EQ(Failures(), 0);  // an expired code counts nothing
}

TEST_F(SetupCodeTest, OnlyTheLatestRedemptionKeepsASession) {
  std::string code = setup_.IssueCode().value();
  std::string first = setup_.RedeemCode(code, "", "").value();
  std::string second = setup_.RedeemCode(code, "", "").value();
  // The second redemption wrote its digest over the first one's, so the first token no longer
  // matches.
  EXPECT_FALSE(setup_.ValidSession(first));
  EXPECT_TRUE(setup_.ValidSession(second));
  EXPECT_FALSE(setup_.ValidSession(""));
  // One character less gives a different digest, so part of a token is not enough.
  EXPECT_FALSE(setup_.ValidSession(second.substr(1)));

  // A new code leaves the session open.
  ASSERT_TRUE(setup_.IssueCode());
  // IssueCode touches the rows of the code and the failure count, not the session's.
  EXPECT_TRUE(setup_.ValidSession(second));
}

TEST_F(SetupCodeTest, UnreadableRecordsCountAsNone) {
  // Each text fails at a different point: parsing, the object check, the type of hash, an expiry
  // that is no time, and an expiry that is absent.
  for (const char* stored : {"not json", "[]", R"({"hash":1})", R"({"hash":"x","expires_at":"soon"})",
                             R"({"hash":"x"})"}) {
    ASSERT_TRUE(settings::Set(pool_, kCodeKey, stored));
    ASSERT_TRUE(settings::Set(pool_, kSessionKey, stored));
    EXPECT_FALSE(setup_.HasValidCode()) << stored;
    // The answer is the same as for no code at all, not ErrCodeInvalid, so no wrong try is
    // counted.
    EXPECT_TRUE(setup_.RedeemCode("x", "", "").error().Is(ErrNoValidCode)) << stored;
    EXPECT_FALSE(setup_.ValidSession("x")) << stored;
  }
  ASSERT_TRUE(settings::Delete(pool_, kSessionKey));
  // With the row gone altogether, the answer is still a plain no.
  EXPECT_FALSE(setup_.ValidSession("anything"));
}

TEST_F(SetupCodeTest, NoCodeOnceAnOwnerExists) {
  ASSERT_TRUE(users::Create(pool_, {.id = "u1", .username = "owner", .email = "", .display_name = "Owner",
                                    .password_hash = "x", .is_owner = true, .roles = {}}));
  auto issued = setup_.IssueCode();
  ASSERT_FALSE(issued);
  EXPECT_TRUE(issued.error().Is(ErrOwnerAccountExists));
  // The owner check comes first in IssueCode, so the refused call stored no row.
  EXPECT_TRUE(settings::Prefix(pool_, "setup.").value().empty());
}

}  // namespace
}  // namespace tallowmere::setup
