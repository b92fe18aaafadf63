// The database: one SQLite file behind a pool of at most four connections,
// statements with bound values only, and transactions that roll back unless
// committed.
//
//   auto pool = TRY(db::Open(data_dir / "metadata.db"));
//   TRY(pool->Exec("UPDATE users SET status = ? WHERE id = ?", "disabled", id));
//
//   auto row = pool->QueryRow("SELECT display_name, is_owner FROM users WHERE id = ?", id);
//   if (!row) return row.error().Is(db::ErrNoRows) ? Fail(ErrNotFound) : Fail(row.error());
//   std::string name = row->Text(0);
//   bool owner = row->Bool(1);
//
//   auto rows = TRY(pool->Query("SELECT id, name FROM nodes WHERE parent_id = ?", parent));
//   while (auto row = TRY(rows.Next())) Show(row->Text(0), row->Text(1));
//
//   auto tx = TRY(pool->BeginWrite());    // BeginWrite when it reads before it writes
//   auto node = TRY(tx.QueryRow("SELECT blob_id FROM nodes WHERE id = ?", id));
//   TRY(tx.Exec("DELETE FROM nodes WHERE id = ?", id));
//   TRY(audit::Record(tx, event));        // a service given the Querier joins the transaction
//   tx.AfterCommit([path] { std::filesystem::remove(path); });
//   TRY(tx.Commit());                     // leaving the scope without Commit rolls back
//
// Bound values: text (std::string, std::string_view, const char*), integers
// and bool, double, db::Blob, nullptr or std::nullopt for NULL, std::optional
// of any of these, and db::Instant, which is bound as time text (time.h).
// Times are stored and compared as text; see time.h before comparing them.
// Every connection knows the collation FOLD: text composed and case-folded
// by Unicode's rules (NOCASE folds only A to Z).
//
// Services take a `Querier&` so that a caller can pass either the pool or its
// open transaction. A thread that holds a transaction must hand that
// transaction on, never the pool: the pool would need a second connection,
// which then waits for the transaction's write lock.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/time.h"
#include "kernel/error.h"

struct sqlite3_stmt;

namespace tallowmere::db {

inline const ErrorKind ErrNoRows{"db: no rows"};
// The database stayed locked by another connection past the busy timeout, or
// a read-then-write transaction begun deferred lost its snapshot.
inline const ErrorKind ErrBusy{"db: busy"};
// The database file is gone from where it was opened.
inline const ErrorKind ErrUnreachable{"db: unreachable"};
// A UNIQUE or PRIMARY KEY constraint failed; UniqueColumns names the columns.
inline const ErrorKind ErrUnique{"db: unique constraint failed"};
// Any other constraint failed: CHECK, NOT NULL, FOREIGN KEY, a trigger's abort.
inline const ErrorKind ErrConstraint{"db: constraint failed"};
// SQLite rolled back the whole transaction (a full disk, an I/O error, a
// conflict resolved by ROLLBACK), or the commit of its write group failed:
// nothing of it was committed.
inline const ErrorKind ErrRolledBack{"db: transaction rolled back"};

// For an ErrUnique error, the columns SQLite names, as "users.username" or
// "nodes.parent_id, nodes.name"; nullopt for any other error. Callers compare
// this to map a violation to their own "exists already" kind.
std::optional<std::string> UniqueColumns(const Error& error);

// Bytes bound as a BLOB rather than as text.
struct Blob {
  std::string_view bytes;
};

// One bound parameter. It refers to the caller's text and bytes, which live
// until the call that binds it returns.
class Value {
 public:
  Value(std::nullptr_t) {}                                               // NOLINT
  Value(std::nullopt_t) {}                                               // NOLINT
  Value(std::string_view text) : v_(text) {}                             // NOLINT
  Value(const std::string& text) : v_(std::string_view(text)) {}         // NOLINT
  Value(const char* text) {                                              // NOLINT
    if (text) v_ = std::string_view(text);
  }
  Value(Blob blob) : v_(blob) {}                                         // NOLINT
  Value(Instant t) : v_(FormatTime(t)) {}                                // NOLINT
  template <std::integral T>
  Value(T n) : v_(static_cast<int64_t>(n)) {}                            // NOLINT
  template <std::floating_point T>
  Value(T x) : v_(static_cast<double>(x)) {}                             // NOLINT
  template <typename T>
  Value(const std::optional<T>& v) : Value(v ? Value(*v) : Value(nullptr)) {}  // NOLINT

  // Binds this value as parameter `index` (from 1); an SQLite result code.
  int BindTo(sqlite3_stmt* stmt, int index) const;

 private:
  std::variant<std::monostate, int64_t, double, std::string_view, Blob, std::string> v_;
};

// One result row, copied out of the statement. Reads convert as SQLite does
// (NULL reads as "", 0 or 0.0); an index beyond the row is a programming
// error and aborts.
class Row {
 public:
  using Cell = std::variant<std::monostate, int64_t, double, std::string>;  // text and BLOB bytes alike

