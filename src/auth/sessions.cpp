// Turning tokens back into identities, signing out and the session list.
#include <algorithm>

#include "audit/audit.h"
#include "auth/internal.h"
#include "auth/service.h"
#include "auth/session_cache.h"
#include "ids/ids.h"

namespace tallowmere::auth {

Result<Principal> Service::Authenticate(std::string_view token) {
  std::shared_ptr<const Principal> principal = TRY(AuthenticateShared(token));
  return *principal;
}

// Hashes the token, asks the cache with that hash and falls back to LoadSession. One reading of
// the clock serves both, so they judge expiry at the same instant.
Result<std::shared_ptr<const Principal>> Service::AuthenticateShared(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return Fail(ErrSessionInvalid);
  const db::Instant now = Now();
  std::string token_hash = ids::Hash(token);
  if (std::shared_ptr<const Principal> cached = session_cache_->Get(token_hash, now)) return cached;
  return LoadSession(token_hash, now);
}

Result<std::shared_ptr<const Principal>> Service::LoadSession(std::string_view token_hash, db::Instant now) {
  // Read before the database: a change committed while this runs keeps the
  // principal out of the cache.
  const uint64_t generation = session_cache_->Generation();
  // One read transaction for the session and its user: one connection from
  // the pool per request instead of one per statement, and one snapshot.
  auto read = TRY(db_.Begin());
  // A revoked session is refused below, while a suspended one still loads and carries its flag and
  // reason in the principal for the caller to see.
  auto row = read.QueryRow(
      "SELECT id, user_id, client_profile, created_at, last_seen_at, expires_at, revoked_at IS NOT NULL, "
      "suspended_at IS NOT NULL, COALESCE(suspend_reason, '') FROM sessions WHERE token_hash = ?",
      token_hash);
  // Only a missing row means an invalid session. Other database errors pass through unchanged, so
  // that a failing store does not look like a sign-out.
  if (!row) return Fail(row.error().Is(db::ErrNoRows) ? Error(ErrSessionInvalid) : row.error());
  Session session{.id = row->Text(0),
                  .user_id = row->Text(1),
                  .client_profile = row->Text(2),
                  .created_at = row->Time(3),
                  .expires_at = row->Time(5),
                  .suspended = row->Bool(7),
                  .suspend_reason = row->Text(8)};
  if (row->Bool(6) || !(now < session.expires_at)) return Fail(ErrSessionInvalid);

  auto user = users::GetByID(read, session.user_id);
  if (!user) return Fail(user.error().Is(users::ErrNotFound) ? Error(ErrSessionInvalid) : user.error());
  if (user->status != users::kStatusActive) return Fail(ErrSessionInvalid);
  TRY(read.Commit());
  db::Instant last_seen = row->Time(4);
  // Runs after the read transaction and is best effort: if the UPDATE fails, the lookup still
  // succeeds and last_seen keeps its old value. It needs session.id, so it has to come before the
  // session is moved into the principal.
  if (now - last_seen > kLastSeenInterval &&
      db_.Exec("UPDATE sessions SET last_seen_at = ? WHERE id = ?", now, session.id)) {
    last_seen = now;
  }
  auto principal = std::make_shared<const Principal>(Principal{std::move(*user), std::move(session)});
  session_cache_->Put(std::string(token_hash), principal, last_seen, generation, now);
  return principal;
}

// Signing out a session that is already revoked changes no row but still succeeds and is recorded.
// A failed audit record, in contrast, returns before the commit.
Status Service::Logout(const Principal& principal, const Client& client) {
  auto tx = TRY(db_.BeginWrite());
  TRY(tx.Exec("UPDATE sessions SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL", Now(), principal.session.id));
  // The cache has to be cleared after the commit: a lookup between an earlier clearing and the
  // commit would read the unrevoked row under the new generation and store it.
  ForgetSessionsAfter(tx);
  TRY(audit::Record(tx, {.actor_user_id = principal.user.id,
                         .actor_session_id = principal.session.id,
                         .action = "auth.logout",
                         .ip = client.ip,
                         .user_agent = client.user_agent,
                         .result = audit::kSuccess}));
  return tx.Commit();
}

// Works inside the caller's transaction and leaves the commit to it, so the revocation stands or
// falls with the caller's other changes.
Status Service::RevokeAllSessions(db::Tx& tx, std::string_view user_id) {
  TRY(tx.Exec("UPDATE sessions SET revoked_at = ? WHERE user_id = ? AND revoked_at IS NULL", Now(), user_id));
  ForgetSessionsAfter(tx);
  return {};
}

// Spares the session that `principal` came in on; the caller commits here too.
Status Service::RevokeOtherSessions(db::Tx& tx, const Principal& principal, db::Instant now) {
  TRY(tx.Exec("UPDATE sessions SET revoked_at = ? WHERE user_id = ? AND id <> ? AND revoked_at IS NULL", now,
              principal.user.id, principal.session.id));
  ForgetSessionsAfter(tx);
  return {};
}

Result<std::vector<SessionInfo>> Service::ListSessions(const Principal& principal) {
  const db::Instant now = Now();
  // Stored times are texts that can sort wrongly within a second, so the query only narrows the
  // rows with TextBefore(now) and the comparison of instants in the loop decides.
  auto rows = TRY(db_.QueryAll(
      "SELECT id, client_profile, COALESCE(ip, ''), COALESCE(user_agent, ''), created_at, last_seen_at, expires_at, "
      "suspended_at IS NOT NULL, COALESCE(suspend_reason, '') FROM sessions "
      "WHERE user_id = ? AND revoked_at IS NULL AND expires_at > ?",
      principal.user.id, TextBefore(now)));
  std::vector<SessionInfo> sessions;
  for (const db::Row& row : rows) {
    SessionInfo info{.id = row.Text(0),
                     .client_profile = row.Text(1),
                     .ip = row.Text(2),
                     .user_agent = row.Text(3),
                     .created_at = row.Time(4),
                     .last_seen_at = row.Time(5),
                     .expires_at = row.Time(6),
                     .current = row.Text(0) == principal.session.id,
                     .suspended = row.Bool(7),
                     .suspend_reason = row.Text(8)};
    if (now < info.expires_at) sessions.push_back(std::move(info));
  }
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const SessionInfo& a, const SessionInfo& b) { return a.last_seen_at > b.last_seen_at; });
  return sessions;
}

Status Service::RevokeSession(const Principal& principal, std::string_view session_id, const Client& client) {
  auto tx = TRY(db_.BeginWrite());
  db::ExecResult revoked =
      TRY(tx.Exec("UPDATE sessions SET revoked_at = ? WHERE id = ? AND user_id = ? AND revoked_at IS NULL", Now(),
                  session_id, principal.user.id));
  // No row means an unknown id, another user's session or one already revoked. All three get the
  // same answer, so a caller cannot learn which ids exist.
  if (revoked.rows_affected == 0) return Fail(ErrSessionInvalid);
  ForgetSessionsAfter(tx);
  // Unlike in Logout, the result of the record is not checked here, so the revocation goes on to
  // its commit.
  RecordBestEffort(tx, {.actor_user_id = principal.user.id,
                        .actor_session_id = principal.session.id,
                        .action = "auth.session_revoked",
                        .object_type = "session",
                        .object_id = std::string(session_id),
                        .ip = client.ip,
                        .user_agent = client.user_agent,
                        .result = audit::kSuccess});
  return tx.Commit();
}

}  // namespace tallowmere::auth
