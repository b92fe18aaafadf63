// One SQLite connection, used by one caller at a time through a Lease.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "db/db.h"
#include "kernel/error.h"
#include "kernel/text.h"

namespace tallowmere::db {

// How a connection waits for a lock another one holds. SQLite's own wait
// sleeps 1, 2, 5 ... 100 ms, and the lock lies idle while writers sleep;
// here a connection of the same pool that ends its turn wakes the waiters
// at once. A lock held by another process is tried again every millisecond.
class LockWaits {
 public:
  static constexpr std::chrono::milliseconds kLimit{5000};  // then the statement fails with ErrBusy
  static constexpr std::chrono::milliseconds kRetry{1};

  // A connection of the pool ended a statement or a transaction.
  void Released();
  // Until the next Released, or kRetry.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable released_;
  uint64_t releases_ = 0;
  std::atomic<int> waiting_ = 0;
};

class Connection {
 public:
  // Opens the "file:" URI; the settings are applied by Configure.
  static Result<std::unique_ptr<Connection>> Open(const std::string& uri, bool read_only = false);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The settings every connection runs once, in this order; a busy lock is
  // waited for through `waits`, shared by the connections of one pool.
  Status Configure(LockWaits& waits);

  // Called after each commit with the WAL's length in pages, in place of
  // SQLite's checkpoint on the committing thread.
  void OnWalCommit(std::function<void(int pages)> fn);
  // Copies what the WAL holds into the database file as far as readers
  // allow; writers go on meanwhile. Returns the WAL's length in pages.
  int Checkpoint();

  // Statements without values, as many as the text holds.
  Status ExecScript(std::string_view script);

  // Prepares exactly one statement, or takes it from the cache of this
  // connection, and binds its values. Hand it back with Release.
  Result<sqlite3_stmt*> Prepare(std::string_view sql, std::span<const Value> values);
  // Resets a statement of Prepare (ending its read) and keeps it for reuse.
  void Release(sqlite3_stmt* stmt);

  // Runs one statement to its end.
  Result<ExecResult> Run(std::string_view sql, std::span<const Value> values);

  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
  // Frees the cached pages no statement holds; they are read again from
  // the file (or the system's cache of it) when next needed.
  void ReleaseCache() { sqlite3_db_release_memory(db_); }
  // Whether a deferred foreign key is still unresolved, which would fail the
  // commit.
  bool ForeignKeysPending();
  // The error for a transaction SQLite rolled back, with the cause it gave.
  Error RolledBack() const;
  // Whether a transaction that wrote committed since the last call.
  bool TakeCommittedWrite() { return std::exchange(committed_write_, false); }

 private:
  explicit Connection(sqlite3* db);
  Result<sqlite3_stmt*> Compile(std::string_view sql);
  static int OnBusy(void* self, int attempts);
  static int OnWal(void* self, sqlite3* db, const char* name, int pages);

  // Compiling costs more than running the small statements most queries
  // are (BEGIN and COMMIT included), so each connection keeps its
  // statements by their text, in the cache also while in use: taking one out
  // and putting it back copied its text on every run.
  static constexpr size_t kMaxCachedStatements = 128;
  struct Cached {
    sqlite3_stmt* stmt;
    bool in_use;
  };
  sqlite3* db_;
  bool committed_write_ = false;
  LockWaits* lock_waits_ = nullptr;
  std::function<void(int)> on_wal_commit_;
  std::chrono::steady_clock::time_point busy_since_{};
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
};

// The error of the last failed call on `db`, of the kind its result code
// `rc` (an extended code) says.
Error SqliteError(sqlite3* db, int rc);

// The order of the collation FOLD: negative, zero or positive as `a` sorts
// before, with or after `b`.
int CompareFolded(std::string_view a, std::string_view b);
// The same order, always through Unicode's full fold; CompareFolded takes a
// shortcut for ASCII that must agree with it.
int CompareFullyFolded(std::string_view a, std::string_view b);

}  // namespace tallowmere::db
