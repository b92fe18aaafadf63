// The owner account: its creation and its recovery from the console.
#include "audit/audit.h"
#include "auth/internal.h"
#include "auth/service.h"
#include "ids/ids.h"
#include "users/fold.h"

namespace tallowmere::auth {

// Creates the owner account and resets its password, each in one write transaction that also holds
// the audit row, so a failed audit write undoes the change. Both validate and hash the password
// before BeginWrite, which keeps the deliberately slow Argon2 work out of the transaction.
// Creation counts owners inside the transaction, so the check and the insert stand or fall
// together. Recovery finds the account by its is_owner flag and asks for no old password.
Result<users::User> Service::CreateOwner(std::string_view username, std::string_view email,
                                         std::string_view display_name, std::string_view password,
                                         std::string_view ip) {
  AccountNames names = TRY(CheckNewAccount(username, email, display_name));
  TRY(ValidatePassword(password, names.username, names.email));
  std::string hash = TRY(HashPassword(password, options_.argon2));

  auto tx = TRY(db_.BeginWrite());
  if (TRY(users::CountOwners(tx)) > 0) return Fail(users::ErrOwnerExists);
  users::User owner = TRY(users::Create(tx, {.id = ids::New(),
                                             .username = names.username,
                                             .email = names.email,
                                             .display_name = names.display_name,
                                             .password_hash = hash,
                                             .is_owner = true,
                                             .roles = {users::kRoleAdmin}}));
  TRY(audit::Record(tx, {.actor_user_id = owner.id,
                         .action = "user.create_owner",
                         .object_type = "user",
                         .object_id = owner.id,
                         .ip = std::string(ip),
                         .result = audit::kSuccess}));
  TRY(tx.Commit());
  return owner;
}

// The returned owner was read before the transaction began, so it shows the account as it stood
// before the reset, with the old hash and status.
Result<users::User> Service::ResetOwnerPassword(std::string_view new_password, bool reset_second_factors,
                                                std::string_view method) {
  auto owner_row = db_.QueryRow("SELECT id FROM users WHERE is_owner = 1");
  if (!owner_row) return Fail(owner_row.error().Is(db::ErrNoRows) ? Error(users::ErrNotFound) : owner_row.error());
  users::User owner = TRY(users::GetByID(db_, owner_row->Text(0)));
  TRY(ValidatePassword(new_password, owner.username, owner.email));
  std::string hash = TRY(HashPassword(new_password, options_.argon2));

  auto tx = TRY(db_.BeginWrite());
  TRY(users::UpdatePasswordHash(tx, owner.id, hash, false));
  // A new hash alone would not let a locked or disabled owner back in, so the counters, the lock
  // and the status are reset with it. This runs after UpdatePasswordHash, so must_change_password
  // ends up as 1.
  TRY(
      tx.Exec("UPDATE users SET failed_login_count = 0, failed_mfa_count = 0, locked_until = NULL, status = 'active', "
              "must_change_password = 1 WHERE id = ?",
              owner.id));
  TRY(RevokeAllSessions(tx, owner.id));
  if (reset_second_factors) {
    TRY(tx.Exec("DELETE FROM totp_credentials WHERE user_id = ?", owner.id));
    TRY(tx.Exec("DELETE FROM recovery_codes WHERE user_id = ?", owner.id));
    TRY(tx.Exec("DELETE FROM webauthn_credentials WHERE user_id = ?", owner.id));
  }
  // Runs even when the second factors are kept, so that no half-finished sign-in outlives the
  // reset.
  TRY(tx.Exec("DELETE FROM mfa_pending WHERE user_id = ?", owner.id));
  TRY(audit::Record(tx, {.actor_user_id = owner.id,
                         .action = "user.owner_recovery",
                         .object_type = "user",
                         .object_id = owner.id,
                         .ip = "console",
                         .result = audit::kSuccess,
                         .details = {{"method", JSON(method)}, {"mfa_reset", reset_second_factors}}}));
  TRY(tx.Commit());
  return owner;
}

}  // namespace tallowmere::auth
