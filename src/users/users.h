// User accounts and their roles (tables users and user_roles). Every
// operation takes a Querier, so the caller decides whether it runs on the
// pool or inside its own open transaction; nothing here opens one.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "kernel/error.h"

namespace tallowmere::users {

inline const ErrorKind ErrNotFound{"user not found"};
inline const ErrorKind ErrOwnerExists{"an owner already exists"};
inline const ErrorKind ErrTaken{"username or email already in use"};
// A user name, e-mail or display name that is not UTF-8 text.
inline const ErrorKind ErrNotUTF8{"users: text is not valid UTF-8"};

inline constexpr char kStatusActive[] = "active";
inline constexpr char kStatusDisabled[] = "disabled";

// Roles the schema allows: "admin", "user", "guest", "support".
inline constexpr char kRoleAdmin[] = "admin";

struct User {
  std::string id;
  std::string username;
  std::string email;  // lower-case, or empty
  std::string display_name;
  std::string password_hash;
  bool is_owner = false;
  std::string status;  // kStatusActive or kStatusDisabled
  bool must_change_password = false;
  int64_t failed_login_count = 0;
  db::Instant locked_until;  // zero: not locked
  db::Instant password_changed_at;
  db::Instant created_at;
  db::Instant updated_at;
  std::vector<std::string> roles;  // sorted by name

  // The owner, or a holder of the role "admin".
  bool IsAdmin() const;
  // The view shown to clients: no hash, status or lockout state.
  boost::json::object Public() const;
};

struct NewUser {
  std::string id;
  std::string username;
  std::string email;
  std::string display_name;
  std::string password_hash;
  bool is_owner = false;
  std::vector<std::string> roles;
};

Result<User> GetByID(db::Querier& q, std::string_view id);

// By user name or e-mail address, ignoring case and surrounding white space.
Result<User> GetByLogin(db::Querier& q, std::string_view login);

Result<int64_t> CountOwners(db::Querier& q);

// Stores the user with its roles and reads it back. A second owner is
// ErrOwnerExists, a user name or e-mail in use ErrTaken; the caller's
// transaction is left for the caller to roll back.
Result<User> Create(db::Querier& q, const NewUser& user);

// Counts one failed sign-in. The failure that brings the count to
// `max_failures` locks the account until now + `lockout` and starts the
// count again; answers whether it did.
Result<bool> RecordLoginFailure(db::Querier& q, std::string_view id, int64_t max_failures,
                                std::chrono::nanoseconds lockout, db::Instant now);

// Clears the failure count and any lock. An unknown id changes nothing.
Status RecordLoginSuccess(db::Querier& q, std::string_view id);

// The same for wrong second-factor codes, on a count of their own that a
// correct password leaves alone: only a correct code clears it.
Result<bool> RecordSecondFactorFailure(db::Querier& q, std::string_view id, int64_t max_failures,
                                       std::chrono::nanoseconds lockout, db::Instant now);
Status RecordSecondFactorSuccess(db::Querier& q, std::string_view id);

// Stores a new hash; `clear_must_change` also lifts the demand for a new
// password. An unknown id changes nothing.
Status UpdatePasswordHash(db::Querier& q, std::string_view id, std::string_view hash, bool clear_must_change);

// As UpdatePasswordHash, but only while the stored hash is still
// `expected`, the one a change was checked against; answers whether it was.
Result<bool> ReplacePasswordHash(db::Querier& q, std::string_view id, std::string_view expected,
                                 std::string_view hash, bool clear_must_change);

}  // namespace tallowmere::users