  explicit Row(std::vector<Cell> cells) : cells_(std::move(cells)) {}

  int Columns() const { return static_cast<int>(cells_.size()); }
  bool IsNull(int i) const;
  std::string Text(int i) const;  // a BLOB reads as its bytes
  // Text(i), moved out of the row, for a scan that reads each cell once;
  // the cell's text is unspecified after.
  std::string TakeText(int i);
  std::string Bytes(int i) const { return Text(i); }
  int64_t Int(int i) const;
  bool Bool(int i) const { return Int(i) != 0; }
  double Double(int i) const;
  Instant Time(int i) const;
  std::optional<std::string> OptText(int i) const;
  std::optional<int64_t> OptInt(int i) const;

 private:
  const Cell& At(int i) const;
  std::vector<Cell> cells_;
};

// One result row read in place from its statement, with Row's reads: valid
// until its Rows moves on. For a scan that copies each cell once, into
// what it builds.
class RowView {
 public:
  explicit RowView(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int Columns() const;
  bool IsNull(int i) const;
  std::string TakeText(int i) const;  // Row::Text: for a RowView always a copy
  int64_t Int(int i) const;
  Instant Time(int i) const;
  // The row copied out.
  Row Copy() const;

 private:
  void Check(int i) const;
  sqlite3_stmt* stmt_;
};

class Connection;
class Pool;
class WriteGroup;

// Use of one connection by one caller: owned (given back to the pool at the
// end) or borrowed from a transaction.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* owner, Connection* conn) : owner_(owner), conn_(conn) {}
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

  Connection* operator->() const { return conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  Lease Borrow() const { return Lease(nullptr, conn_); }

  // Gives an owned connection back, then waits until a write it committed
  // is on disk; a borrowed one is left to its transaction.
  Status ReleaseDurably();

 private:
  void Release();
  Pool* owner_ = nullptr;
  Connection* conn_ = nullptr;
};

// The rows of a query, read one at a time. They keep their connection until
// destroyed; rows read in a transaction must not outlive the transaction.
class Rows {
 public:
  Rows(Lease lease, sqlite3_stmt* stmt) : lease_(std::move(lease)), stmt_(stmt) {}
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&&) = delete;
  ~Rows();

  // The next row, or nullopt after the last.
  Result<std::optional<Row>> Next();
  // The same, read in place: valid until the next call or Close.
  Result<std::optional<RowView>> NextView();
  // Ends the statement and gives the connection back; a write it committed
  // (an UPDATE ... RETURNING outside a transaction) is on disk after it.
  Status Close();

 private:
  Lease lease_;
  sqlite3_stmt* stmt_;
  bool done_ = false;
};

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// Anything that runs statements: the pool or an open transaction. Each SQL
// text is one statement with "?" parameters.
class Querier {
 public:
  virtual ~Querier() = default;

  template <typename... Args>
  Result<ExecResult> Exec(std::string_view sql, const Args&... args) {
    const std::array<Value, sizeof...(Args)> values{Value(args)...};
    return ExecValues(sql, values);
  }
  // The first row; ErrNoRows when there is none.
  template <typename... Args>
  Result<Row> QueryRow(std::string_view sql, const Args&... args) {
    const std::array<Value, sizeof...(Args)> values{Value(args)...};
    return QueryRowValues(sql, values);
  }
  template <typename... Args>
  Result<std::vector<Row>> QueryAll(std::string_view sql, const Args&... args) {
    const std::array<Value, sizeof...(Args)> values{Value(args)...};
    return QueryAllValues(sql, values);
  }
  template <typename... Args>
  Result<Rows> Query(std::string_view sql, const Args&... args) {
    const std::array<Value, sizeof...(Args)> values{Value(args)...};
    return QueryValues(sql, values);
  }

  // Runs a script of several statements that take no values (migrations).
  Status ExecScript(std::string_view script);

  Result<ExecResult> ExecValues(std::string_view sql, std::span<const Value> values);
  Result<Row> QueryRowValues(std::string_view sql, std::span<const Value> values);
  Result<std::vector<Row>> QueryAllValues(std::string_view sql, std::span<const Value> values);
  Result<Rows> QueryValues(std::string_view sql, std::span<const Value> values);

 protected:
  // The connection for one call.
  virtual Result<Lease> Connect() = 0;
};

// An open transaction. It rolls back when destroyed uncommitted.
//
// BeginWrite's transactions that queue behind each other share one SQLite
// transaction, a write group, committed and synced once: each works in a
// savepoint of its own and sees the work of those before it in the group,
// which is not yet committed. Commit of each returns once the whole group
// is on disk, so hold no lock across Commit that another writer takes
// inside its transaction.
class Tx final : public Querier {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx() override;

  // Runs `fn` after a successful commit, on the committing thread and after
  // the connection went back to the pool; never after a rollback. For work
  // outside the database, such as removing a file the transaction unlinked.
  void AfterCommit(std::function<void()> fn);

