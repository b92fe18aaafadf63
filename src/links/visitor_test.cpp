/*
 * Tests what a visitor can do with a share link: resolve its token, unlock it into a viewer
 * session, download, leave history and trade a handoff code. Most tests make a link with
 * MustCreate, turn it into the visitor's view with MustResolve and then call links_ directly. They
 * check the returned error and also the rows left in the database, because a refusal must not
 * leave half its work behind. Time moves through clock_, so expiry can be tested on its exact
 * boundary.
 */
#include <atomic>
#include <thread>

#include "links/test_fixture.h"

namespace tallowmere::links::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(LinkTest, ResolveFindsOnlyWellFormedTokensOfLiveLinks) {
  const Link link = MustCreate(Input());
  // The cases are too short, too long, a character outside the token alphabet, a real token with
  // its first three bytes zeroed, a fresh secret that belongs to no link, and nothing at all. The
  // explicit length 3 is needed because a string built from the literal alone would end at its
  // first NUL.
  const std::string bad[] = {std::string(31, 'a'), std::string(65, 'a'), std::string(43, '*'),
                             std::string("\0\0\0", 3) + link.token.substr(3), ids::Secret(32), ""};
  for (const auto& token : bad) EXPECT_TRUE(Refused(links_.Resolve(token), ErrNotFound)) << token.size();
  const Link found = MustResolve(link);
  EXPECT_EQ(found.id, link.id);
  // The resolved link carries no token, so a test that needs it later must keep the link that
  // MustCreate returned.
  EXPECT_TRUE(found.token.empty());

  // Trashing the shared folder hides the link without destroying it: after the restore the same
  // token resolves again.
  ASSERT_TRUE(tree_.Trash(folder_.id, alice_, "", ""));
  EXPECT_TRUE(Refused(links_.Resolve(link.token), ErrNotFound));
  ASSERT_TRUE(tree_.Restore(folder_.id, alice_, "", ""));
  EXPECT_TRUE(links_.Resolve(link.token));
}

TEST_F(LinkTest, ResolveRefusesByState) {
  CreateInput expiring = Input();
  expiring.expires_at = clock_.Now() + 1h;
  const Link expired = MustCreate(expiring);
  const Link revoked = MustCreate(Input());
  ASSERT_TRUE(links_.Revoke(revoked.id, "", "", alice_));
  CreateInput downloads = Input();
  downloads.max_downloads = 1;
  const Link downloaded = MustCreate(downloads);
  ASSERT_TRUE(links_.CountDownload(MustResolve(downloaded), file_.id, {}));
  // This lands exactly on expires_at, so the check below also fixes the boundary: a link is
  // already expired at that instant.
  clock_.Advance(1h);

  EXPECT_TRUE(Refused(links_.Resolve(expired.token), ErrExpired));
  EXPECT_TRUE(Refused(links_.Resolve(revoked.token), ErrRevoked));
  // Downloads are refused one by one; the link still resolves and opens.
  const Link still = MustResolve(downloaded);
  EXPECT_EQ(still.state, "exhausted");
  EXPECT_TRUE(Unlock(still, ""));
  // The refused download must still leave a history row, and the row must name the file that was
  // asked for.
  EXPECT_TRUE(Refused(links_.CountDownload(still, file_.id, {.ip = "203.0.113.9"}), ErrDownloadLimitReached));
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM share_link_access WHERE link_id = ? AND action = 'denied' "
                    "AND detail = 'download limit' AND node_id IS NOT NULL", downloaded.id), 1);
}

TEST_F(LinkTest, TheNthUnlockRefusesNewVisitorsButKeepsItsSessions) {
  CreateInput in = Input();
  in.password = "secret1";
  in.max_uses = 3;
  const Link link = MustCreate(in);
  std::vector<Opened> sessions;
  for (int i = 0; i < 3; ++i) {
    // The link is resolved anew for every unlock, as each visitor would do; the third unlock is
    // the last that max_uses = 3 admits.
    auto opened = Unlock(MustResolve(link), "secret1");
    ASSERT_TRUE(opened) << opened.error().Message();
    sessions.push_back(*opened);
  }
  const Link used_up = MustResolve(link);
  EXPECT_TRUE(OutOfUses(used_up));
  for (const Opened& opened : sessions) EXPECT_TRUE(links_.ValidateSession(used_up, opened.token));
  // The password is right here, so the refusal can come only from the use limit. The two counts
  // below stay at 3, which shows that a refused unlock neither uses up the link nor logs an
  // unlock.
  EXPECT_TRUE(Refused(Unlock(used_up, "secret1"), ErrUseLimitReached));
  EXPECT_EQ(CountOf("SELECT use_count FROM share_links WHERE id = ?", link.id), 3);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM share_link_access WHERE link_id = ? AND action = 'unlock'", link.id), 3);
}

