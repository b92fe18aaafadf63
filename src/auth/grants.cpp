// Administrators' time-limited, audited read access to a user's files.
#include <algorithm>

#include "audit/audit.h"
#include "auth/internal.h"
#include "auth/service.h"
#include "ids/ids.h"
#include "users/fold.h"

namespace tallowmere::auth {
namespace {

constexpr std::chrono::hours kGrantLifetime{1};
constexpr size_t kMinGrantReasonBytes = 8;
constexpr int kListedGrants = 200;

}  // namespace

// Checks run from cheap to costly: the reason and the session's profile need no lookup, then comes
// the caller's password, and only then the target user. A caller who fails the password check
// therefore learns nothing about whether user_id exists. The grant and its audit row are written
// in one transaction at the end.
Result<AccessGrant> Service::CreateAccessGrant(const Principal& caller, std::string_view user_id,
                                               std::string_view node_id, std::string_view reason,
                                               std::string_view password, const Client& client) {
  // The length is measured after trimming, so padding does not count: " sevenxx " is nine bytes
  // long but leaves seven and is refused.
  std::string_view why = users::TrimSpace(reason);
  if (why.size() < kMinGrantReasonBytes) {
    return Fail(ErrInvalidInput, "auth: a reason of at least 8 characters is required");
  }
  if (caller.session.client_profile == "tv") return Fail(ErrInvalidInput, "auth: not from a TV session");
  // Built before the password check because RequireCallerPassword takes it for the failure row.
  // The same event gets its success result and grant details further down, so both outcomes appear
  // under one action name.
  audit::Event event{.actor_user_id = caller.user.id,
                     .actor_session_id = caller.session.id,
                     .action = "admin.content_access",
                     .object_type = "user",
                     .object_id = std::string(user_id),
                     .ip = client.ip,
                     .user_agent = client.user_agent};
  TRY(RequireCallerPassword(caller, password, client, event));
  users::User target = TRY(users::GetByID(db_, user_id));
  if (target.id == caller.user.id) return Fail(ErrInvalidInput, "auth: you already have access to your own files");
  if (target.is_owner && !caller.user.is_owner) {
    return Fail(ErrInvalidInput, "auth: the owner's files cannot be accessed by other administrators");
  }

  // Read once, so that expires_at lies exactly one kGrantLifetime after created_at.
  const db::Instant now = Now();
  AccessGrant grant{.id = ids::New(),
                    .admin_id = caller.user.id,
                    .admin_name = {},
                    .user_id = target.id,
                    .user_name = {},
                    .node_id = std::string(node_id),
                    .reason = Truncate(why, kMaxGrantReasonBytes),
                    .created_at = now,
                    .expires_at = now + kGrantLifetime,
                    .revoked = false,
                    .uses = 0};
  auto tx = TRY(db_.BeginWrite());
  TRY(
      tx.Exec("INSERT INTO admin_access_grants (id, admin_id, user_id, node_id, reason, created_at, expires_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?)",
              grant.id, grant.admin_id, grant.user_id, Nullable(grant.node_id), grant.reason, grant.created_at,
              grant.expires_at));
  event.result = audit::kSuccess;
  event.details = {{"grant_id", JSON(grant.id)},
                   {"node_id", JSON(grant.node_id)},
                   {"reason", JSON(grant.reason)},
                   {"expires_at", JSON(db::FormatTime(grant.expires_at))}};
  RecordBestEffort(tx, event);
  TRY(tx.Commit());
  return grant;
}

// Returns the most recently created grant that is neither revoked nor expired, or an empty
// optional if there is none. The query only narrows the rows: its bound lies up to two seconds
// before now, so it may let through grants that have just expired but drops no live one.
Result<std::optional<AccessGrant>> Service::ActiveGrant(std::string_view admin_id, std::string_view user_id) {
  const db::Instant now = Now();
  auto rows = TRY(db_.QueryAll(
      "SELECT id, admin_id, user_id, COALESCE(node_id, ''), reason, created_at, expires_at, uses "
      "FROM admin_access_grants WHERE admin_id = ? AND user_id = ? AND revoked_at IS NULL AND expires_at > ?",
      admin_id, user_id, TextBefore(now)));
  std::optional<AccessGrant> newest;
  for (const db::Row& row : rows) {
    AccessGrant grant{.id = row.Text(0),
                      .admin_id = row.Text(1),
                      .admin_name = {},
                      .user_id = row.Text(2),
                      .user_name = {},
                      .node_id = row.Text(3),
                      .reason = row.Text(4),
                      .created_at = row.Time(5),
                      .expires_at = row.Time(6),
                      .revoked = false,
                      .uses = row.Int(7)};
    // Decides expiry on instants, with the end excluded. Take an expiry of 13:00:00Z read at
    // 13:00:00.5Z: the query's bound is 12:59:59Z, so the row comes back, and this line discards
    // it. At exactly 13:00:00Z it is discarded too.
    if (!(now < grant.expires_at)) continue;
    // The strict comparison keeps the first row seen when two grants share a creation instant.
    if (!newest || grant.created_at > newest->created_at) newest = std::move(grant);
  }
  return newest;
}

// The addition happens in the database, so two uses at the same moment are both counted. The
// affected row count is not looked at, and an unknown id also returns success.
Status Service::RecordGrantUse(std::string_view grant_id) {
  TRY(db_.Exec("UPDATE admin_access_grants SET uses = uses + 1 WHERE id = ?", grant_id));
  return {};
}

// The condition on revoked_at keeps the first revocation time: a second call matches no row and
// gets ErrGrantNotFound, the same answer as an unknown id. The caller need not be the
// administrator who holds the grant.
Status Service::RevokeAccessGrant(const Principal& caller, std::string_view grant_id, const Client& client) {
  auto tx = TRY(db_.BeginWrite());
  db::ExecResult revoked = TRY(
      tx.Exec("UPDATE admin_access_grants SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL", Now(), grant_id));
  if (revoked.rows_affected == 0) return Fail(ErrGrantNotFound);
  // Unlike the best-effort rows, a failure to record is returned here before the commit, so a
  // revocation is not committed without its audit row.
  TRY(audit::Record(tx, {.actor_user_id = caller.user.id,
                         .actor_session_id = caller.session.id,
                         .action = "admin.content_access_revoked",
                         .object_type = "access_grant",
                         .object_id = std::string(grant_id),
                         .ip = client.ip,
                         .user_agent = client.user_agent,
                         .result = audit::kSuccess}));
  return tx.Commit();
}

// An empty user_id lists the grants on all accounts, up to kListedGrants; otherwise only those on
// that user's files. The numbered parameter ?1 lets one bound value serve both halves of the
// condition. Revoked and expired grants are included.
Result<std::vector<AccessGrant>> Service::ListAccessGrants(std::string_view user_id) {
  auto rows = TRY(db_.QueryAll(
      "SELECT g.id, g.admin_id, COALESCE(a.display_name, a.username), g.user_id, COALESCE(u.display_name, u.username), "
      "COALESCE(g.node_id, ''), g.reason, g.created_at, g.expires_at, g.revoked_at IS NOT NULL, g.uses, "
      "COALESCE(g.revoked_at, '') "
      "FROM admin_access_grants g JOIN users a ON a.id = g.admin_id JOIN users u ON u.id = g.user_id "
      "WHERE ?1 = '' OR g.user_id = ?1 ORDER BY g.created_at DESC LIMIT ?2",
      user_id, kListedGrants));
  std::vector<AccessGrant> grants;
  for (const db::Row& row : rows) {
    // Columns are read by position, so a change to the SELECT list has to be matched here.
    grants.push_back({.id = row.Text(0),
                      .admin_id = row.Text(1),
                      .admin_name = row.Text(2),
                      .user_id = row.Text(3),
                      .user_name = row.Text(4),
                      .node_id = row.Text(5),
                      .reason = row.Text(6),
                      .created_at = row.Time(7),
                      .expires_at = row.Time(8),
                      .revoked = row.Bool(9),
                      .uses = row.Int(10),
                      .revoked_at = row.Time(11)});
  }
  // Text order slips within one second; the instants decide.
  std::stable_sort(grants.begin(), grants.end(),
                   [](const AccessGrant& a, const AccessGrant& b) { return a.created_at > b.created_at; });
  return grants;
}

}  // namespace tallowmere::auth