  // Commits, and returns once a commit that wrote is on disk. On a failure
  // of its own (a constraint checked at commit) the transaction stays open
  // and rolls back when destroyed; when SQLite rolled it back, or its write
  // group failed, Commit fails with ErrRolledBack. A failing sync after the
  // commit is reported after the AfterCommit work ran.
  Status Commit();

 private:
  friend class Pool;
  explicit Tx(Lease lease) : lease_(std::move(lease)) {}
  Tx(Lease lease, Pool* pool, std::shared_ptr<WriteGroup> group, bool in_savepoint)
      : lease_(std::move(lease)), pool_(pool), group_(std::move(group)), in_savepoint_(in_savepoint) {}
  Result<Lease> Connect() override;
  // Committed or not; once committed, whether the commit is on disk.
  Result<Status> CommitAlone();

  Lease lease_;
  std::vector<std::function<void()>> after_commit_;
  // For a member of a write group: the pool whose writers' turns it holds.
  Pool* pool_ = nullptr;
  std::shared_ptr<WriteGroup> group_;
  bool in_savepoint_ = false;  // false for the group's first member
};

// At most four connections, each set up once (WAL, waits of up to 5 s for a
// lock, foreign keys on, synchronous NORMAL, temporary storage in memory) and
// kept for reuse. A caller beyond four waits for a free connection.
// BeginWrite's transactions take turns on a fifth one of their own, and
// those that queue behind each other commit as one write group.
//
// Synchronous NORMAL writes a commit to the WAL without forcing it to disk,
// so the pool forces it before the writer goes on: one fdatasync of the WAL
// covers every commit that finished before it started. Concurrent writers
// share it, and none holds the write lock meanwhile.
class Pool final : public Querier {
 public:
  static constexpr int kMaxConnections = 4;

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() override;

  // A deferred transaction: for reading only, or for writing first.
  Result<Tx> Begin();
  // A transaction that takes the write lock at once (BEGIN IMMEDIATE), for
  // work that reads and then writes: a deferred one would fail with ErrBusy
  // when another connection wrote in between. It joins the write group of
  // the writer before it when that one commits while this one waits.
  Result<Tx> BeginWrite();
  // A BeginWrite transaction outside every write group: it begins once the
  // work of each transaction before it is on disk, and no later one joins
  // its commit. For work that acts outside the database on what it reads
  // (removing a file no row names any more) or that holds a lock across its
  // commit.
  Result<Tx> BeginWriteAlone();

  // One round trip that reads the schema, and a look that the file is still
  // where it was opened: a removed or unmounted data folder fails it even
  // while open connections could still read their cached pages.
  Status Ping();

  // Frees the page caches of the connections nobody uses now (the writer's
  // when no writer has or awaits its turn), so that a server gone quiet
  // keeps none of what a burst of requests cached.
  void ReleaseCaches();

  // The BeginWrite and BeginWriteAlone callers waiting for their turn now,
  // so that a test can start its next step once the others are queued.
  int WritersWaiting() const;

  // How many commits that wrote have ended on the pool's connections. Each
  // counts once other connections see it, so a read that began after the
  // count was taken sees every commit it counts: an unchanged count tells
  // a cache that nothing was written since it read.
  uint64_t Commits() const;

 private:
  friend class Lease;
  friend class Tx;
  friend Result<std::unique_ptr<Pool>> Open(const std::filesystem::path& path);
  friend Result<std::unique_ptr<Pool>> OpenReadOnly(const std::filesystem::path& path);
  Pool(std::string uri, std::filesystem::path path);
  Result<Lease> Connect() override;
  Result<Tx> BeginWith(std::string_view statement);
  void GiveBack(Connection* conn);
  // Returns once every commit that finished before the call is on disk.
  Status AwaitDurable();
  // The checkpoint a commit found due, run by its writer once the commit is
  // on disk and the turn is given back, on a connection of the pool.
  void CheckpointIfDue();
  void CatchUpCheckpoint();
  // The ends of a write group's member: see pool.cpp.
  Result<Status> CommitInGroup(Tx& tx);
  void RollBackInGroup(Tx& tx);
  bool HandOn(const std::shared_ptr<WriteGroup>& group);
  Result<Tx> BeginTurn(bool alone);
  Result<Status> Finish(WriteGroup& group, bool keep_turn = false);
  void EndTurn();

  struct State;
  std::unique_ptr<State> state_;
};

// Opens the database file, creating its folder (0700) and the file (0600).
// Errors: "db: create data dir: ...", "db: open: ...", "db: ping: ...".
Result<std::unique_ptr<Pool>> Open(const std::filesystem::path& path);

// Opens a file that nothing else writes (a backup's copy) for reading only:
// nothing is created or changed beside it. A file that is not an SQLite
// database fails here ("db: ping: ...").
Result<std::unique_ptr<Pool>> OpenReadOnly(const std::filesystem::path& path);

}  // namespace tallowmere::db