TEST_F(LinkTest, FiveFailuresLockAnAddressForFifteenMinutes) {
  CreateInput in = Input();
  in.password = "secret1";
  const Link link = MustResolve(MustCreate(in));
  const std::string ip = "203.0.113.9";
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Refused(Unlock(link, "wrong!", ip), ErrWrongPassword));
  // An empty password is not counted as a failure. If it were, it would be the fifth one and the
  // wrong password on the next line would already meet the lock.
  EXPECT_TRUE(Refused(Unlock(link, "", ip), ErrPasswordRequired));  // not locked yet
  EXPECT_TRUE(Refused(Unlock(link, "wrong!", ip), ErrWrongPassword));
  EXPECT_TRUE(Refused(Unlock(link, "secret1", ip), ErrTooManyAttempts));
  EXPECT_TRUE(Refused(Unlock(link, "", ip), ErrTooManyAttempts));
  // The lock belongs to one address, so another visitor still gets in. That success does not clear
  // the first address's failures, and the two attempts refused while locked were not added: the
  // total stays at 5.
  EXPECT_TRUE(Unlock(link, "secret1", "198.51.100.1"));
  EXPECT_EQ(links_.FailedAttempts(link.id), 5);

  // Exactly 15 minutes end the lock but not the count, so a single further failure is enough to
  // lock the address again.
  clock_.Advance(15min);
  EXPECT_TRUE(Refused(Unlock(link, "wrong!", ip), ErrWrongPassword));
  EXPECT_TRUE(Refused(Unlock(link, "secret1", ip), ErrTooManyAttempts));  // locked again at once
  clock_.Advance(15min);
  EXPECT_TRUE(Unlock(link, "secret1", ip));
  // A successful unlock removes the stored failures. Had they survived, the wrong password on the
  // next line would lock the address and the right one after it would be refused.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM share_link_attempts WHERE link_id = ?", link.id), 0);
  EXPECT_TRUE(Refused(Unlock(link, "wrong!", ip), ErrWrongPassword));
  EXPECT_TRUE(Unlock(link, "secret1", ip));  // the counter started again
}

TEST_F(LinkTest, SignInAndRecipientRulesComeBeforeThePassword) {
  ASSERT_TRUE(db_.pool->Exec("UPDATE users SET email = 'ada@example.com' WHERE id = ?", bob_.user_id));
  CreateInput in = Input();
  in.password = "secret1";
  in.recipient_email = "Ada@Example.com";
  const Link link = MustResolve(MustCreate(in));
  // Both the sign-in and the password are wrong here; the expected error shows that the sign-in is
  // checked first.
  EXPECT_TRUE(Refused(links_.Open(link, "wrong!", "", "", "", ""), ErrSignInRequired));
  // Bob's row in users now holds the matching address, yet an empty email argument is refused: the
  // comparison goes by the address passed to Open, not by the stored one.
  EXPECT_TRUE(Refused(links_.Open(link, "secret1", bob_.user_id, "", "", ""), ErrWrongRecipient));
  EXPECT_TRUE(Refused(links_.Open(link, "secret1", bob_.user_id, "eve@example.com", "", ""), ErrWrongRecipient));
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM share_link_access WHERE link_id = ? AND action = 'denied' "
                    "AND detail = 'recipient mismatch'", link.id), 2);
  // Letter case and surrounding blanks, including the tab, must not matter when the addresses are
  // compared.
  auto opened = links_.Open(link, "secret1", bob_.user_id, "  ADA@example.COM\t", "", "");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->session.user_id, bob_.user_id);

  CreateInput signed_in = Input();
  signed_in.require_login = true;
  const Link any = MustResolve(MustCreate(signed_in));
  auto session = links_.Open(any, "", bob_.user_id, "", "203.0.113.9", "visitor/1");
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ(links_.ValidateSession(any, session->token)->user_id, bob_.user_id);
  auto history = links_.History(any.id, 10, alice_);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  // A link without a password logs "open", while the password link in the unlock test above logs
  // "unlock".
  EXPECT_EQ(history->front().action, "open");
  EXPECT_EQ(history->front().user_id, bob_.user_id);
}

