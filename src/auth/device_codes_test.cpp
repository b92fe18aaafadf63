/*
 * Runs device sign-in from start to collection through the service and then reads the rows and
 * audit events with SQL to see what was really stored. The fixture signs in one person as
 * approver, and a helper opens requests the way a device would. Expiry and polling pace depend on
 * a clock that the tests move by hand, so limits can be hit to the millisecond. The race tests at
 * the end use a real second thread and a held write lock to slip a change in between a call's read
 * and its write.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <regex>
#include <thread>

#include "auth/test_fixture.h"
#include "kernel/text.h"

namespace tallowmere::auth {
namespace {

using namespace std::chrono_literals;
using testing::AuthTest;
using testing::FailsWith;
using testing::kClient;

// The device's side of the exchange; kClient stands for the person who approves or denies. The
// address must turn up in the session the device collects.
const Client kDevice{"198.51.100.20", "living-room-tv/2.1"};

class DeviceCodesTest : public AuthTest {
 protected:
  // alice_ has to stay declared before approver_: members are initialised in declaration order and
  // the sign-in needs her account.
  DeviceCodesTest() : alice_(AddUser({.username = "alice"})), approver_(SignIn(alice_)) {}

  // A failed start is reported but yields empty codes, so the test goes on to its own checks
  // instead of reading a missing value.
  DeviceCodes Start(const std::string& profile = "tv", const std::string& name = "Living room") {
    auto codes = accounts().DeviceStart(profile, name, kDevice);
    EXPECT_TRUE(codes) << codes.error().Message();
    return codes.value_or(DeviceCodes{});
  }

  // A poll at the advertised interval after the previous one.
  Result<IssuedSession> PollLater(const DeviceCodes& codes) {
    clock_.Advance(5s);
    return accounts().DevicePoll(codes.device_code, kDevice.ip);
  }

  // The column name cannot be a bound parameter, so it is joined into the SQL; pass literals only.
  // NULL reads as "", and a missing row gives a text of its own so that it is not taken for an
  // empty column.
  std::string Column(std::string_view column, const DeviceCodes& codes) {
    auto row = pool().QueryRow("SELECT COALESCE(" + std::string(column) + ", '') FROM device_codes WHERE user_code = ?",
                               codes.user_code);
    return row ? row->Text(0) : "<no row>";
  }

  // Runs `call` while another connection holds the write lock with `change`
  // made but not committed, then commits: `call` reads the code as it was
  // and writes after the change, as when it loses a race.
  template <class Call>
  auto LosingTo(std::string_view change, const DeviceCodes& codes, Call call) {
    // The lock must be held and the change made before the thread starts. `call` then still reads
    // the last committed row but has to wait with its first write.
    auto tx = pool().BeginWrite().value();
    EXPECT_TRUE(tx.Exec(change, codes.user_code));
    std::optional<decltype(call())> result;
    std::thread racer([&] { result.emplace(call()); });
    // Gives the thread time to finish its read and block on the write. If it read only after the
    // commit, it would see the change and never enter the race.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(tx.Commit());
    // The join comes before the result is read, so the thread's write to it is complete.
    racer.join();
    return std::move(*result);
  }

  users::User alice_;
  Principal approver_;
};

TEST_F(DeviceCodesTest, OnlyDeviceProfilesMayStart) {
  // "TV" is in the list because the profile comparison is case-sensitive.
  for (const char* profile : {"web", "cli", "", "TV", "watch"}) {
    EXPECT_TRUE(FailsWith(accounts().DeviceStart(profile, "x", kDevice), ErrDeviceProfile)) << profile;
  }
  // "x" is the name given to the refused starts alone, so a zero shows that refusal comes before
  // the insert.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_codes WHERE device_name = ?", "x"), 0);
  const std::regex user_code("[ABCDEFGHJKLMNPQRSTUVWXYZ2-9]{4}-[ABCDEFGHJKLMNPQRSTUVWXYZ2-9]{4}");
  for (const char* profile : {"tv", "phone", "tablet", "desktop"}) {
    DeviceCodes codes = Start(profile);
    // 43 characters is what 32 bytes take in base64 without padding: 256 bits in groups of six.
    EXPECT_EQ(codes.device_code.size(), 43u);
    EXPECT_TRUE(std::regex_match(codes.user_code, user_code)) << codes.user_code;
    EXPECT_EQ(codes.expires_at, clock_.Now() + 10min);
    EXPECT_EQ(codes.interval, 5s);
    EXPECT_EQ(Column("device_code_hash", codes), ids::Hash(codes.device_code)) << "only the hash is stored";
    EXPECT_EQ(Column("client_profile", codes), profile);
  }
}

TEST_F(DeviceCodesTest, ClientTextsAreCutAtACharacterBoundaryAlsoInTheAuditRow) {
  // The two-byte character would occupy bytes 80 and 81 of the name, across the 80-byte limit, so
  // it is dropped whole and 79 remain. The user agent does the same at 256: 255 letters and two
  // bytes leave 255.
  const std::string name = std::string(79, 'n') + "\xc3\xa9" + "tail";
  auto codes = accounts().DeviceStart("tv", name, {"", std::string(255, 'u') + "\xc3\xa9"});
  ASSERT_TRUE(codes);
  EXPECT_EQ(Column("device_name", *codes), std::string(79, 'n'));
  EXPECT_EQ(Column("user_agent", *codes), std::string(255, 'u'));
  // An empty address is stored as NULL, not as an empty string.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_codes WHERE ip IS NULL AND user_code = ?", codes->user_code), 1);
  EXPECT_EQ(AuditDetails("auth.device_code_started"),
            R"({"client_profile":"tv","device_name":")" + std::string(79, 'n') + R"("})");
}

TEST_F(DeviceCodesTest, NormalizeUserCode) {
  struct Case {
    std::string typed, normal;
  } cases[] = {
      {"ABCD-EFGH", "ABCD-EFGH"}, {"abcd-efgh", "ABCD-EFGH"}, {"  abcdefgh\t", "ABCD-EFGH"},
      {"ab cd ef gh", "ABCD-EFGH"}, {"A-B-C-D-E-F-G-H", "ABCD-EFGH"}, {"ABCD-EFG", ""},
      {"ABCD-EFGHJ", ""},          {"", ""},                     {"----", ""},
      {"O0I1-L5S8", "O0I1-L5S8"},  // outside the alphabet: finds nothing, but is not refused here
  };
  // "----" has nothing left once the dashes are dropped, so it ends up like the empty text.
  for (const Case& c : cases) EXPECT_EQ(NormalizeUserCode(c.typed), c.normal) << c.typed;
}

TEST_F(DeviceCodesTest, LookupFindsThePendingCodeHoweverItIsTyped) {
  DeviceCodes codes = Start("tv", "Living room");
  // Skips index 4, the dash, to get the eight bare characters.
  std::string plain = codes.user_code.substr(0, 4) + codes.user_code.substr(5);
  std::string lower = AsciiLower(codes.user_code);
  for (const std::string& typed : {codes.user_code, lower, " " + plain + " ", plain.substr(0, 2) + " " + plain.substr(2)}) {
    auto request = accounts().DeviceLookup(typed);
    ASSERT_TRUE(request) << typed;
    EXPECT_EQ(request->user_code, codes.user_code);
    EXPECT_EQ(request->status, "pending");
    EXPECT_EQ(request->device_name, "Living room");
    EXPECT_EQ(request->ip, kDevice.ip);
  }
  // One character short, one too many, the right shape but not issued, and characters outside the
  // alphabet. ZZZZ-ZZZZ could in principle be drawn, but only once in 32^8 codes.
  for (const std::string& typed : {plain.substr(0, 7), plain + "A", std::string("ZZZZ-ZZZZ"), std::string("O0I1-L5S8")}) {
    EXPECT_TRUE(FailsWith(accounts().DeviceLookup(typed), ErrUnknownDeviceCode)) << typed;
  }
  EXPECT_EQ(boost::json::serialize(accounts().DeviceLookup(codes.user_code)->ToJSON()),
            R"({"user_code":")" + codes.user_code + R"(","client_profile":"tv","device_name":"Living room",)" +
                R"("ip":"198.51.100.20","requested_at":")" + db::FormatTime(clock_.Now()) + R"(","expires_at":")" +
                db::FormatTime(codes.expires_at) + R"(","status":"pending"})");
  // Exactly at the expiry the code is gone, although no sweep or poll has changed its 'pending'
  // status yet.
  clock_.Advance(10min);
  EXPECT_TRUE(FailsWith(accounts().DeviceLookup(codes.user_code), ErrUnknownDeviceCode));
}

// The polls come at 0, 3, 6, 11, 16 and 21 seconds: pending, too fast, too fast, pending,
// collected, already used. The approval falls between the fourth and the fifth.
TEST_F(DeviceCodesTest, ApprovedCodeHandsTheSessionOutOnce) {
  DeviceCodes codes = Start("tv", "Living room");
  EXPECT_TRUE(FailsWith(accounts().DevicePoll(codes.device_code, kDevice.ip), ErrDevicePending)) << "first poll";
  clock_.Advance(3s);
  EXPECT_TRUE(FailsWith(accounts().DevicePoll(codes.device_code, kDevice.ip), ErrPollingTooFast));
  clock_.Advance(3s);
  EXPECT_TRUE(FailsWith(accounts().DevicePoll(codes.device_code, kDevice.ip), ErrPollingTooFast))
      << "4 seconds after the first, but 3 after the too-fast one";
  EXPECT_TRUE(FailsWith(PollLater(codes), ErrDevicePending));
  // The two polls refused as too fast are counted as well.
  EXPECT_EQ(Column("poll_count", codes), "4");

  auto approved = accounts().DeviceApprove(approver_, AsciiLower(codes.user_code), kClient);
  ASSERT_TRUE(approved) << approved.error().Message();
  EXPECT_EQ(approved->status, "approved");
  EXPECT_EQ(Column("status", codes), "approved");
  EXPECT_EQ(Column("approved_by", codes), alice_.id);
  EXPECT_FALSE(Column("token_sealed", codes).empty());
  EXPECT_TRUE(FailsWith(accounts().DeviceLookup(codes.user_code), ErrUnknownDeviceCode)) << "no longer pending";

  auto issued = PollLater(codes);
  ASSERT_TRUE(issued) << issued.error().Message();
  EXPECT_EQ(issued->session.user_id, alice_.id);
  EXPECT_EQ(issued->session.client_profile, "tv");
  EXPECT_EQ(issued->session.id, Column("session_id", codes));
  // Signing in with the token shows that what was unsealed is the session's working token, not
  // merely some text.
  Principal device = accounts().Authenticate(issued->token).value();
  EXPECT_EQ(device.session.client_profile, "tv");
  auto session = pool().QueryRow("SELECT ip, user_agent FROM sessions WHERE id = ?", issued->session.id);
  EXPECT_EQ(session->Text(0), kDevice.ip);
  EXPECT_EQ(session->Text(1), "Living room");
  EXPECT_EQ(Column("status", codes), "consumed");
  EXPECT_EQ(Column("token_sealed", codes), "") << "the token leaves the server once";

  EXPECT_TRUE(FailsWith(PollLater(codes), ErrDeviceCodeUsed));
  EXPECT_EQ(AuditCount("auth.device_code_approve", "success"), 1);
  EXPECT_EQ(AuditCount("auth.session_issued", "success"), 1);
  // The stored details have their keys in alphabetical order, so device_ip precedes device_name
  // although DeviceApprove lists it last.
  EXPECT_EQ(AuditDetails("auth.device_code_approve"),
            R"({"client_profile":"tv","device_ip":"198.51.100.20","device_name":"Living room"})");
  auto consumed = pool().QueryRow(
      "SELECT actor_user_id, actor_session_id, ip, user_agent IS NULL FROM audit_events "
      "WHERE action = 'auth.device_code_consumed'");
  ASSERT_TRUE(consumed);
  EXPECT_EQ(consumed->Text(0), alice_.id);
  EXPECT_EQ(consumed->Text(1), issued->session.id);
  EXPECT_EQ(consumed->Text(2), kDevice.ip);
  // ConsumeDeviceCode is given an address but no user agent, so that column stays NULL.
  EXPECT_TRUE(consumed->Bool(3));
}

TEST_F(DeviceCodesTest, UnknownAndMalformedDeviceCodesAreUnknown) {
  Start();
  // Empty, one below the minimum of 20, a very long one, and a well-formed code that was never
  // issued: the device gets the same answer for each.
  for (const std::string& code : {std::string(), std::string(19, 'a'), std::string(129, 'a'), ids::Secret(32)}) {
    EXPECT_TRUE(FailsWith(accounts().DevicePoll(code, kDevice.ip), ErrUnknownDeviceCode)) << code.size();
  }
}

TEST_F(DeviceCodesTest, DeniedCodeIsRefusedAndCannotBeApprovedAfterwards) {
  DeviceCodes codes = Start();
  ASSERT_TRUE(accounts().DeviceDeny(approver_, codes.user_code, kClient));
  EXPECT_TRUE(FailsWith(accounts().DevicePoll(codes.device_code, kDevice.ip), ErrDeviceDenied));
  EXPECT_TRUE(FailsWith(accounts().DeviceApprove(approver_, codes.user_code, kClient), ErrUnknownDeviceCode));
  EXPECT_TRUE(FailsWith(accounts().DeviceDeny(approver_, codes.user_code, kClient), ErrUnknownDeviceCode));
  EXPECT_EQ(AuditCount("auth.device_code_deny", "success"), 1);
  // The refused approval leaves a failure event, while the refused second denial leaves none,
  // since DeviceDeny returns before it records anything.
  EXPECT_EQ(AuditCount("auth.device_code_approve", "failure"), 1);
  EXPECT_EQ(AuditDetails("auth.device_code_approve"), R"({"reason":"unknown_code"})");
  // The lookup fails before IssueSession is reached, so no session was made and then revoked.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE user_id = ?", alice_.id), 1) << "only the approver's";
}

TEST_F(DeviceCodesTest, ATvMayDenyButNotApprove) {
  Principal tv = SignIn(alice_, testing::NewAccount{}.password, "tv");
  DeviceCodes first = Start("phone");
  // The refusal comes after the lookup but before any write, so the code stays pending and the
  // same TV can still deny it.
  EXPECT_TRUE(FailsWith(accounts().DeviceApprove(tv, first.user_code, kClient), ErrDeviceProfile));
  EXPECT_EQ(Column("status", first), "pending");
  EXPECT_TRUE(accounts().DeviceDeny(tv, first.user_code, kClient));
  EXPECT_EQ(Column("status", first), "denied");
}

TEST_F(DeviceCodesTest, PendingCodePolledAfterTenMinutesExpires) {
  DeviceCodes codes = Start();
  // Exactly ten minutes is already too late for a poll, which needs now < expires_at.
  clock_.Advance(10min);
  EXPECT_TRUE(FailsWith(accounts().DevicePoll(codes.device_code, kDevice.ip), ErrDeviceExpired));
  EXPECT_EQ(Column("status", codes), "expired");
  // This answer comes from the stored 'expired' status; the one before came from the clock.
  EXPECT_TRUE(FailsWith(PollLater(codes), ErrDeviceExpired));
}

// Three codes of the same age end up collected, approved but uncollected, and still pending, which
// covers each way a code can reach its expiry.
TEST_F(DeviceCodesTest, ThePeriodicSweepExpiresUncollectedApprovalsAndForgetsOldRows) {
  DeviceCodes collected = Start();
  DeviceCodes uncollected = Start();
  DeviceCodes pending = Start();
  ASSERT_TRUE(accounts().DeviceApprove(approver_, collected.user_code, kClient));
  ASSERT_TRUE(accounts().DevicePoll(collected.device_code, kDevice.ip));
  ASSERT_TRUE(accounts().DeviceApprove(approver_, uncollected.user_code, kClient));
  EXPECT_EQ(accounts().ExpireDeviceCodes().value(), 0) << "nothing is due yet";

  // The extra millisecond is needed: the sweep takes a code only when its expiry lies strictly
  // before now, so at exactly ten minutes it would expire none.
  clock_.Advance(10min + 1ms);
  DeviceCodes fresh = Start();
  // The uncollected and the pending code. The collected one is 'consumed', which the sweep does
  // not select, and the fresh one has its own ten minutes ahead.
  EXPECT_EQ(accounts().ExpireDeviceCodes().value(), 2);
  EXPECT_EQ(Column("status", uncollected), "expired");
  EXPECT_EQ(Column("token_sealed", uncollected), "");
  EXPECT_EQ(Column("status", pending), "expired");
  EXPECT_EQ(Column("status", collected), "consumed");
  EXPECT_EQ(Column("status", fresh), "pending");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE id = ? AND revoked_at IS NOT NULL",
                  Column("session_id", uncollected)),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE id = ? AND revoked_at IS NULL", Column("session_id", collected)),
            1)
      << "a collected session lives on";
  EXPECT_TRUE(FailsWith(accounts().DevicePoll(uncollected.device_code, kDevice.ip), ErrDeviceExpired));

  // The clock is now 24 hours and about 2 seconds past the old codes' expiry, so they are deleted.
  // The fresh code expired some ten minutes later than they did, so this run marks it expired but
  // keeps the row.
  clock_.Advance(24h + 2s);
  EXPECT_EQ(accounts().ExpireDeviceCodes().value(), 1) << "the fresh one";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_codes WHERE user_code <> ?", fresh.user_code), 0);
  EXPECT_EQ(Column("status", fresh), "expired") << "kept for a day after its expiry";
}

TEST_F(DeviceCodesTest, ASweepThatLosesToTheCollectingPollLeavesItsSessionAlone) {
  DeviceCodes codes = Start();
  ASSERT_TRUE(accounts().DeviceApprove(approver_, codes.user_code, kClient));
  clock_.Advance(10min + 1ms);
  // The change is the update a collecting poll makes. The sweep has read 'approved', so its own
  // update matches nothing and the revocation that depends on it is skipped.
  auto swept = LosingTo("UPDATE device_codes SET status = 'consumed', token_sealed = NULL WHERE user_code = ?", codes,
                        [&] { return accounts().ExpireDeviceCodes(); });
  EXPECT_TRUE(swept) << swept.error().Message();
  EXPECT_EQ(Column("status", codes), "consumed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE id = ? AND revoked_at IS NULL", Column("session_id", codes)), 1)
      << "the device holds this session";
}

TEST_F(DeviceCodesTest, ADenialThatLosesToAnApprovalIsNotAnsweredAsDone) {
  DeviceCodes codes = Start();
  // Only the status is changed, with no session behind it; that is enough to make the denial's
  // conditional update miss.
  Status denied = LosingTo("UPDATE device_codes SET status = 'approved' WHERE user_code = ?", codes,
                           [&] { return accounts().DeviceDeny(approver_, codes.user_code, kClient); });
  EXPECT_TRUE(FailsWith(denied, ErrUnknownDeviceCode));
  EXPECT_EQ(Column("status", codes), "approved");
  EXPECT_EQ(AuditCount("auth.device_code_deny", "success"), 0);
}

TEST_F(DeviceCodesTest, AnApprovalThatLosesARaceRevokesTheSessionItMade) {
  DeviceCodes codes = Start();
  // The lookup sees a pending code, and the new session can be written only once the denial has
  // committed. The update on the code then finds no pending row, and the session must be revoked.
  auto approved = LosingTo("UPDATE device_codes SET status = 'denied' WHERE user_code = ?", codes,
                           [&] { return accounts().DeviceApprove(approver_, codes.user_code, kClient); });
  EXPECT_TRUE(FailsWith(approved, ErrUnknownDeviceCode));
  EXPECT_EQ(Column("status", codes), "denied");
  // Counting by the "tv" profile leaves the approver's own session out.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE client_profile = ? AND revoked_at IS NULL", "tv"), 0);
  EXPECT_EQ(AuditCount("auth.device_code_approve", "success"), 0);
}

}  // namespace
}  // namespace tallowmere::auth
