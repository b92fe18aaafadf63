/*
 * Reads and writes user accounts through a caller-supplied db::Querier, keeping all state in the
 * users and user_roles tables. Lookups share one path that selects a row, converts it and then
 * loads its roles, and creation ends by going through that same path. Failed logins and failed
 * second factors have separate counters but share one lock time. Password changes go through a
 * single update that can be made conditional on the hash still stored.
 */
#include "users/users.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/array.hpp>

#include "kernel/text.h"
#include "users/fold.h"

namespace tallowmere::users {
namespace {

// Scan reads these columns by position, so the order here and the indexes there must change
// together. COALESCE turns a NULL e-mail into an empty string, and the trailing space separates
// the WHERE clause that GetWhere appends.
constexpr std::string_view kSelectUser =
    "SELECT id, username, COALESCE(email, ''), display_name, password_hash, is_owner, status, "
    "must_change_password, failed_login_count, locked_until, password_changed_at, created_at, updated_at "
    "FROM users ";

User Scan(const db::Row& row) {
  return User{
      .id = row.Text(0),
      .username = row.Text(1),
      .email = row.Text(2),
      .display_name = row.Text(3),
      .password_hash = row.Text(4),
      .is_owner = row.Int(5) == 1,
      .status = row.Text(6),
      .must_change_password = row.Int(7) == 1,
      .failed_login_count = row.Int(8),
      .locked_until = row.Time(9),
      .password_changed_at = row.Time(10),
      .created_at = row.Time(11),
      .updated_at = row.Time(12),
      .roles = {},
  };
}

// Appends to user.roles, so the list must be empty on entry, as Scan leaves it. ORDER BY gives
// callers a stable order.
Status LoadRoles(db::Querier& q, User& user) {
  auto rows = TRY(q.QueryAll("SELECT role FROM user_roles WHERE user_id = ? ORDER BY role", user.id));
  for (const db::Row& row : rows) user.roles.push_back(row.Text(0));
  return {};
}

// One user by a WHERE clause of bound values.
template <typename... Args>
Result<User> GetWhere(db::Querier& q, std::string_view where, const Args&... args) {
  // `where` becomes part of the SQL text, so it must be a fixed clause with placeholders; outside
  // values belong in `args`.
  auto row = q.QueryRow(std::string(kSelectUser) + std::string(where), args...);
  // A missing row becomes this component's ErrNotFound, while other database errors pass through
  // unchanged.
  if (!row) return Fail(row.error().Is(db::ErrNoRows) ? Error(ErrNotFound) : row.error());
  User user = Scan(*row);
  TRY(LoadRoles(q, user));
  return user;
}

Status RequireUTF8(std::string_view field, std::string_view text) {
  if (ValidUTF8(text)) return {};
  return Fail(Error(ErrNotUTF8).WithDetail(field));
}

// The insert's unique violation as this component's error, by the column
// SQLite names.
Error InsertError(const Error& error) {
  // An empty optional equals none of these names, so an error that is no unique violation falls
  // through to the wrapped return.
  std::optional<std::string> columns = db::UniqueColumns(error);
  if (columns == "users.is_owner") return Error(ErrOwnerExists);
  if (columns == "users.username" || columns == "users.email") return Error(ErrTaken);
  return error.Wrap("users: insert");
}

}  // namespace

// An owner counts as admin even without a role row. For anyone else the answer depends on roles
// having been loaded.
bool User::IsAdmin() const {
  return is_owner || std::find(roles.begin(), roles.end(), kRoleAdmin) != roles.end();
}

// The view handed out leaves out the password hash, the status and the lockout fields; a new field
// of User stays hidden until it is added here.
boost::json::object User::Public() const {
  boost::json::object view;
  view.reserve(9);
  view["id"] = id;
  view["username"] = username;
  // A user without an e-mail gets no "email" key at all, not an empty string.
  if (!email.empty()) view["email"] = email;
  view["display_name"] = display_name;
  view["is_owner"] = is_owner;
  view["roles"] = boost::json::array(roles.begin(), roles.end());
  view["must_change_password"] = must_change_password;
  view["created_at"] = db::FormatTime(created_at);
  return view;
}

Result<User> GetByID(db::Querier& q, std::string_view id) { return GetWhere(q, "WHERE id = ?", id); }

Result<User> GetByLogin(db::Querier& q, std::string_view login) {
  std::string_view trimmed = TrimSpace(login);
  // Each column is compared with the login folded as that column was
  // stored: user names composed, e-mails lower-cased by Unicode rules
  // (NOCASE alone folds only A to Z). A NULL e-mail never equals anything.
  return GetWhere(q, "WHERE username = ? OR email = ?", NFC(trimmed), Lower(trimmed));
}

Result<int64_t> CountOwners(db::Querier& q) {
  db::Row row = TRY(q.QueryRow("SELECT COUNT(*) FROM users WHERE is_owner = 1"));
  return row.Int(0);
}

Result<User> Create(db::Querier& q, const NewUser& user) {
  std::string now = db::Now();
  std::string_view username = TrimSpace(user.username);
  std::string_view display_name = TrimSpace(user.display_name);
  // Lower copies malformed bytes through, so the UTF-8 check below still catches them after
  // folding.
  std::string email = Lower(TrimSpace(user.email));
  TRY(RequireUTF8("username", username));
  TRY(RequireUTF8("email", email));
  TRY(RequireUTF8("display name", display_name));

  // A missing e-mail is stored as NULL because SQLite lets a unique column hold many NULLs,
  // whereas a second empty string would collide with the first.
  std::optional<std::string> stored_email;
  if (!email.empty()) stored_email = email;
  auto inserted = q.Exec(
      "INSERT INTO users (id, username, email, display_name, password_hash, is_owner, status, "
      "password_changed_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      user.id, username, stored_email, display_name, user.password_hash, user.is_owner ? 1 : 0, kStatusActive, now,
      now, now);
  if (!inserted) return Fail(InsertError(inserted.error()));

  for (const std::string& role : user.roles) {
    TRY_CTX(q.Exec("INSERT INTO user_roles (user_id, role) VALUES (?, ?)", user.id, role),
            fmt::format("users: role {}", Quote(role)));
  }
  // Reading the row back fills in the columns the insert left to their defaults, such as
  // failed_login_count, and returns the roles sorted.
  return GetByID(q, user.id);
}

namespace {

// Raises one failure counter, and locks the account and restarts the count
// when it reaches `max_failures`; answers whether it locked. RETURNING reads
// the count this very update wrote, so concurrent failures neither get lost
// nor both see the same count. `counter` is a column name, never a value.
Result<bool> CountFailure(db::Querier& q, std::string_view counter, std::string_view id, int64_t max_failures,
                          std::chrono::nanoseconds lockout, db::Instant now) {
  auto counted = TRY(q.QueryAll(fmt::format("UPDATE users SET {0} = {0} + 1, updated_at = ? WHERE id = ? RETURNING {0}",
                                            counter),
                                now, id));
  if (counted.empty()) return Fail(ErrNotFound);
  // With max_failures 5, failures one to four return false; the fifth sets the lock, puts the
  // counter back to 0 and returns true. A limit of 0 or 1 locks on the first failure.
  if (counted.front().Int(0) < max_failures) return false;

  TRY(q.Exec(fmt::format("UPDATE users SET locked_until = ?, {} = 0 WHERE id = ?", counter), now + lockout, id));
  return true;
}

}  // namespace

Result<bool> RecordLoginFailure(db::Querier& q, std::string_view id, int64_t max_failures,
                                std::chrono::nanoseconds lockout, db::Instant now) {
  return CountFailure(q, "failed_login_count", id, max_failures, lockout, now);
}

// Counts in its own column, so password failures and second-factor failures are not added
// together, yet reaching the limit here sets the same locked_until.
Result<bool> RecordSecondFactorFailure(db::Querier& q, std::string_view id, int64_t max_failures,
                                       std::chrono::nanoseconds lockout, db::Instant now) {
  return CountFailure(q, "failed_mfa_count", id, max_failures, lockout, now);
}

// Leaves locked_until and the password failure count as they are; RecordLoginSuccess clears those
// two and in turn does not touch this counter.
Status RecordSecondFactorSuccess(db::Querier& q, std::string_view id) {
  TRY(q.Exec("UPDATE users SET failed_mfa_count = 0 WHERE id = ?", id));
  return {};
}

Status RecordLoginSuccess(db::Querier& q, std::string_view id) {
  TRY(q.Exec("UPDATE users SET failed_login_count = 0, locked_until = NULL, updated_at = ? WHERE id = ?", db::Now(),
             id));
  return {};
}

namespace {

// Stores `hash` unless `expected` is given and no longer the stored hash;
// answers how many rows changed.
Result<int64_t> StorePasswordHash(db::Querier& q, std::string_view id, std::optional<std::string_view> expected,
                                  std::string_view hash, bool clear_must_change) {
  std::string now = db::Now();
  // Plain placeholders number from the left, so ?6 is `expected`, bound once and used twice; a
  // placeholder added before it would shift that number. Comparing and writing in one statement
  // means that of two callers expecting the same old hash, the later one matches no row once the
  // first has stored a different hash.
  db::ExecResult stored = TRY(q.Exec(
      "UPDATE users SET password_hash = ?, password_changed_at = ?, updated_at = ?, "
      "must_change_password = CASE WHEN ? THEN 0 ELSE must_change_password END "
      "WHERE id = ? AND (?6 IS NULL OR password_hash = ?6)",
      hash, now, now, clear_must_change, id, expected));
  return stored.rows_affected;
}

}  // namespace

// Overwrites whatever hash is stored. The row count is dropped, so an unknown id also returns
// success.
Status UpdatePasswordHash(db::Querier& q, std::string_view id, std::string_view hash, bool clear_must_change) {
  TRY(StorePasswordHash(q, id, std::nullopt, hash, clear_must_change));
  return {};
}

Result<bool> ReplacePasswordHash(db::Querier& q, std::string_view id, std::string_view expected,
                                 std::string_view hash, bool clear_must_change) {
  // False means that no row matched: either the id is unknown or the stored hash is no longer
  // `expected`.
  return TRY(StorePasswordHash(q, id, expected, hash, clear_must_change)) == 1;
}

}  // namespace tallowmere::users