TEST_F(LinkTest, ViewerSessionsLiveTwelveHoursButNeverPastTheLink) {
  const Link open = MustResolve(MustCreate(Input()));
  CreateInput in = Input();
  in.expires_at = clock_.Now() + 1h;
  const Link short_lived = MustResolve(MustCreate(in));
  const Opened a = Unlock(open, "").value();
  const Opened b = Unlock(short_lived, "").value();
  EXPECT_EQ(a.session.expires_at, clock_.Now() + 12h);
  // The link ends after 1 hour, which is earlier than the usual 12, so the session takes the
  // link's own end.
  EXPECT_EQ(b.session.expires_at, in.expires_at);

  EXPECT_TRUE(links_.ValidateSession(open, a.token));
  EXPECT_TRUE(Refused(links_.ValidateSession(open, b.token), ErrViewerSessionInvalid));  // another link's
  EXPECT_TRUE(Refused(links_.ValidateSession(open, ""), ErrViewerSessionInvalid));
  // The session ends at exactly 12 hours, not just after them.
  clock_.Advance(12h);
  EXPECT_TRUE(Refused(links_.ValidateSession(open, a.token), ErrViewerSessionInvalid));
}

TEST_F(LinkTest, ALinkRevokedDuringOpenIsNotFoundAndNothingIsWritten) {
  // Resolving before the revocation leaves a stale copy that still looks live. Unlock must
  // therefore look at the stored link again, and it answers ErrNotFound rather than ErrRevoked.
  const Link link = MustResolve(MustCreate(Input()));
  ASSERT_TRUE(links_.Revoke(link.id, "", "", alice_));
  EXPECT_TRUE(Refused(Unlock(link, ""), ErrNotFound));
  EXPECT_EQ(CountOf("SELECT use_count FROM share_links WHERE id = ?", link.id), 0);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM share_link_sessions WHERE link_id = ?", link.id), 0);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM share_link_access WHERE link_id = ?", link.id), 0);
}

TEST_F(LinkTest, RecordCutsTheUserAgentAtACodePointAndRefusesUnknownActions) {
  const Link link = MustResolve(MustCreate(Input()));
  // The text is 511 bytes of 'a', then a two-byte character, then "tail". A cut after byte 512
  // would leave the lone lead byte \xc3, so the whole character has to go and 511 bytes remain.
  links_.Record(link, "preview", file_.id,
                {.ip = "203.0.113.9", .user_agent = std::string(511, 'a') + "\xc3\xa9" + "tail"}, "");
  // Record returns nothing to check here, so the refusal shows only in the history holding one row
  // instead of two.
  links_.Record(link, "rename", file_.id, {}, "");
  auto history = links_.History(link.id, 10, alice_);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().user_agent, std::string(511, 'a'));
  EXPECT_EQ(history->front().node_id, file_.id);
  EXPECT_EQ(links_.GetForOwner(link.id, alice_)->last_access_at, db::FormatTime(clock_.Now()));
}

TEST_F(LinkTest, AHandoffCodeExchangesOnceWithinItsMinute) {
  const Link created = MustCreate(Input());
  const Link link = MustResolve(created);
  const std::string code = Handoff(link);
  EXPECT_EQ(code.size(), 32u);
  // The exchange gives back the link's own token, which is why the link from MustCreate is kept.
  // On failure value_or turns the error into a plain mismatch.
  EXPECT_EQ(links_.ExchangeHandoff(code).value_or("refused"), created.token);
  EXPECT_TRUE(Refused(links_.ExchangeHandoff(code), ErrNotFound));
  EXPECT_TRUE(Refused(links_.ExchangeHandoff("unknown"), ErrNotFound));

  const std::string late = Handoff(link);
  // At exactly 60 seconds the code is already dead.
  clock_.Advance(60s);
  EXPECT_TRUE(Refused(links_.ExchangeHandoff(late), ErrNotFound));

  const std::string revoked = Handoff(link);
  ASSERT_TRUE(links_.Revoke(link.id, "", "", alice_));
  EXPECT_TRUE(Refused(links_.ExchangeHandoff(revoked), ErrNotFound));
  // The exchange for a revoked link is refused but still marks the code as used. The row is found
  // through the hash, since the table stores no plain code under this column.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM handoff_codes WHERE code_hash = ? AND used_at IS NOT NULL", ids::Hash(revoked)), 1);
}

