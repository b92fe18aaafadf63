// The visitor's side of a link: resolving, unlocking, viewer sessions,
// download counting, access history, handoff codes and their clean-up.
#include <fmt/format.h>

#include <chrono>

#include "ids/ids.h"
#include "kernel/text.h"
#include "links/internal.h"
#include "links/links.h"
#include "users/fold.h"

namespace tallowmere::links {
namespace {

using namespace std::chrono_literals;

// An upper bound: Open shortens a session that would outlast its link.
constexpr auto kSessionLifetime = 12h;
constexpr auto kHandoffLifetime = 60s;
constexpr auto kLockout = 15min;
// Must stay longer than kLockout, or the clean-up could delete a row whose lock is still running.
constexpr auto kAttemptIdle = 24h;
constexpr int kFailuresToLock = 5;
constexpr size_t kMaxUserAgentBytes = 512;
// How long an unlock waits for its turn at the password check before it is answered with ErrBusy.
constexpr auto kPasswordCheckWait = 250ms;
// A history row a minute per session, item and action is history enough.
constexpr auto kAccessRowEvery = 1min;
// A live handoff code is given again while the app has this long to use it.
constexpr auto kHandoffReuseLeft = 20s;

}  // namespace

// Looks the link up by the hash of its token and skips nodes in the trash. Usable then decides
// whether the loaded link may still be used.
Result<Link> Service::Resolve(std::string_view token) {
  // Both bounds are accepted lengths; anything outside them is answered without hashing or a
  // query.
  if (token.size() < 32 || token.size() > 64) return Fail(ErrNotFound);
  return Usable(TRY(Load("WHERE l.token_hash = ? AND n.trashed_at IS NULL", ids::Hash(token))));
}

// Checks go from cheap to costly: sign-in, recipient, lockout, then the password hash. Only after
// them does one write transaction count the use and create the session. The returned token exists
// in plain form only in the result, since the table gets its hash.
Result<Opened> Service::Open(const Link& link, std::string_view password, std::string_view user_id,
                             std::string_view user_email, std::string_view ip, std::string_view user_agent) {
  const db::Instant now = now_();
  if (link.require_login) {
    if (user_id.empty()) return Fail(ErrSignInRequired);
    // Only the visitor's address is folded, because the link's is stored trimmed and in lower
    // case.
    if (!link.recipient_email.empty() && users::Lower(users::TrimSpace(user_email)) != link.recipient_email) {
      (void)RecordAccess(db_, link.id, "denied", "", {.ip = std::string(ip), .user_agent = std::string(user_agent),
                                                     .user_id = std::string(user_id)}, "recipient mismatch", now);
      return Fail(ErrWrongRecipient);
    }
  }
  if (link.has_password) {
    // Comes before the password check, so during a lockout even the right password is refused and
    // no Argon2 work is spent.
    if (TRY(Throttled(link.id, ip, now))) return Fail(ErrTooManyAttempts);
    // A missing password is a prompt and not an attempt: it adds neither a failure nor a history
    // row.
    if (password.empty()) return Fail(ErrPasswordRequired);
    // The pass is held until the password block ends, which bounds how many costly checks run at
    // once. Giving up here is not counted as a failure.
    const std::optional<Gate::Pass> pass = password_checks_.Enter(kPasswordCheckWait);
    if (!pass) return Fail(ErrBusy);
    const auth::Verification verified = TRY(auth::VerifyPassword(password, link.password_hash, argon_));
    if (!verified.match) {
      // Written outside any transaction, so the failure stays on record although the call itself
      // fails. A right password later deletes this address's row, so its count starts over.
      Failure(link.id, ip, now);
      (void)RecordAccess(db_, link.id, "unlock_failed", "", {.ip = std::string(ip), .user_agent = std::string(user_agent),
                                                            .user_id = std::string(user_id)}, "", now);
      return Fail(ErrWrongPassword);
    }
    (void)db_.Exec("DELETE FROM share_link_attempts WHERE link_id = ? AND ip = ?", link.id, ip);
  }

  // Reads the count and then writes: a deferred transaction would lose its
  // snapshot to a concurrent unlock and fail busy instead of waiting.
  auto tx = TRY(db_.BeginWrite());
  // The link was loaded earlier, so the count and the revocation are read again under the write
  // lock. A link revoked in between gives no row and is reported as not found.
  auto row = tx.QueryRow("SELECT use_count, COALESCE(max_uses,0) FROM share_links WHERE id = ? AND revoked_at IS NULL",
                         link.id);
  if (!row) return row.error().Is(db::ErrNoRows) ? Fail(ErrNotFound) : Fail(row.error());
  // A maximum of 0 means no limit. With a maximum of 3, a count of 2 passes and becomes 3, and the
  // next open is refused.
  if (row->Int(1) >= 1 && row->Int(0) >= row->Int(1)) return Fail(ErrUseLimitReached);
  Opened opened{.session = {.id = ids::New(), .link_id = link.id, .user_id = std::string(user_id),
                            .expires_at = now + kSessionLifetime},
                .token = ids::Secret(32)};
  // With one hour left on the link, the session ends in one hour and not in twelve.
  if (!link.expires.IsZero() && link.expires < opened.session.expires_at) opened.session.expires_at = link.expires;
  TRY(tx.Exec("INSERT INTO share_link_sessions (id, link_id, token_hash, user_id, ip, created_at, expires_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?)",
              opened.session.id, link.id, ids::Hash(opened.token), NullIfEmpty(user_id), NullIfEmpty(ip), now,
              opened.session.expires_at));
  TRY(tx.Exec("UPDATE share_links SET use_count = use_count + 1, last_access_at = ?, updated_at = ? WHERE id = ?", now,
              now, link.id));
  // Unlike the rows for refusals, this one must succeed: session, use count and history are
  // committed together or not at all.
  TRY(RecordAccess(tx, link.id, link.has_password ? "unlock" : "open", "",
                   {.session_id = opened.session.id, .ip = std::string(ip), .user_agent = std::string(user_agent),
                    .user_id = std::string(user_id)}, "", now));
  TRY(tx.Commit());
  return opened;
}

// An address without a row is not locked. A row whose locked_until is NULL has to compare as not
// later than now, or a single failure would lock. At the very instant of locked_until the lock is
// over.
Result<bool> Service::Throttled(std::string_view link_id, std::string_view ip, db::Instant now) {
  auto row = db_.QueryRow("SELECT locked_until FROM share_link_attempts WHERE link_id = ? AND ip = ?", link_id, ip);
  if (!row) return row.error().Is(db::ErrNoRows) ? Result<bool>(false) : Fail(row.error());
  return now < row->Time(0);
}

// One upsert, so concurrent failures are not lost. In the update, failures is still the old value:
// at 4, failures + 1 is 5 and sets the lock. The lock does not reset the count, so after it runs
// out the next wrong password gives 6 and locks again at once. A result that cannot be written is
// ignored.
void Service::Failure(std::string_view link_id, std::string_view ip, db::Instant now) {
  (void)db_.Exec(
      "INSERT INTO share_link_attempts (link_id, ip, failures, locked_until, updated_at) VALUES (?, ?, 1, NULL, ?) "
      "ON CONFLICT (link_id, ip) DO UPDATE SET failures = failures + 1, updated_at = excluded.updated_at, "
      "locked_until = CASE WHEN failures + 1 >= ? THEN ? ELSE locked_until END",
      link_id, ip, now, kFailuresToLock, now + kLockout);
}

Result<ViewerSession> Service::ValidateSession(const Link& link, std::string_view token) {
  if (token.empty()) return Fail(ErrViewerSessionInvalid);
  // The link is part of the condition, so a session token from one link does not work on another.
  auto row = db_.QueryRow(
      "SELECT id, link_id, user_id, expires_at FROM share_link_sessions WHERE token_hash = ? AND link_id = ?",
      ids::Hash(token), link.id);
  if (!row) return row.error().Is(db::ErrNoRows) ? Fail(ErrViewerSessionInvalid) : Fail(row.error());
  ViewerSession session{.id = row->Text(0), .link_id = row->Text(1), .user_id = row->Text(2), .expires_at = row->Time(3)};
  // Expired rows stay in the table until the clean-up, so the time is checked here. The session is
  // over at the exact instant of its expiry.
  if (!(now_() < session.expires_at)) return Fail(ErrViewerSessionInvalid);
  return session;
}

// Counts each file once per session against the link's limit. The inner block ends the transaction
// before the denial is recorded, so a refused download leaves no mark that it was counted.
Status Service::CountDownload(const Link& link, std::string_view node_id, const Visitor& visitor) {
  const db::Instant now = now_();
  {
    auto tx = TRY(db_.BeginWrite());
    // Without a session there is nothing to remember it by, so each call counts.
    if (!visitor.session_id.empty()) {
      const auto first = TRY(tx.Exec("INSERT OR IGNORE INTO share_link_downloads (session_id, node_id) VALUES (?, ?)",
                                     visitor.session_id, node_id));
      // Nothing was changed, so leaving without a commit loses nothing. Repeated requests for one
      // file pass even when the limit has since been reached.
      if (first.rows_affected == 0) return {};  // this session's download of the file is counted
    }
    // The limit is tested in the statement that raises the count, so two downloads cannot both
    // take the last place. With a maximum of 1, a count of 0 becomes 1 and the next call changes
    // no row.
    const auto counted = TRY(tx.Exec(
        "UPDATE share_links SET download_count = download_count + 1, last_access_at = ? WHERE id = ? AND revoked_at "
        "IS NULL AND (max_downloads IS NULL OR download_count < max_downloads)",
        now, link.id));
    if (counted.rows_affected == 1) {
      TRY(RecordAccess(tx, link.id, "download", node_id, visitor, "", now));
      return tx.Commit();
    }
  }
  (void)RecordAccess(db_, link.id, "denied", node_id, visitor, "download limit", now);
  return Fail(ErrDownloadLimitReached);
}

// History must not get in the visitor's way, so every failure in here is dropped. Both writes
// share a transaction, and an early return leaves neither.
void Service::Record(const Link& link, std::string_view action, std::string_view node_id, const Visitor& visitor,
                     std::string_view detail) {
  const db::Instant now = now_();
  if (!visitor.session_id.empty()) {
    // The node is compared with IS because an empty node id is stored as NULL, which = would never
    // match.
    auto seen = db_.QueryRow(
        "SELECT 1 FROM share_link_access WHERE session_id = ? AND node_id IS ? AND action = ? AND ts > ? LIMIT 1",
        visitor.session_id, NullIfEmpty(node_id), action, now - kAccessRowEvery);
    // Only a row that was found stops the write; a failed query goes on and records.
    if (seen) return;
  }
  auto tx = db_.BeginWrite();
  if (!tx) return;
  if (!RecordAccess(*tx, link.id, action, node_id, visitor, detail, now)) return;
  if (!tx->Exec("UPDATE share_links SET last_access_at = ? WHERE id = ?", now, link.id)) return;
  (void)tx->Commit();
}

// Takes a querier, so that a caller can write the row inside its open transaction or, for denials,
// directly. Empty texts become NULL, and the user agent is cut to its byte limit.
Status Service::RecordAccess(db::Querier& q, std::string_view link_id, std::string_view action,
                             std::string_view node_id, const Visitor& visitor, std::string_view detail,
                             db::Instant now) {
  TRY(q.Exec("INSERT INTO share_link_access (link_id, ts, action, node_id, ip, user_agent, user_id, detail, session_id) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
             link_id, now, action, NullIfEmpty(node_id), NullIfEmpty(visitor.ip),
             NullIfEmpty(CutUTF8(visitor.user_agent, kMaxUserAgentBytes)), NullIfEmpty(visitor.user_id),
             NullIfEmpty(detail), NullIfEmpty(visitor.session_id)));
  return {};
}

// The session token must belong to the given session. With another one, a reused nonce would yield
// a code whose hash is in no row.
Result<std::string> Service::IssueHandoff(const Link& link, const ViewerSession& session,
                                          std::string_view session_token) {
  const db::Instant now = now_();
  // The code is derived from the session's secret and a stored nonce, so a
  // reloaded landing can be given its live code again without storing it.
  auto code_of = [&](std::string_view nonce) { return ids::Hash(fmt::format("{}:{}", session_token, nonce)).substr(0, 32); };
  const auto live = TRY(db_.QueryAll(
      "SELECT nonce, expires_at FROM handoff_codes WHERE session_id = ? AND used_at IS NULL AND nonce IS NOT NULL",
      session.id));
  for (const db::Row& row : live) {
    // A code issued at second 0 expires at 60 and is given again until just before second 40. At
    // 40 exactly 20 seconds are left, which is not enough, and a new one is made.
    if (now + kHandoffReuseLeft < row.Time(1)) return code_of(row.Text(0));
  }
  const std::string nonce = ids::Secret(16);
  const std::string code = code_of(nonce);
  // The row holds the nonce and the code's hash, and the code cannot be rebuilt from these without
  // the session token.
  TRY(db_.Exec("INSERT INTO handoff_codes (code_hash, kind, target_id, session_id, nonce, created_at, expires_at) "
               "VALUES (?, 'link', ?, ?, ?, ?, ?)",
               ids::Hash(code), link.id, session.id, nonce, now, now + kHandoffLifetime));
  return code;
}

// Trades a one-time code for the link's own token, not for a session token.
Result<std::string> Service::ExchangeHandoff(std::string_view code) {
  const db::Instant now = now_();
  const std::string hash = ids::Hash(code);
  // Marking is one statement, so only one exchange wins; the expiry is then
  // decided by instants, since time text sorts wrongly within one second.
  const auto marked = TRY(db_.Exec(
      "UPDATE handoff_codes SET used_at = ? WHERE code_hash = ? AND kind = 'link' AND used_at IS NULL", now, hash));
  // Unknown and already used codes look the same to the caller.
  if (marked.rows_affected == 0) return Fail(ErrNotFound);
  const db::Row row = TRY(db_.QueryRow("SELECT target_id, expires_at FROM handoff_codes WHERE code_hash = ?", hash));
  // The code is already marked by now, so it stays spent if this or a later step fails.
  if (!(now < row.Time(1))) return Fail(ErrNotFound);
  // The link may have been trashed or changed since the code was issued, so it is loaded and
  // judged again.
  Result<Link> l = Load("WHERE l.id = ? AND n.trashed_at IS NULL", row.Text(0));
  if (l) l = Usable(std::move(*l));
  if (!l) return Fail(ErrNotFound);
  auto token = ring_.Decrypt(keys::kPurposeShareLinkToken, l->token_enc);
  if (!token) return Fail(ErrNotFound);
  return std::move(*token);
}

// The result counts sessions only. If removing those fails the rest is skipped, while failures in
// the other clean-ups are ignored.
Result<int64_t> Service::ExpireSessions() {
  const db::Instant now = now_();
  const int64_t sessions = TRY(DeleteBefore("SELECT id, expires_at FROM share_link_sessions WHERE expires_at < ?",
                                            "DELETE FROM share_link_sessions WHERE id = ?", now));
  (void)DeleteBefore("SELECT code_hash, expires_at FROM handoff_codes WHERE expires_at < ?",
                     "DELETE FROM handoff_codes WHERE code_hash = ?", now);
  (void)DeleteBefore("SELECT link_id || ' ' || ip, updated_at FROM share_link_attempts WHERE updated_at < ?",
                     "DELETE FROM share_link_attempts WHERE link_id || ' ' || ip = ?", now - kAttemptIdle);
  // Days of history need no exact second.
  (void)db_.Exec("DELETE FROM share_link_access WHERE ts < ?", now - access_retention);
  return sessions;
}

// The select must give the key first and the time second and take the cutoff as its one parameter;
// the remove statement takes that key. This is why attempts, keyed by link and address, are joined
// into one text.
Result<int64_t> Service::DeleteBefore(std::string_view select, std::string_view remove, db::Instant cutoff) {
  // Time text sorts wrongly within one second, so the query takes a second
  // more and the instants decide.
  const auto rows = TRY(db_.QueryAll(select, cutoff + 1s));
  int64_t removed = 0;
  for (const auto& r : rows) {
    if (!(r.Time(1) < cutoff)) continue;
    // There is no transaction around the loop, so rows already deleted stay deleted when a later
    // one fails.
    removed += TRY(db_.Exec(remove, r.Text(0))).rows_affected;
  }
  return removed;
}

}  // namespace tallowmere::links
