// Invitations: single-use join links that create an account.
#include <algorithm>

#include "audit/audit.h"
#include "auth/internal.h"
#include "auth/service.h"
#include "ids/ids.h"
#include "kernel/text.h"
#include "users/fold.h"

namespace tallowmere::auth {
namespace {

constexpr std::chrono::hours kInvitationLifetime{7 * 24};
constexpr size_t kMinInvitationTokenBytes = 20;
constexpr int kListedInvitations = 200;

// ScanInvitation reads these columns by position, so the two must change together. The trailing
// space lets callers append their WHERE or ORDER BY directly.
constexpr std::string_view kSelectInvitation =
    "SELECT id, COALESCE(email, ''), role, invited_by, COALESCE(note, ''), created_at, expires_at, "
    "COALESCE(accepted_at, ''), COALESCE(user_id, ''), revoked_at IS NOT NULL FROM invitations ";

// Derives the status, which is not a stored column, from the row and the given time. Acceptance is
// tested first, then revocation, and only an invitation with neither is judged by time. Expiry
// excludes its end: at exactly expires_at the status is already "expired".
Invitation ScanInvitation(const db::Row& row, db::Instant now) {
  Invitation invitation{.id = row.Text(0),
                        .email = row.Text(1),
                        .role = row.Text(2),
                        .invited_by = row.Text(3),
                        .note = row.Text(4),
                        .created_at = row.Time(5),
                        .expires_at = row.Time(6),
                        .accepted_at = row.Time(7),
                        .user_id = row.Text(8),
                        .revoked = row.Bool(9),
                        .status = {}};
  if (!row.Text(7).empty()) {
    invitation.status = "accepted";
  } else if (invitation.revoked) {
    invitation.status = "revoked";
  } else {
    invitation.status = now < invitation.expires_at ? "pending" : "expired";
  }
  return invitation;
}

}  // namespace

// Creates a pending invitation and returns it together with its token. The table keeps only the
// token's hash, so the link has to be built from this result; a later listing cannot supply it.
Result<CreatedInvitation> Service::CreateInvitation(const Principal& caller, std::string_view email,
                                                    std::string_view role, std::string_view note,
                                                    const Client& client) {
  // An address is optional, and an empty one is stored as NULL. When given, it is lowercased here
  // and later becomes the new account's e-mail, as AcceptInvitation takes no address of its own.
  std::string address = users::Lower(users::TrimSpace(email));
  if (!address.empty() && address.find('@') == std::string::npos) {
    return Fail(ErrInvalidInput, "auth: e-mail address is not valid");
  }
  std::string invited_role = role.empty() ? "user" : std::string(role);
  // Comes before the list of allowed roles, so someone other than the owner who asks for "admin"
  // is told the reason instead of a general refusal. An empty role has already become "user" by
  // now.
  if (invited_role == "admin" && !caller.user.is_owner) {
    return Fail(ErrInvalidInput, "auth: only the owner can invite administrators");
  }
  if (invited_role != "user" && invited_role != "guest" && invited_role != "admin") {
    return Fail(ErrInvalidInput, "auth: role " + Quote(role) + " cannot be invited");
  }

  // One reading serves both times, so the invitation lasts exactly seven days from created_at.
  const db::Instant now = Now();
  CreatedInvitation created{.invitation = {.id = ids::New(),
                                           .email = address,
                                           .role = invited_role,
                                           .invited_by = caller.user.id,
                                           .note = Truncate(note, kMaxNoteBytes),
                                           .created_at = now,
                                           .expires_at = now + kInvitationLifetime,
                                           .accepted_at = {},
                                           .user_id = {},
                                           .revoked = false,
                                           .status = "pending"},
                            .token = ids::Secret(32)};
  const Invitation& invitation = created.invitation;
  auto tx = TRY(db_.BeginWrite());
  TRY(
      tx.Exec("INSERT INTO invitations (id, token_hash, email, role, invited_by, note, created_at, expires_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              invitation.id, ids::Hash(created.token), Nullable(invitation.email), invitation.role,
              invitation.invited_by, Nullable(invitation.note), invitation.created_at, invitation.expires_at));
  RecordBestEffort(tx, {.actor_user_id = caller.user.id,
                        .actor_session_id = caller.session.id,
                        .action = "user.invite",
                        .object_type = "invitation",
                        .object_id = invitation.id,
                        .ip = client.ip,
                        .user_agent = client.user_agent,
                        .result = audit::kSuccess,
                        .details = {{"email", JSON(invitation.email)}, {"role", JSON(invitation.role)}}});
  TRY(tx.Commit());
  return created;
}

Result<Invitation> Service::LookupInvitation(std::string_view token) { return UsableInvitation(db_, token); }

// Finds an invitation by its token and accepts it only while pending. Unknown, used, revoked and
// expired tokens, and those of impossible length, all give ErrInvitationInvalid, so the answer
// does not tell which it was; other database errors pass through. It takes a Querier so that the
// same test can run on the pool for a lookup or inside a transaction.
Result<Invitation> Service::UsableInvitation(db::Querier& q, std::string_view token) {
  // Refuses a token outside 20 to 128 bytes before any hashing or query.
  if (token.size() < kMinInvitationTokenBytes || token.size() > kMaxTokenBytes) return Fail(ErrInvitationInvalid);
  auto row = q.QueryRow(std::string(kSelectInvitation) + "WHERE token_hash = ?", ids::Hash(token));
  if (!row) return Fail(row.error().Is(db::ErrNoRows) ? Error(ErrInvitationInvalid) : row.error());
  Invitation invitation = ScanInvitation(*row, Now());
  if (invitation.status != "pending") return Fail(ErrInvitationInvalid);
  return invitation;
}

// Creates the account an invitation stands for. The address, role and inviter come from the stored
// invitation, and the visitor chooses only the user name, display name and password, so the link
// cannot be used to ask for a higher role.
Result<users::User> Service::AcceptInvitation(std::string_view token, std::string_view username,
                                              std::string_view display_name, std::string_view password,
                                              const Client& client) {
  // Checked first, so that a bad link costs no password hash.
  const Invitation invitation = TRY(LookupInvitation(token));
  // Nobody would ever see a temporary password issued here.
  TRY(ValidatePassword(password, users::TrimSpace(username), invitation.email));
  const CreateUserInput input{.username = std::string(username),
                              .email = invitation.email,
                              .display_name = std::string(display_name),
                              .password = std::string(password),
                              .role = invitation.role,
                              .actor_id = invitation.invited_by,
                              .ip = client.ip,
                              .user_agent = client.user_agent};
  // Done before the write transaction opens, so that the preparation does not lengthen the time it
  // is held.
  PreparedUser prepared = TRY(PrepareUser(input));

  // The account and the spent invitation commit together: of two
  // acceptances the second finds the invitation used and creates nothing.
  auto tx = TRY(db_.BeginWrite());
  // The lookup at the top ran outside this transaction, and the invitation may have been used,
  // revoked or have expired since. Only the error matters here, as the fields read earlier are
  // still the ones used.
  TRY(UsableInvitation(tx, token));
  users::User user = TRY(InsertUser(tx, prepared, input));
  // The user is inserted first because this row stores the new id. The conditions repeat that the
  // invitation is still open, and should no row match, the function returns without committing the
  // account.
  db::ExecResult marked = TRY(tx.Exec(
      "UPDATE invitations SET accepted_at = ?, user_id = ? WHERE id = ? AND accepted_at IS NULL AND revoked_at IS NULL",
      Now(), user.id, invitation.id));
  if (marked.rows_affected != 1) return Fail(ErrInvitationInvalid);
  // Names the new user as the actor; the inviter was passed to the account creation as actor_id.
  RecordBestEffort(tx, {.actor_user_id = user.id,
                        .action = "user.invite_accepted",
                        .object_type = "invitation",
                        .object_id = invitation.id,
                        .ip = client.ip,
                        .user_agent = client.user_agent,
                        .result = audit::kSuccess});
  TRY(tx.Commit());
  return user;
}

// One time is used for all rows, so the statuses in a list agree with each other. Accepted,
// revoked and expired invitations are listed too, up to kListedInvitations.
Result<std::vector<Invitation>> Service::ListInvitations() {
  const db::Instant now = Now();
  auto rows =
      TRY(db_.QueryAll(std::string(kSelectInvitation) + "ORDER BY created_at DESC LIMIT ?", kListedInvitations));
  std::vector<Invitation> invitations;
  for (const db::Row& row : rows) invitations.push_back(ScanInvitation(row, now));
  // Text order slips within one second; the instants decide.
  std::stable_sort(invitations.begin(), invitations.end(),
                   [](const Invitation& a, const Invitation& b) { return a.created_at > b.created_at; });
  return invitations;
}

// Withdraws an invitation that has been neither accepted nor revoked. Anything else, an unknown id
// included, matches no row and gives ErrInvitationInvalid. An expired one can still be revoked,
// and its status then changes from "expired" to "revoked".
Status Service::RevokeInvitation(const Principal& caller, std::string_view invitation_id, const Client& client) {
  auto tx = TRY(db_.BeginWrite());
  db::ExecResult revoked =
      TRY(tx.Exec("UPDATE invitations SET revoked_at = ? WHERE id = ? AND accepted_at IS NULL AND revoked_at IS NULL",
                  Now(), invitation_id));
  if (revoked.rows_affected == 0) return Fail(ErrInvitationInvalid);
  // A failed audit write is returned before the commit, so the revocation is not committed without
  // its record.
  TRY(audit::Record(tx, {.actor_user_id = caller.user.id,
                         .actor_session_id = caller.session.id,
                         .action = "user.invite_revoked",
                         .object_type = "invitation",
                         .object_id = std::string(invitation_id),
                         .ip = client.ip,
                         .user_agent = client.user_agent,
                         .result = audit::kSuccess}));
  return tx.Commit();
}

}  // namespace tallowmere::auth