// A viewer session's download of a file counts once, however many ranges
// or retries it takes, and goes on after the limit is reached.
TEST_F(LinkTest, AFileCountsOnceAgainstTheDownloadLimitPerSession) {
  CreateInput in = Input();
  in.max_downloads = 2;
  const Link link = MustResolve(MustCreate(in));
  const files::Node other = MustUpload(folder_.id, "dunes.jpg", "more jpeg", alice_);
  const Opened first = Unlock(link, "").value();
  const Opened second = Unlock(link, "").value();
  const Visitor one{.session_id = first.session.id}, two{.session_id = second.session.id};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(links_.CountDownload(link, file_.id, one)) << i;
  EXPECT_EQ(CountOf("SELECT download_count FROM share_links WHERE id = ?", link.id), 1);
  ASSERT_TRUE(links_.CountDownload(link, other.id, one));
  // The limit of 2 was used up by the first session's two files. The second session is refused
  // even for a file already counted, because the count is kept per session.
  EXPECT_TRUE(Refused(links_.CountDownload(link, file_.id, two), ErrDownloadLimitReached));
  EXPECT_TRUE(links_.CountDownload(link, other.id, one)) << "its own download resumes past the limit";
  EXPECT_EQ(CountOf("SELECT download_count FROM share_links WHERE id = ?", link.id), 2);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM share_link_access WHERE link_id = ? AND action = 'download'", link.id), 2);
}

// Browsing writes a history row a minute per session, item and action, and
// history past the retention goes with the clean-up.
TEST_F(LinkTest, HistoryIsWrittenOnceAMinuteAndPrunedPastItsRetention) {
  const Link link = MustResolve(MustCreate(Input()));
  const Opened opened = Unlock(link, "").value();
  const Visitor visitor{.session_id = opened.session.id};
  // Unlock wrote an "open" row of its own, which is left out so that only the recorded browsing is
  // counted.
  const std::string rows = "SELECT COUNT(*) FROM share_link_access WHERE link_id = ? AND action != 'open'";
  for (int i = 0; i < 3; ++i) links_.Record(link, "preview", file_.id, visitor, "");
  links_.Record(link, "list", folder_.id, visitor, "");
  links_.Record(link, "preview", file_.id, {.session_id = "another"}, "");
  // Three previews in one session make one row, the listing makes a second and the preview from
  // another session a third.
  EXPECT_EQ(CountOf(rows, link.id), 3);
  clock_.Advance(61s);
  links_.Record(link, "preview", file_.id, visitor, "");
  EXPECT_EQ(CountOf(rows, link.id), 4);
  EXPECT_EQ(links_.GetForOwner(link.id, alice_)->last_access_at, db::FormatTime(clock_.Now()));

  links_.access_retention = std::chrono::hours(24);
  // The first three rows are now 61 s + 24 h - 30 s old, 31 seconds past the retention; the fourth
  // is 30 seconds short of it.
  clock_.Advance(24h - 30s);
  ASSERT_TRUE(links_.ExpireSessions());
  EXPECT_EQ(CountOf(rows, link.id), 1) << "only the row of the last minute is younger than a day";
}

// A reloaded landing is given its session's live code again; a used or
// nearly expired code is replaced, and each session has its own.
TEST_F(LinkTest, ALiveHandoffCodeIsGivenAgainToItsSession) {
  const Link link = MustResolve(MustCreate(Input()));
  const Opened opened = Unlock(link, "").value();
  auto issue = [&] { return links_.IssueHandoff(link, opened.session, opened.token).value(); };
  const std::string code = issue();
  EXPECT_EQ(issue(), code);
  EXPECT_NE(Handoff(link), code);
  // Giving the code again must not add a second row for the session.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM handoff_codes WHERE session_id = ?", opened.session.id), 1);
  ASSERT_TRUE(links_.ExchangeHandoff(code));
  const std::string next = issue();
  EXPECT_NE(next, code);
  clock_.Advance(45s);
  EXPECT_NE(issue(), next) << "15 seconds are too few for the app";
}

