#include "db/connection.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tallowmere::db {
namespace {

// Only whitespace and ";" may follow the one statement of a text, so that a
// second statement is never silently dropped.
bool OnlySeparators(std::string_view rest) {
  return rest.find_first_not_of(" \t\r\n;") == std::string_view::npos;
}

}  // namespace

// The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067
// & 0xff is 19, SQLITE_CONSTRAINT. Telling unique violations apart needs the full code, which is
// why Open turns extended codes on. Without a handle the text comes from the code alone.
Error SqliteError(sqlite3* db, int rc) {
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error(ErrBusy, std::move(message));
    case SQLITE_CONSTRAINT:
      if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
        return Error(ErrUnique, std::move(message));
      }
      return Error(ErrConstraint, std::move(message));
    default:
      return Error::Msg(std::move(message));
  }
}

namespace {

// SQLite's memory statistics take one process-wide mutex on every
// allocation, which serialises the connections of the pool; nothing reads
// them. Must run before SQLite initialises itself.
void ConfigureLibraryOnce() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

// Composed and case-folded by Unicode's rules; bytes that are not UTF-8 stay
// as they are, so the order stays total.
std::string Folded(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(bytes, static_cast<utf8proc_ssize_t>(text.size()), &out,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD));
  // A negative result is an error code, for instance for invalid UTF-8, and then the raw bytes are
  // compared. On success the buffer belongs to this function and is freed once copied.
  if (n < 0) return std::string(text);
  std::string folded(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return folded;
}

bool IsAscii(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative and pass as below
  // 0x80.
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

unsigned char AsciiLower(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

int CompareFoldCollation(void*, int a_size, const void* a, int b_size, const void* b) {
  return CompareFolded(std::string_view(static_cast<const char*>(a), static_cast<size_t>(a_size)),
                       std::string_view(static_cast<const char*>(b), static_cast<size_t>(b_size)));
}

}  // namespace

int CompareFullyFolded(std::string_view a, std::string_view b) { return Folded(a).compare(Folded(b)); }

// The fold changes ASCII only from A to Z, and composes nothing of it; one
// byte beyond ASCII anywhere in either text (a combining accent after an
// "e") can change the order from the start, so both are checked whole.
int CompareFolded(std::string_view a, std::string_view b) {
  if (!IsAscii(a) || !IsAscii(b)) return CompareFullyFolded(a, b);
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Bytes are compared unsigned, as std::string::compare does, so this shortcut orders texts
    // like the full fold. "abc" against "ABCD" matches for three bytes, and then the shorter one
    // sorts first.
    const unsigned char x = AsciiLower(a[i]), y = AsciiLower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& uri, bool read_only) {
  ConfigureLibraryOnce();
  sqlite3* db = nullptr;
  const int access = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // NOMUTEX leaves out SQLite's lock on the connection, so two threads must not use the same one
  // at once.
  int rc = sqlite3_open_v2(uri.c_str(), &db, access | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The error is built before closing because its message belongs to the handle. SQLite usually
    // supplies a handle even when opening fails, and closing a null one does nothing.
    Error error = SqliteError(db, rc);
    sqlite3_close(db);
    return Fail(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  // Collations are registered per connection, so each one needs this before it compiles SQL that
  // names FOLD.
  rc = sqlite3_create_collation_v2(db, "FOLD", SQLITE_UTF8, nullptr, &CompareFoldCollation, nullptr);
  if (rc != SQLITE_OK) {
    Error error = SqliteError(db, rc);
    sqlite3_close(db);
    return Fail(std::move(error));
  }
  return std::unique_ptr<Connection>(new Connection(db));
}

// SQLite calls it only for a transaction that wrote.
Connection::Connection(sqlite3* db) : db_(db) {
  // The hook keeps a pointer to this object, so it must stay at one address. Returning 0 lets the
  // commit proceed; any other value would turn it into a rollback.
  sqlite3_commit_hook(
      db_,
      [](void* self) {
        static_cast<Connection*>(self)->committed_write_ = true;
        return 0;
      },
      this);
}

Connection::~Connection() {
  // Statements are finalized first, because sqlite3_close_v2 keeps the handle alive until its last
  // statement is gone.
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  sqlite3_close_v2(db_);
}

bool Connection::ForeignKeysPending() {
  int current = 0, highest = 0;
  return sqlite3_db_status(db_, SQLITE_DBSTATUS_DEFERRED_FKS, &current, &highest, 0) == SQLITE_OK && current > 0;
}

// Reads the connection's latest error message, so call it before another SQLite call replaces
// that.
Error Connection::RolledBack() const {
  return Error(ErrRolledBack, fmt::format("db: transaction rolled back: {}", sqlite3_errmsg(db_)));
}

void LockWaits::Released() {
  // Skips the mutex when nobody waits. A waiter that registers just after this check is not woken,
  // but its timed wait ends after kRetry anyway.
  if (waiting_.load(std::memory_order_acquire) == 0) return;
  {
    std::lock_guard lock(mu_);
    ++releases_;
  }
  released_.notify_all();
}

void LockWaits::Wait() {
  std::unique_lock lock(mu_);
  // The count is read under the mutex, which is given up only inside wait_for, so a release
  // counted after this point is noticed even if its notification comes early.
  const uint64_t seen = releases_;
  waiting_.fetch_add(1, std::memory_order_acq_rel);
  released_.wait_for(lock, kRetry, [&] { return releases_ != seen; });
  waiting_.fetch_sub(1, std::memory_order_acq_rel);
}

int Connection::OnBusy(void* self, int attempts) {
  auto* conn = static_cast<Connection*>(self);
  const auto now = std::chrono::steady_clock::now();
  // SQLite passes 0 on the first call for a given lock, which starts the clock. Returning 0 gives
  // up and the statement fails as busy; returning 1 makes SQLite try again.
  if (attempts == 0) conn->busy_since_ = now;
  if (now - conn->busy_since_ >= LockWaits::kLimit) return 0;
  conn->lock_waits_->Wait();
  return 1;
}

void Connection::OnWalCommit(std::function<void(int pages)> fn) {
  // The callback is stored before the hook can fire and must not be empty, since OnWal calls it
  // unchecked. Setting a WAL hook also replaces SQLite's automatic checkpointing on this
  // connection.
  on_wal_commit_ = std::move(fn);
  sqlite3_wal_hook(db_, &Connection::OnWal, this);
}

int Connection::OnWal(void* self, sqlite3*, const char*, int pages) {
  static_cast<Connection*>(self)->on_wal_commit_(pages);
  return SQLITE_OK;
}

int Connection::Checkpoint() {
  // Receives the total number of frames in the log, not how many were copied. A passive checkpoint
  // does not wait for readers or writers.
  int wal_pages = 0;
  (void)sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &wal_pages, nullptr);
  return wal_pages;
}

Status Connection::Configure(LockWaits& waits) {
  lock_waits_ = &waits;
  sqlite3_busy_handler(db_, &Connection::OnBusy, this);
  return ExecScript(
      "PRAGMA journal_mode = WAL;"
      "PRAGMA foreign_keys = 1;"
      "PRAGMA synchronous = NORMAL;"
      "PRAGMA temp_store = MEMORY;");
}

Status Connection::ExecScript(std::string_view script) {
  // sqlite3_exec needs a terminating null, which a string_view does not promise.
  std::string text(script);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(SqliteError(db_, sqlite3_extended_errcode(db_)));
  return {};
}

Result<sqlite3_stmt*> Connection::Compile(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
  std::string_view rest(tail, sql.data() + sql.size() - tail);
  // A text that is blank or only a comment compiles to a null statement. "SELECT 1; ;" passes,
  // while "SELECT 1; SELECT 2" is refused.
  if (!stmt || !OnlySeparators(rest)) {
    sqlite3_finalize(stmt);
    return Fail(Error::Msg(fmt::format("db: expected exactly one statement: {}", sql)));
  }
  return stmt;
}

Result<sqlite3_stmt*> Connection::Prepare(std::string_view sql, std::span<const Value> values) {
  sqlite3_stmt* stmt = nullptr;
  if (auto cached = cache_.find(sql); cached != cache_.end() && !cached->second.in_use) {
    cached->second.in_use = true;
    stmt = cached->second.stmt;
  } else {
    stmt = TRY(Compile(sql));
    // A second one of a text in use (a query run inside its own rows' loop)
    // is finalized after its run.
    if (cache_.size() < kMaxCachedStatements) cache_.try_emplace(sqlite3_sql(stmt), Cached{stmt, true});
  }
  int params = sqlite3_bind_parameter_count(stmt);
  if (params != static_cast<int>(values.size())) {
    // Released on this path too; otherwise a cached statement would stay marked as in use and
    // never be reused.
    Release(stmt);
    return Fail(Error::Msg(fmt::format("db: statement takes {} values, got {}", params, values.size())));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, the span from 0.
    int rc = values[i].BindTo(stmt, static_cast<int>(i + 1));
    if (rc != SQLITE_OK) {
      Error error = SqliteError(db_, rc);
      Release(stmt);
      return Fail(std::move(error));
    }
  }
  return stmt;
}

void Connection::Release(sqlite3_stmt* stmt) {
  // Resetting ends the run, so an unfinished read no longer holds its lock.
  sqlite3_reset(stmt);
  // Bound text may point into memory of the caller that is gone now.
  sqlite3_clear_bindings(stmt);
  auto cached = cache_.find(std::string_view(sqlite3_sql(stmt)));
  // The pointer check tells the cached statement from a second one with the same text; only the
  // latter is finalized.
  if (cached != cache_.end() && cached->second.stmt == stmt) {
    cached->second.in_use = false;
    return;
  }
  sqlite3_finalize(stmt);
}

Result<ExecResult> Connection::Run(std::string_view sql, std::span<const Value> values) {
  sqlite3_stmt* stmt = TRY(Prepare(sql, values));
  int rc;
  // Rows are discarded, but stepping on to SQLITE_DONE is what completes the statement.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    Error error = SqliteError(db_, rc);
    Release(stmt);
    return Fail(std::move(error));
  }
  // Both numbers are read before anything else runs on the connection. After a statement such as
  // CREATE TABLE they still describe an earlier change.
  ExecResult result{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  Release(stmt);
  return result;
}

}  // namespace tallowmere::db