// Time text sorts "...:00Z" after "...:00.3Z": expiry must be decided on
// instants, or a code lives on for part of a second and a live session goes.
TEST_F(LinkTest, ExpiryIsDecidedOnInstantsWithinOneSecond) {
  const Link link = MustResolve(MustCreate(Input()));
  AlignClock(0ns);  // the code expires on a whole second
  const std::string code = Handoff(link);
  // The expiry text ends in "00Z" and the current time in "00.3Z". Since '.' sorts before 'Z', a
  // text comparison would put the expiry in the future.
  clock_.Advance(60s + 300ms);
  EXPECT_TRUE(Refused(links_.ExchangeHandoff(code), ErrNotFound));
  // Leaves only the session opened below, so that ExpireSessions can be checked for exact counts.
  ASSERT_TRUE(db_.pool->Exec("DELETE FROM share_link_sessions"));

  AlignClock(500ms);  // the session expires at a half second
  const Opened opened = Unlock(link, "").value();
  clock_.Advance(12h - 500ms);  // a whole second, still before it
  EXPECT_EQ(links_.ExpireSessions().value(), 0);
  EXPECT_TRUE(links_.ValidateSession(link, opened.token));
  // One millisecond past the session's end.
  clock_.Advance(501ms);
  EXPECT_EQ(links_.ExpireSessions().value(), 1);
}

TEST_F(LinkTest, ExpireSessionsCountsOnlyViewerSessions) {
  CreateInput in = Input();
  in.password = "secret1";
  const Link link = MustResolve(MustCreate(in));
  ASSERT_TRUE(Unlock(link, "secret1"));
  const Opened opened = Unlock(link, "secret1").value();
  ASSERT_TRUE(links_.IssueHandoff(link, opened.session, opened.token));
  EXPECT_TRUE(Refused(Unlock(link, "wrong!", "198.51.100.1"), ErrWrongPassword));
  clock_.Advance(23h);
  // Only the two sessions are counted. The handoff code is deleted in the same call but does not
  // appear in the result.
  EXPECT_EQ(links_.ExpireSessions().value(), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM handoff_codes"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM share_link_attempts"), 1);  // idle under 24 hours
  // The failed attempt is now 24 hours and 1 ms old and is cleared away, again without being
  // counted.
  clock_.Advance(1h + 1ms);
  EXPECT_EQ(links_.ExpireSessions().value(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM share_link_attempts"), 0);
}

// Many callers at once on a file database: the limits hold exactly and no
// caller fails for a lost snapshot.
TEST_F(LinkTest, LimitsHoldUnderConcurrentCallers) {
  CreateInput in = Input();
  in.max_uses = 5;
  in.max_downloads = 10;
  const Link link = MustResolve(MustCreate(in));
  std::atomic<int> opened{0}, downloaded{0}, other{0};
  {
    // The inner scope matters: leaving it destroys the vector, which joins every jthread, so the
    // totals below are read after all the work is done.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&] {
        auto session = Unlock(link, "");
        if (session) {
          ++opened;
        } else if (!session.error().Is(ErrUseLimitReached)) {
          ++other;
          ADD_FAILURE() << session.error().Message();
        }
        // This runs whether or not the unlock succeeded. The empty visitor names no session, so
        // repeated downloads of the same file are not merged and 16 calls compete for 10 places.
        auto counted = links_.CountDownload(link, file_.id, {});
        if (counted) {
          ++downloaded;
        } else if (!counted.error().Is(ErrDownloadLimitReached)) {
          ++other;
          ADD_FAILURE() << counted.error().Message();
        }
      });
    }
  }
  EXPECT_EQ(opened, 5);
  EXPECT_EQ(downloaded, 10);
  EXPECT_EQ(other, 0);
  // The eleven refused callers must not leave a session behind.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM share_link_sessions WHERE link_id = ?", link.id), 5);
}

TEST_F(LinkTest, OfTwoRacingExchangesExactlyOneWins) {
  const Link link = MustResolve(MustCreate(Input()));
  for (int round = 0; round < 20; ++round) {
    // Every round needs a fresh code, as the previous one was used up by its winner.
    const std::string code = Handoff(link);
    std::atomic<int> won{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
          if (links_.ExchangeHandoff(code)) ++won;
        });
      }
    }
    EXPECT_EQ(won, 1);
  }
}

}  // namespace
}  // namespace tallowmere::links::testing
