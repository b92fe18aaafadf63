/*
 * Exercises the pool, its transactions and its row readers against real SQLite files in temporary
 * folders, from file modes and value conversion to locking, shared commits and durability. One
 * fixture opens a fresh pool per test; a second builds on it with tables and a driver that queues
 * writers and records how each one ended. Tests that depend on the order of threads hold a
 * transaction open until the pool reports the expected number of waiting writers, since that queue
 * decides whether commits are shared. Durability and sharing are judged from outside the pool, by
 * reading the WAL file and counting its unsynced pages.
 */
#include "db/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "db/connection.h"
#include "testutil/testutil.h"

namespace tallowmere::db {
namespace {

using namespace std::chrono_literals;
using testutil::ModeOf;
using testutil::TempDir;

// Reports a failed open with ADD_FAILURE, because the ASSERT macros cannot be used in a function
// that returns a value. The caller goes on with a null pool and must check it before the first
// use.
std::unique_ptr<Pool> MustOpen(const std::filesystem::path& path) {
  auto pool = Open(path);
  if (!pool) ADD_FAILURE() << pool.error().Message();
  return pool ? std::move(*pool) : nullptr;
}

// Sets the umask for one scope and puts the previous one back. The umask belongs to the whole
// process, so files that other threads create meanwhile get it too.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Needs a pool still open on `path`, since the last close removes both files. The mask 077 keeps
// the bits of group and others: 0600 gives 0, while 0644 would give 044. A failed ASSERT ends only
// this helper, not the test that called it.
void ExpectPrivateCompanions(const std::filesystem::path& path) {
  for (const char* suffix : {"-wal", "-shm"}) {
    auto companion = path.string() + suffix;
    ASSERT_TRUE(std::filesystem::exists(companion)) << companion;
    EXPECT_EQ(ModeOf(companion) & 077, 0u) << companion;
  }
}

TEST(Open, CreatesPrivateFolderAndFiles) {
  UmaskScope umask(022);  // the usual default, wider than the server's own
  TempDir dir;
  auto path = dir / "data/sub/metadata.db";
  auto pool = MustOpen(path);
  ASSERT_TRUE(pool);
  // A table and a row, so that the WAL and its shared memory file have been in use before their
  // modes are checked.
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (x)"));
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (1)"));

  EXPECT_EQ(ModeOf(dir / "data"), 0700u);
  EXPECT_EQ(ModeOf(dir / "data/sub"), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  ExpectPrivateCompanions(path);
}

TEST(Open, NarrowsAnExistingWideFileBeforeSqliteUsesIt) {
  UmaskScope umask(022);
  TempDir dir;
  auto path = dir / "metadata.db";
  {
    auto pool = MustOpen(path);
    ASSERT_TRUE(pool && pool->Exec("CREATE TABLE t (x)"));
  }
  ASSERT_FALSE(std::filesystem::exists(path.string() + "-wal"));  // removed by the last close
  // The file is widened only while nothing has it open. SQLite creates the WAL and shared memory
  // files with the mode of the database file, so narrowing it after SQLite's first use would leave
  // those two at 0644 even though the database itself ends at 0600.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto pool = MustOpen(path);
  ASSERT_TRUE(pool && pool->Exec("INSERT INTO t VALUES (1)"));
  EXPECT_EQ(ModeOf(path), 0600u);
  ExpectPrivateCompanions(path);
}

TEST(Open, KeepsUriCharactersOfThePathLiteral) {
  TempDir dir;
  // Each special character would change the meaning of a "file:" URI if it went in unescaped: "?"
  // would end the path and make "mode=ro" a parameter, "#" would start a fragment, and "%41" would
  // be read as "A".
  auto folder = dir / "odd?mode=ro#frag%41 name";
  {
    auto pool = MustOpen(folder / "metadata.db");
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->Exec("CREATE TABLE t (x)"));
    ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES ('kept')"));
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "metadata.db"));
  // The listing must hold the odd folder and nothing else: a path cut at the "?" would have left
  // an entry named "odd" beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"odd?mode=ro#frag%41 name"});

  // A second open has to reach the same file, so the path is escaped the same way whether or not
  // the file exists.
  auto again = MustOpen(folder / "metadata.db");
  ASSERT_TRUE(again);
  auto row = again->QueryRow("SELECT x FROM t");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->Text(0), "kept");
}

TEST(Open, ReportsEachStage) {
  TempDir dir;
  testutil::WriteFile(dir / "plain-file", "x");
  testutil::WriteFile(dir / "not-a-db", std::string(4096, 'z'));
  std::filesystem::create_directories(dir / "a-folder");
  struct Case {
    std::filesystem::path path;
    std::string message;
  };
  // One case for each stage that can fail. A plain file in place of a parent folder stops the
  // creation of folders. SQLite reads a file's header only at its first real use, so the 4096
  // bytes of "z" pass the open and fail at the ping. A folder cannot be opened as a file at all.
  const Case cases[] = {
      {dir / "plain-file/metadata.db",
       "db: create data dir: mkdir " + (dir / "plain-file").string() + ": Not a directory"},
      {dir / "not-a-db", "db: ping: file is not a database"},
      {dir / "a-folder", "db: open: unable to open database file"},
  };
  for (const Case& c : cases) {
    auto pool = Open(c.path);
    ASSERT_FALSE(pool) << c.path;
    EXPECT_EQ(pool.error().Message(), c.message);
  }
}

// A fresh database for each test. `dir_` is declared before `pool_`, so the pool is built after
// the folder exists and closed before the folder is removed. A pool that failed to open fails
// SetUp, and GoogleTest then skips the test's body.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pool_); }

  TempDir dir_;
  std::unique_ptr<Pool> pool_ = MustOpen(dir_ / "metadata.db");
};

TEST_F(DbTest, EveryConnectionRunsTheSettings) {
  // All the transactions are held at once so that each sits on a connection of its own; begun one
  // after another, they could all be served by the same one. They are deferred, so none of them
  // stands in another's way.
  std::vector<Tx> held;
  for (int i = 0; i < Pool::kMaxConnections; ++i) held.push_back(pool_->Begin().value());
  for (Tx& tx : held) {
    auto row = tx.QueryRow(
        "SELECT (SELECT journal_mode FROM pragma_journal_mode),"
        " (SELECT foreign_keys FROM pragma_foreign_keys), (SELECT synchronous FROM pragma_synchronous),"
        " (SELECT temp_store FROM pragma_temp_store)");
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(row->Text(0), "wal");
    EXPECT_EQ(row->Int(1), 1);
    EXPECT_EQ(row->Int(2), 1);  // NORMAL
    EXPECT_EQ(row->Int(3), 2);  // MEMORY
  }
}

// The holder is a connection of the same pool, or of a second pool on the
// file, as another process would be: nothing of ours wakes the waiter then.
TEST_F(DbTest, AWriterWaitsForTheWriteLockAndGetsItOnceReleased) {
  ASSERT_TRUE(pool_->Exec("CREATE TABLE t (x)"));
  std::unique_ptr<Pool> other = MustOpen(dir_ / "metadata.db");
  ASSERT_TRUE(other);
  // Each round leaves two rows, the holder's and the waiter's, which gives the 4 counted at the
  // end.
  for (Pool* holder_pool : {pool_.get(), other.get()}) {
    SCOPED_TRACE(holder_pool == pool_.get() ? "same pool" : "another pool");
    Tx holder = holder_pool->BeginWrite().value();
    ASSERT_TRUE(holder.Exec("INSERT INTO t VALUES ('holder')"));
    std::atomic<bool> done = false;
    auto waiter = std::async(std::launch::async, [&]() -> Status {
      Tx tx = TRY(pool_->BeginWrite());
      TRY(tx.Exec("INSERT INTO t VALUES ('waiter')"));
      Status committed = tx.Commit();
      // Set only after Commit returned, so a false value during the pause means that the waiter
      // has not finished its write. The pause of 200 ms is well below LockWaits::kLimit, so the
      // waiter is still trying when the holder commits.
      done = true;
      return committed;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done) << "the waiter wrote while the lock was held";
    ASSERT_TRUE(holder.Commit());
    Status waited = waiter.get();
    EXPECT_TRUE(waited) << waited.error().Message();
  }
  EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM t")->Int(0), 4);
}

// Writers queued behind a long transaction hold none of the connections
// that readers need; once it ends, every one of them writes.
TEST_F(DbTest, ReadersGoOnWhileWritersWaitTheirTurn) {
  ASSERT_TRUE(pool_->Exec("CREATE TABLE t (x)"));
  Tx holder = pool_->BeginWrite().value();
  ASSERT_TRUE(holder.Exec("INSERT INTO t VALUES (0)"));
  // Six writers, two more than the pool's four connections: if a waiting writer occupied one of
  // those, the read below would find none free and hang.
  constexpr int kWriters = Pool::kMaxConnections + 2;
  std::latch started(kWriters);
  std::vector<std::future<Status>> writers;
  for (int i = 1; i <= kWriters; ++i) {
    writers.push_back(std::async(std::launch::async, [&, i]() -> Status {
      started.count_down();
      Tx tx = TRY(pool_->BeginWrite());
      TRY(tx.Exec("INSERT INTO t VALUES (?)", i));
      return tx.Commit();
    }));
  }
  started.wait();
  // The latch shows only that the threads have started. The read must come once all of them are
  // queued, and only the pool's own count tells that.
  ASSERT_TRUE(testutil::Eventually([&] { return pool_->WritersWaiting() == kWriters; }));
  auto read = pool_->QueryRow("SELECT count(*) FROM t");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Int(0), 0);  // the holder's row is not committed yet
  ASSERT_TRUE(holder.Commit());
  for (auto& writer : writers) {
    Status wrote = writer.get();
    EXPECT_TRUE(wrote) << wrote.error().Message();
  }
  EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM t")->Int(0), kWriters + 1);
}

TEST_F(DbTest, AWriterGivesUpOnALockHeldPastTheLimit) {
  ASSERT_TRUE(pool_->Exec("CREATE TABLE t (x)"));
  std::unique_ptr<Pool> other = MustOpen(dir_ / "metadata.db");
  ASSERT_TRUE(other);
  // The lock is held from another pool and never let go while the write waits, so this test lasts
  // as long as LockWaits::kLimit, 5 s. The statement runs without BeginWrite, so it meets the lock
  // itself and not the queue for a write turn.
  Tx holder = other->BeginWrite().value();
  auto write = pool_->Exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().Is(ErrBusy)) << write.error().Message();
}

TEST_F(DbTest, BindsAndReadsEveryType) {
  std::optional<std::string> none;
  std::optional<int64_t> some = 42;
  std::string empty;
  // Numbered parameters let one bound value serve twice, as its type and as itself, so 11 values
  // fill 20 columns. The sixth, NULL, is asked only for its type, in column 10, so from there on
  // the types stand in odd columns: 11, 13, 15, 17 and 19. The blob has a zero byte in front,
  // which a binding that measured its length as a C string would lose.
  auto row = pool_->QueryRow(
      "SELECT typeof(?1), ?1, typeof(?2), ?2, typeof(?3), ?3, typeof(?4), ?4, typeof(?5), ?5, typeof(?6),"
      " typeof(?7), ?7, typeof(?8), ?8, typeof(?9), ?9, typeof(?10), ?10, typeof(?11)",
      "text", empty, int64_t{INT64_MAX}, true, 2.5, nullptr, some, none, Blob{std::string("\0\xff", 2)},
      Blob{std::string_view()}, Instant::FromUnix(0, 120'000'000));
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->Text(0), "text");
  EXPECT_EQ(row->Text(1), "text");
  EXPECT_EQ(row->Text(2), "text");  // empty text stays text, not NULL
  EXPECT_EQ(row->Text(3), "");
  EXPECT_EQ(row->Text(4), "integer");
  EXPECT_EQ(row->Int(5), INT64_MAX);
  EXPECT_EQ(row->Text(6), "integer");
  EXPECT_TRUE(row->Bool(7));
  EXPECT_EQ(row->Text(8), "real");
  EXPECT_EQ(row->Double(9), 2.5);
  EXPECT_EQ(row->Text(10), "null");
  EXPECT_EQ(row->Text(11), "integer");
  EXPECT_EQ(row->OptInt(12), 42);
  EXPECT_EQ(row->Text(13), "null");
  EXPECT_EQ(row->OptText(14), std::nullopt);
  EXPECT_EQ(row->Text(15), "blob");
  EXPECT_EQ(row->Bytes(16), std::string("\0\xff", 2));
  EXPECT_EQ(row->Text(17), "blob");  // an empty blob is a blob, not NULL
  EXPECT_EQ(row->Bytes(18), "");
  EXPECT_EQ(row->Text(19), "text");

  // A null char pointer binds NULL, unlike the empty string above, which stays text. Value has to
  // test the pointer first, because a string_view cannot be built from null.
  const char* no_text = nullptr;
  EXPECT_TRUE(pool_->QueryRow("SELECT ? IS NULL", no_text)->Bool(0));
}

TEST_F(DbTest, ReadsConvertLikeSqlite) {
  // One cell for each conversion: a number read as text, text read as a number up to its first
  // non-digit ('12abc' gives 12), a real cut towards zero (3.75 gives 3), and NULL, which reads as
  // empty text, 0 and the zero time.
  auto row = pool_->QueryRow("SELECT NULL, 7, '12abc', 3.75, '2024-05-01T09:30:00.5Z'");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->IsNull(0));
  EXPECT_EQ(row->Text(0), "");
  EXPECT_EQ(row->Int(0), 0);
  EXPECT_EQ(row->Text(1), "7");
  EXPECT_EQ(row->Int(2), 12);
  EXPECT_EQ(row->Int(3), 3);
  EXPECT_EQ(row->Time(4), ParseTime("2024-05-01T09:30:00.5Z"));
  EXPECT_TRUE(row->Time(0).IsZero());
  EXPECT_EQ(row->Columns(), 5);
}

// A scan reads rows in place or takes their texts: each read must give what
// a copied row gives, cell by cell.
TEST_F(DbTest, ARowReadInPlaceOrTakenReadsAsItsCopy) {
  // The two rows put different kinds of value into the same column, NULL above empty text and
  // plain text above NULL, so a read that kept anything from the row before would show. The second
  // time carries an offset: 11:30 at +02:00 is 09:30 UTC.
  auto rows = pool_->Query("SELECT NULL, 7, '12abc', 3.75, '2024-05-01T09:30:00.5Z', x'00ff', 'plain' UNION ALL "
                           "SELECT '', -1, 'x', 0.5, '2024-05-01T11:30:00+02:00', x'', NULL");
  ASSERT_TRUE(rows) << rows.error().Message();
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    auto view = rows->NextView();
    ASSERT_TRUE(view && *view);
    const Row copy = (*view)->Copy();
    // A second copy to take texts from, because TakeText empties cells and `copy` has to stay
    // whole as the yardstick for each comparison.
    Row taken = copy;
    ASSERT_EQ((*view)->Columns(), copy.Columns());
    for (int i = 0; i < copy.Columns(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ((*view)->IsNull(i), copy.IsNull(i));
      EXPECT_EQ((*view)->TakeText(i), copy.Text(i));
      EXPECT_EQ((*view)->Int(i), copy.Int(i));
      EXPECT_EQ((*view)->Time(i), copy.Time(i));
      // The time is read before the text is taken: afterwards the cell's text is unspecified, and
      // the time is parsed from it.
      EXPECT_EQ(taken.Time(i), copy.Time(i));
      EXPECT_EQ(taken.TakeText(i), copy.Text(i));
    }
  }
  auto end = rows->NextView();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_TRUE(rows->Close());
}

TEST_F(DbTest, ReusedStatementsForgetTheirLastValuesAndReads) {
  ASSERT_TRUE(pool_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"));
  // Ids start at 1 and names at n0, so the row with id i holds the name n(i - 1). The repeated
  // text runs on cached statements, and each run must see its own value.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool_->Exec("INSERT INTO t (name) VALUES (?)", "n" + std::to_string(i)));
  const char* by_id = "SELECT name FROM t WHERE id = ?";
  for (int i = 1; i <= 50; ++i) {
    std::string expected = "n" + std::to_string(i - 1);
    EXPECT_EQ(pool_->QueryRow(by_id, i)->Text(0), expected);
  }
  // The same text as `by_id`, so it meets a statement that last ran with 50. SQLite keeps bound
  // values across a reset, and without the check on the number of values this call could answer
  // with "n49" instead of failing.
  auto unbound = pool_->QueryRow("SELECT name FROM t WHERE id = ?");
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().Message(), "db: statement takes 1 values, got 0");
  EXPECT_EQ(pool_->QueryRow(by_id, 2)->Text(0), "n1");  // kept through the refusal

  // The same text inside its own rows' loop, on one connection: a second
  // statement, while the first keeps its place.
  auto tx = pool_->Begin();
  ASSERT_TRUE(tx);
  const char* after = "SELECT id, name FROM t WHERE id > ? ORDER BY id LIMIT 3";
  auto outer = tx->Query(after, 10);
  ASSERT_TRUE(outer);
  std::vector<std::string> seen;
  while (auto row = outer->Next().value_or(std::nullopt)) {
    seen.push_back(row->Text(1));
    auto inner = tx->QueryRow(after, row->Int(0));
    ASSERT_TRUE(inner);
    seen.push_back(inner->Text(1));
  }
  // Closed before the commit, because rows read inside a transaction must not outlive it.
  ASSERT_TRUE(outer->Close());
  // The outer query yields ids 11, 12 and 13, named n10, n11 and n12. After each, the inner one
  // starts behind that id and gives the next name, so the pairs are n10 n11, n11 n12 and n12 n13.
  // An inner run on the outer's own statement would have moved the outer's place.
  EXPECT_EQ(seen, (std::vector<std::string>{"n10", "n11", "n11", "n12", "n12", "n13"}));
  ASSERT_TRUE(tx->Commit());

  // A query read only to its first row must not keep its snapshot: a
  // lingering reader would stop the checkpoint from emptying the log.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool_->QueryRow("SELECT name FROM t ORDER BY id"));
  auto checkpoint = pool_->QueryRow("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(checkpoint->Int(0), 0) << "a reader still holds a snapshot";
}

TEST_F(DbTest, QueryShapes) {
  ASSERT_TRUE(pool_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"));
  for (const char* name : {"a", "b", "c"}) {
    auto result = pool_->Exec("INSERT INTO t (name) VALUES (?)", name);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->rows_affected, 1);
    EXPECT_GT(result->last_insert_id, 0);
  }
  // Changes "a" and "c" and leaves "b", so the later reads expect A, b, C in the order of their
  // ids.
  auto updated = pool_->Exec("UPDATE t SET name = upper(name) WHERE name <> ?", "b");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->rows_affected, 2);

  auto missing = pool_->QueryRow("SELECT name FROM t WHERE id = ?", 99);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNoRows));

  auto all = pool_->QueryAll("SELECT name FROM t ORDER BY id");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].Text(0), "C");

  auto rows = pool_->Query("SELECT name FROM t WHERE id > ? ORDER BY id", 1);
  ASSERT_TRUE(rows);
  std::vector<std::string> names;
  while (true) {
    auto row = rows->Next();
    ASSERT_TRUE(row);
    if (!*row) break;
    names.push_back((*row)->Text(0));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b", "C"}));
  // Reading past the end must give the end again. SQLite starts a finished statement over when it
  // is stepped once more, so Rows has to remember that it is done.
  EXPECT_EQ(rows->Next().value(), std::nullopt);
}

TEST_F(DbTest, RefusesTextThatIsNotOneStatementWithItsValues) {
  ASSERT_TRUE(pool_->Exec("CREATE TABLE t (x)"));
  // Refused as a whole, before its first statement runs. The count of 1 at the end of the test
  // proves it: that row comes from the insert with the trailing ";", and the table is still there
  // to be counted.
  auto two = pool_->Exec("INSERT INTO t VALUES (1); DROP TABLE t");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "db: expected exactly one statement: INSERT INTO t VALUES (1); DROP TABLE t");
  EXPECT_TRUE(pool_->Exec("INSERT INTO t VALUES (1);\n"));  // a trailing ";" is fine

  auto missing = pool_->Exec("INSERT INTO t VALUES (?)");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "db: statement takes 1 values, got 0");
  EXPECT_FALSE(pool_->Exec("INSERT INTO t VALUES (?)", 1, 2));
  // Blank text compiles to no statement at all, which is an error here and not an empty success.
  EXPECT_FALSE(pool_->Exec("   "));
  EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM t")->Int(0), 1);
}

TEST_F(DbTest, ConstraintErrorsAreTyped) {
  ASSERT_TRUE(pool_->ExecScript(
      "CREATE TABLE p (id TEXT PRIMARY KEY);"
      "CREATE TABLE c (a TEXT UNIQUE, b TEXT, n INTEGER CHECK (n >= 0), p TEXT REFERENCES p (id),"
      " UNIQUE (b, n));"
      "INSERT INTO p VALUES ('p1');"
      "INSERT INTO c VALUES ('x', 'y', 1, 'p1');"));
  struct Case {
    const char* sql;
    const ErrorKind* kind;
    std::optional<std::string> columns;
  };
  // Each insert breaks exactly one constraint. The columns it leaves out are NULL, which passes
  // the CHECK and the foreign key and never equals another NULL in a UNIQUE index, so ('y', 1)
  // collides on the pair b, n alone. A primary key counts as unique.
  const Case cases[] = {
      {"INSERT INTO c (a) VALUES ('x')", &ErrUnique, "c.a"},
      {"INSERT INTO c (b, n) VALUES ('y', 1)", &ErrUnique, "c.b, c.n"},
      {"INSERT INTO p VALUES ('p1')", &ErrUnique, "p.id"},
      {"INSERT INTO c (n) VALUES (-1)", &ErrConstraint, std::nullopt},
      {"INSERT INTO c (p) VALUES ('nobody')", &ErrConstraint, std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = pool_->Exec(c.sql);
    ASSERT_FALSE(result) << c.sql;
    EXPECT_TRUE(result.error().Is(*c.kind)) << c.sql << ": " << result.error().Message();
    EXPECT_EQ(UniqueColumns(result.error()), c.columns) << c.sql;
    // Callers wrap the error before mapping it; the columns stay readable.
    EXPECT_EQ(UniqueColumns(result.error().Wrap("users: create")), c.columns) << c.sql;
  }
  // The two kinds exclude each other. The loop shows only that the expected kind matches, not that
  // the other one does not.
  EXPECT_FALSE(pool_->Exec("INSERT INTO c (n) VALUES (-1)").error().Is(ErrUnique));
}

TEST_F(DbTest, TransactionRollsBackUnlessCommitted) {
  ASSERT_TRUE(pool_->Exec("CREATE TABLE t (x)"));
  int ran = 0;
  {
    Tx tx = pool_->Begin().value();
    ASSERT_TRUE(tx.Exec("INSERT INTO t VALUES (1)"));
    tx.AfterCommit([&] { ++ran; });
  }
  EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM t")->Int(0), 0);
  EXPECT_EQ(ran, 0);

  Tx tx = pool_->BeginWrite().value();
  ASSERT_TRUE(tx.Exec("INSERT INTO t VALUES (2)"));
  tx.AfterCommit([&] {
    // The callback sees the committed row, and the connection is back in the pool.
    ++ran;
    EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM t")->Int(0), 1);
  });
  ASSERT_TRUE(tx.Commit());
  EXPECT_EQ(ran, 1);
  // After a successful commit the transaction is over: another Commit and another statement both
  // fail, and the callback does not run a second time.
  EXPECT_FALSE(tx.Commit());
  EXPECT_FALSE(tx.Exec("INSERT INTO t VALUES (3)"));
  EXPECT_EQ(ran, 1);
}

TEST_F(DbTest, FailedCommitKeepsCallbacksFromRunning) {
  ASSERT_TRUE(pool_->ExecScript(
      "CREATE TABLE p (id TEXT PRIMARY KEY);"
      "CREATE TABLE c (p TEXT REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED);"));
  bool ran = false;
  {
    // The inner scope matters: a commit that fails on its own leaves the transaction open, and it
    // is the destructor that rolls back. The count after the scope therefore sees an empty table.
    Tx tx = pool_->Begin().value();
    ASSERT_TRUE(tx.Exec("INSERT INTO c VALUES ('nobody')"));  // checked only at commit
    tx.AfterCommit([&] { ran = true; });
    auto committed = tx.Commit();
    ASSERT_FALSE(committed);
    EXPECT_TRUE(committed.error().Is(ErrConstraint));
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM c")->Int(0), 0);
}

// The count a cache compares: every way of committing a write moves it;
// reads, rollbacks and failed commits do not.
TEST_F(DbTest, CommitsCountEveryWriteAndNothingElse) {
  ASSERT_TRUE(pool_->ExecScript(
      "CREATE TABLE t (x);"
      "CREATE TABLE p (id TEXT PRIMARY KEY);"
      "CREATE TABLE c (p TEXT REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED);"));
  // Runs one statement in the given transaction. Without `commit`, the transaction is destroyed at
  // the end of the call and rolls back. The result of Commit is dropped because one case needs it
  // to fail.
  auto in = [&](Result<Tx> begun, std::string_view sql, bool commit) {
    Tx tx = std::move(begun).value();
    ASSERT_TRUE(tx.Exec(sql));
    if (commit) (void)tx.Commit();
  };
  struct Case {
    const char* name;
    std::function<void()> act;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"a read", [&] { ASSERT_TRUE(pool_->QueryRow("SELECT count(*) FROM t")); }, false},
      {"a read in a transaction", [&] { in(pool_->Begin(), "SELECT count(*) FROM t", true); }, false},
      {"a statement on its own", [&] { ASSERT_TRUE(pool_->Exec("INSERT INTO t VALUES (1)")); }, true},
      {"a deferred transaction", [&] { in(pool_->Begin(), "INSERT INTO t VALUES (2)", true); }, true},
      {"a write turn", [&] { in(pool_->BeginWrite(), "INSERT INTO t VALUES (3)", true); }, true},
      {"a write turn alone", [&] { in(pool_->BeginWriteAlone(), "INSERT INTO t VALUES (4)", true); }, true},
      {"a rolled back write", [&] { in(pool_->BeginWrite(), "INSERT INTO t VALUES (5)", false); }, false},
      {"a commit that fails", [&] { in(pool_->Begin(), "INSERT INTO c VALUES ('nobody')", true); }, false},
  };
  for (const Case& c : cases) {
    const uint64_t before = pool_->Commits();
    c.act();
    // Compares for change only: the count promises to move when a write commits, and a cache needs
    // no more than that.
    EXPECT_EQ(pool_->Commits() != before, c.counts) << c.name;
  }
  // Inserts 1 to 4 are kept and 5 was rolled back; the failing commit wrote to another table.
  EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM t")->Int(0), 4);
}

TEST_F(DbTest, AWriteIsOnDiskWhenItReturns) {
  ASSERT_TRUE(pool_->Exec("CREATE TABLE t (x)"));
  const std::filesystem::path wal = dir_ / "metadata.db-wal";
  if (!testutil::UnsyncedPages(wal)) GTEST_SKIP() << "the kernel has no cachestat";
  // Large enough for each commit to leave several pages in the WAL, so a return before the sync
  // has something to show.
  const std::string payload(20000, 'x');
  struct Case {
    const char* name;
    std::function<Status()> write;
  };
  const std::vector<Case> cases = {
      {"transaction",
       [&]() -> Status {
         Tx tx = TRY(pool_->BeginWrite());
         TRY(tx.Exec("INSERT INTO t VALUES (?)", payload));
         return tx.Commit();
       }},
      {"statement on its own",
       [&]() -> Status {
         TRY(pool_->Exec("INSERT INTO t VALUES (?)", payload));
         return {};
       }},
      {"update returning rows",
       [&]() -> Status {
         TRY(pool_->QueryAll("UPDATE t SET x = x || 'y' RETURNING length(x)"));
         return {};
       }},
      {"update returning a row",
       [&]() -> Status {
         // The table holds two rows by now, so QueryRow leaves the statement after the first of
         // two results. The write then commits only when the statement is ended, and that commit
         // has to be on disk as well before the call returns.
         TRY(pool_->QueryRow("UPDATE t SET x = x || 'z' RETURNING length(x)"));
         return {};
       }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.write()) << c.name;
    EXPECT_EQ(testutil::UnsyncedPages(wal), 0u) << c.name;
  }
}

// The commits in the WAL: its frames that end a transaction (they give the
// database's size after it), up to the first frame left from before the
// WAL last started over (another salt).
int WalCommits(const std::filesystem::path& wal) {
  // Tests use the difference of two counts, which has a meaning only while the WAL does not start
  // over between them.
  const std::string bytes = testutil::ReadFile(wal);
  // Reads four bytes as a big-endian number: 00 00 10 00 gives 4096.
  auto word = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  constexpr size_t kHeader = 32, kFrameHeader = 24;
  if (bytes.size() < kHeader) return 0;
  // The page size comes from the WAL's own header. With pages of 4096 bytes a frame takes 24 +
  // 4096 = 4120 bytes, and an incomplete frame at the end of the file is not counted.
  const size_t frame = kFrameHeader + word(8);
  int commits = 0;
  for (size_t at = kHeader; at + frame <= bytes.size(); at += frame) {
    if (word(at + 8) != word(16) || word(at + 12) != word(20)) break;
    if (word(at + 4) != 0) ++commits;
  }
  return commits;
}

// Writers that queue behind each other, each ending as its case says. The
// first begins before the others queue for the turn; the others take their
// places in the order the turn comes to them.
class WriteGroupTest : public DbTest {
 protected:
  enum class Ending {
    kCommit,
    kRollBack,   // destroyed without Commit
    kForeignKey,  // a deferred foreign key left unresolved fails its Commit
    kAbandon,     // a conflict resolved by ROLLBACK ends SQLite's whole transaction
  };

  struct Outcome {
    std::optional<Status> committed;  // none when it rolled back by itself
    bool seen_at_return = false;       // its row, read from another connection as Commit returned
    int after_commit_runs = 0;
    bool seen_after_commit = false;
    std::optional<Result<ExecResult>> statement_after_abandon;
  };

  void SetUp() override {
    DbTest::SetUp();
    // The row with id 1 is there for kAbandon to collide with; its `who` is negative, which keeps
    // it apart from the members, numbered from 0. Table p stays empty, so a reference to 99 can
    // never be resolved.
    ASSERT_TRUE(pool_->ExecScript(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, who INTEGER);"
        "INSERT INTO t VALUES (1, -1);"
        "CREATE TABLE p (id INTEGER PRIMARY KEY);"
        "CREATE TABLE c (p INTEGER REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED);"));
  }

  // Reads through the pool, so on another connection than the member's own, and therefore sees the
  // row only once it is committed. The WAL lets this read go on while a write transaction is open.
  bool Seen(int who) { return pool_->QueryRow("SELECT count(*) FROM t WHERE who = ?", who)->Int(0) == 1; }

  // Plays one member from its first insert to its ending. It owns `tx`, so returning without
  // Commit destroys the transaction and rolls it back.
  Outcome End(Tx tx, Ending ending, int who) {
    Outcome out;
    if (auto inserted = tx.Exec("INSERT INTO t (who) VALUES (?)", who); !inserted) {
      out.committed = Fail(inserted.error());
      return out;
    }
    if (ending == Ending::kRollBack) return out;
    if (ending == Ending::kForeignKey) EXPECT_TRUE(tx.Exec("INSERT INTO c VALUES (99)"));
    if (ending == Ending::kAbandon) {
      EXPECT_FALSE(tx.Exec("INSERT OR ROLLBACK INTO t VALUES (1, ?)", who));
      // SQLite has already ended the transaction here. Run all the same, this insert would commit
      // by itself, outside any transaction, so it must be refused. Adding 100 to `who` lets the
      // test look for such a stray row.
      out.statement_after_abandon = tx.Exec("INSERT INTO t (who) VALUES (?)", who + 100);
    }
    // Capturing `out` by reference works because callbacks run inside Commit, while `out` is still
    // alive. After a failed commit they do not run, and both fields keep their defaults.
    tx.AfterCommit([&out, this, who] {
      ++out.after_commit_runs;
      out.seen_after_commit = Seen(who);
    });
    out.committed = tx.Commit();
    // Read straight after Commit returned: a member that came back before its group was committed
    // would not find its row.
    out.seen_at_return = Seen(who);
    return out;
  }

  // Runs one writer for each ending and returns the outcomes by place in the group. Place 0 is the
  // calling thread, which holds the turn while the others queue.
  std::vector<Outcome> Run(const std::vector<Ending>& endings) {
    std::vector<Outcome> outcomes(endings.size());
    Tx first = pool_->BeginWrite().value();
    std::atomic<int> next = 1;
    std::vector<std::jthread> queued;
    for (size_t i = 1; i < endings.size(); ++i) {
      queued.emplace_back([&] {
        auto tx = pool_->BeginWrite();
        // Drawn while this thread holds the turn, so places follow the order in which the turn is
        // passed on and not the order in which threads started. Each thread then writes only its
        // own element of `outcomes`, which never changes size, so no lock is needed.
        const int place = next++;
        if (!tx) {
          outcomes[place].committed = Fail(tx.error());
          return;
        }
        outcomes[place] = End(std::move(*tx), endings[place], place);
      });
    }
    const int others = static_cast<int>(endings.size()) - 1;
    // The first member may end only once all the others are queued; otherwise it would find nobody
    // waiting and commit alone, and the case would test no group.
    EXPECT_TRUE(testutil::Eventually([&] { return pool_->WritersWaiting() == others; }));
    outcomes[0] = End(std::move(first), endings[0], 0);
    // Joins the threads, so that all outcomes are written before they are returned.
    queued.clear();
    return outcomes;
  }
};

// Each member keeps or loses its own work; only a transaction SQLite ended
// takes the members before it down with it. After every case no connection
// is left holding the write lock, and the WAL is on disk.
TEST_F(WriteGroupTest, EachMemberKeepsOrLosesItsOwnWork) {
  using enum Ending;
  struct Case {
    const char* name;
    std::vector<Ending> endings;
    // Runs parallel to `endings`. A member that rolls back has null here too, since it never calls
    // Commit.
    std::vector<const ErrorKind*> commit_fails;  // per member: the kind its Commit fails with, or null
    const char* cause = "";                      // in the message of each that fails
  };
  // In the last case the first member has finished its work and waits for the group when the
  // second one's conflict ends SQLite's transaction, so both lose their rows and get
  // ErrRolledBack. The third then starts in a new transaction and commits. With the foreign key
  // only that member's savepoint is lost, and its neighbours keep their rows.
  const std::vector<Case> cases = {
      {"all commit", {kCommit, kCommit, kCommit}, {nullptr, nullptr, nullptr}},
      {"the last rolls back", {kCommit, kRollBack}, {nullptr, nullptr}},
      {"one in the middle rolls back", {kCommit, kRollBack, kCommit}, {nullptr, nullptr, nullptr}},
      {"the first rolls back", {kRollBack, kCommit}, {nullptr, nullptr}},
      {"a foreign key fails one commit",
       {kCommit, kForeignKey, kCommit},
       {nullptr, &ErrConstraint, nullptr},
       "FOREIGN KEY constraint failed"},
      {"a member's error ends the transaction",
       {kCommit, kAbandon, kCommit},
       {&ErrRolledBack, &ErrRolledBack, nullptr},
       "db: transaction rolled back: UNIQUE constraint failed: t.id"},
  };
  // A pool of its own stands for an outsider, which needs the real write lock and gets no turn
  // from the pool under test.
  std::unique_ptr<Pool> other = MustOpen(dir_ / "metadata.db");
  ASSERT_TRUE(other);
  // Gives the outsider's row in each case a `who` of its own, -10, then -11 and so on. Below zero,
  // these rows escape the DELETE and are never taken for a member's.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pool_->Exec("DELETE FROM t WHERE who >= 0"));
    const std::vector<Outcome> outcomes = Run(c.endings);
    for (size_t i = 0; i < outcomes.size(); ++i) {
      SCOPED_TRACE(i);
      const Outcome& out = outcomes[i];
      // A row stays exactly when its member called Commit and that Commit was not expected to
      // fail. The checks on the row and on the callbacks all follow from this.
      const bool kept = c.endings[i] != kRollBack && !c.commit_fails[i];
      EXPECT_EQ(Seen(static_cast<int>(i)), kept);
      EXPECT_EQ(out.after_commit_runs, kept ? 1 : 0);
      EXPECT_EQ(out.seen_after_commit, kept);
      if (c.endings[i] == kRollBack) {
        EXPECT_FALSE(out.committed);
        continue;
      }
      ASSERT_TRUE(out.committed);
      if (kept) {
        EXPECT_TRUE(*out.committed) << out.committed->error().Message();
        EXPECT_TRUE(out.seen_at_return);
      } else {
        ASSERT_FALSE(*out.committed);
        EXPECT_TRUE(out.committed->error().Is(*c.commit_fails[i])) << out.committed->error().Message();
        EXPECT_THAT(out.committed->error().Message(), ::testing::HasSubstr(c.cause));
      }
      if (out.statement_after_abandon) {
        ASSERT_FALSE(*out.statement_after_abandon);
        EXPECT_TRUE(out.statement_after_abandon->error().Is(ErrRolledBack));
      }
    }
    EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM t WHERE who >= 100")->Int(0), 0);
    EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM c")->Int(0), 0);
    // Waits out the lock limit and fails if a connection of ours held on.
    auto written = other->Exec("INSERT INTO t (who) VALUES (?)", -10 - round++);
    EXPECT_TRUE(written) << written.error().Message();
  }
  // Without a figure from the kernel there is nothing to compare, so the check is left out.
  if (testutil::UnsyncedPages(dir_ / "metadata.db-wal")) EXPECT_EQ(testutil::UnsyncedPages(dir_ / "metadata.db-wal"), 0u);
}

// A writer that commits while another waits hands it the open transaction;
// the second commits both with one commit in the WAL, and neither returns
// before that commit is on disk. A megabyte each keeps the sync long enough
// that a return before it would find pages still unwritten.
TEST_F(WriteGroupTest, TwoQueuedWritersShareOneDurableCommit) {
  ASSERT_TRUE(pool_->Exec("CREATE TABLE big (who INTEGER, bytes BLOB)"));
  const std::filesystem::path wal = dir_ / "metadata.db-wal";
  const int before = WalCommits(wal);
  constexpr const char* kInsert = "INSERT INTO big VALUES (?, randomblob(1 << 20))";
  Tx first = pool_->BeginWrite().value();
  ASSERT_TRUE(first.Exec(kInsert, 0));
  std::optional<uint64_t> unsynced_second;
  std::jthread second([&] {
    Tx tx = pool_->BeginWrite().value();
    ASSERT_TRUE(tx.Exec(kInsert, 1));
    ASSERT_TRUE(tx.Commit());
    // Measured on the second thread the moment its own Commit returned, and read by the test only
    // after the join.
    unsynced_second = testutil::UnsyncedPages(wal);
  });
  // The first must not commit before the second is waiting, or it would commit alone and the WAL
  // would show two commits.
  ASSERT_TRUE(testutil::Eventually([&] { return pool_->WritersWaiting() == 1; }));  // the second
  ASSERT_TRUE(first.Commit());
  const std::optional<uint64_t> unsynced_first = testutil::UnsyncedPages(wal);
  // Read before the join on purpose. Both rows become visible with the one commit, so a first
  // writer that returned too early would most likely count 0 here.
  const int64_t seen = pool_->QueryRow("SELECT count(*) FROM big")->Int(0);
  second.join();
  EXPECT_EQ(seen, 2) << "the first returned before the group's commit";
  EXPECT_EQ(WalCommits(wal) - before, 1);
  if (unsynced_first) {
    EXPECT_EQ(unsynced_first, 0u);
    EXPECT_EQ(unsynced_second, 0u);
  }
}

// A writer alone sees only committed work: handed an open group, it ends
// that group before it begins, and no writer queued behind it joins its
// commit. Read from another connection inside each, the one before it is
// committed.
TEST_F(WriteGroupTest, AWriterAloneNeitherJoinsNorIsJoined) {
  Tx first = pool_->BeginWrite().value();
  ASSERT_TRUE(first.Exec("INSERT INTO t (who) VALUES (0)"));
  std::optional<bool> alone_saw_first, last_saw_alone;
  // Lets the last writer start only after the writer alone has its turn, so their order is fixed.
  std::latch alone_began(1);
  std::jthread alone([&] {
    Tx tx = pool_->BeginWriteAlone().value();
    alone_saw_first = Seen(0);
    ASSERT_TRUE(tx.Exec("INSERT INTO t (who) VALUES (1)"));
    alone_began.count_down();
    // The writer alone holds back its commit until somebody is queued behind it. Only then is
    // there a chance for that writer to join, which is what must not happen.
    EXPECT_TRUE(testutil::Eventually([&] { return pool_->WritersWaiting() == 1; }));  // the last writer
    ASSERT_TRUE(tx.Commit());
  });
  ASSERT_TRUE(testutil::Eventually([&] { return pool_->WritersWaiting() == 1; }));  // the writer alone
  ASSERT_TRUE(first.Commit());
  alone_began.wait();
  std::jthread last([&] {
    Tx tx = pool_->BeginWrite().value();
    last_saw_alone = Seen(1);
    ASSERT_TRUE(tx.Commit());
  });
  alone.join();
  last.join();
  // Comparing the optional itself with true also fails when the thread never got as far as setting
  // it.
  EXPECT_EQ(alone_saw_first, true);
  EXPECT_EQ(last_saw_alone, true);
}

// Under steady load from several threads, writers find others waiting and
// share commits; every transaction still returns committed.
TEST_F(WriteGroupTest, ConcurrentWritersShareCommits) {
  const std::filesystem::path wal = dir_ / "metadata.db-wal";
  const int before = WalCommits(wal);
  constexpr int kWriters = 8, kEach = 25;
  std::latch start(kWriters);
  std::vector<std::future<int>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::async(std::launch::async, [&, w] {
      start.arrive_and_wait();
      int done = 0;
      for (int i = 0; i < kEach; ++i) {
        auto tx = pool_->BeginWrite();
        // Counts a transaction only when begin, insert and commit all succeeded. w * kEach + i
        // gives each one a number of its own from 0 to 199 (w = 3, i = 4 gives 79), so the count
        // of distinct values below reveals a lost write.
        if (tx && tx->Exec("INSERT INTO t (who) VALUES (?)", w * kEach + i) && tx->Commit()) ++done;
      }
      return done;
    }));
  }
  int done = 0;
  for (auto& writer : writers) done += writer.get();
  EXPECT_EQ(done, kWriters * kEach);
  EXPECT_EQ(pool_->QueryRow("SELECT count(DISTINCT who) FROM t WHERE who >= 0")->Int(0), kWriters * kEach);
  // One shared commit is enough to pass: how many writers meet in the queue depends on scheduling,
  // so no exact number can be asked for.
  EXPECT_LT(WalCommits(wal) - before, kWriters * kEach);
}

// Commits checkpoint less often than SQLite would; still often enough that
// the WAL starts over instead of growing with every write, for statements
// committed alone and for transactions in write turns, whose checkpoint
// comes after the turn, also while other writers commit during it.
TEST_F(DbTest, TheWalStaysBoundedUnderASteadyWriter) {
  ASSERT_TRUE(pool_->Exec("CREATE TABLE t (x BLOB)"));
  const std::filesystem::path wal = dir_ / "metadata.db-wal";
  constexpr int kCommits = 3000;  // two pages or more each: six times SQLite's checkpoint threshold
  const std::string insert = "INSERT INTO t VALUES (randomblob(3000))";
  auto alone = [&]() -> Status {
    TRY(pool_->Exec(insert));
    return {};
  };
  auto in_turn = [&]() -> Status {
    auto tx = TRY(pool_->BeginWrite());
    TRY(tx.Exec(insert));
    return tx.Commit();
  };
  // `count` commits of `write`, from `threads` threads at once.
  auto commits = [](const std::function<Status()>& write, int count, int threads) -> Status {
    std::vector<std::future<Status>> running;
    for (int t = 0; t < threads; ++t) {
      running.push_back(std::async(std::launch::async, [&, t]() -> Status {
        // Deals the commits out by stride, so that the shares add up to `count` for any number of
        // threads: 3000 over four gives 750 each, and 10 would give 3, 3, 2 and 2.
        for (int i = t; i < count; i += threads) TRY(write());
        return {};
      }));
    }
    Status all;
    for (auto& thread : running) {
      // Waits for every thread even after a failure, because they all use `write` by reference,
      // and keeps the first error.
      if (Status one = thread.get(); !one && all) all = one;
    }
    return all;
  };
  const struct {
    const char* name;
    std::function<Status()> write;
    int threads;
  } cases[] = {
      {"alone", alone, 1},
      {"in turns", in_turn, 1},
      {"in turns from four threads", in_turn, 4},
  };
  int64_t rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(commits(c.write, kCommits, c.threads));
    // The table is not emptied between cases, so the expected count grows by 3000 each time, up to
    // 9000.
    rows += kCommits;
    // The least the commits of one case put into the WAL, at two pages of 4096 bytes each:
    // 24,576,000 bytes. By default SQLite overwrites a WAL that starts over without shortening it,
    // so the file's size shows how long it grew, and it must stay below half of that.
    const uintmax_t written = uintmax_t{kCommits} * 2 * 4096;
    EXPECT_LT(std::filesystem::file_size(wal), written / 2);
    EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM t")->Int(0), rows);
  }
}

TEST_F(DbTest, ConcurrentWritersAllReturnCommitted) {
  ASSERT_TRUE(pool_->Exec("CREATE TABLE t (x)"));
  constexpr int kWriters = 8, kEach = 25;
  std::latch start(kWriters);
  std::vector<std::future<int>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      int done = 0;
      for (int i = 0; i < kEach; ++i) {
        auto tx = pool_->BeginWrite();
        if (tx && tx->Exec("INSERT INTO t VALUES (?)", i) && tx->Commit()) ++done;
      }
      return done;
    }));
  }
  int done = 0;
  for (auto& writer : writers) done += writer.get();
  EXPECT_EQ(done, kWriters * kEach);
  EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM t")->Int(0), kWriters * kEach);
}

TEST_F(DbTest, ServicesJoinTheCallersTransaction) {
  ASSERT_TRUE(pool_->Exec("CREATE TABLE t (x)"));
  auto record = [](Querier& q, int x) { return q.Exec("INSERT INTO t VALUES (?)", x); };
  // Every connection busy: a service handed the transaction needs no other.
  std::vector<Tx> others;
  for (int i = 1; i < Pool::kMaxConnections; ++i) others.push_back(pool_->Begin().value());
  {
    // Left without Commit, so both inserts must vanish. A service that wrote through any other
    // connection would have left its row behind.
    Tx tx = pool_->BeginWrite().value();
    ASSERT_TRUE(record(tx, 1));
    ASSERT_TRUE(record(tx, 2));
  }
  others.clear();
  EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM t")->Int(0), 0);
}

TEST_F(DbTest, CallersBeyondFourWaitForAConnection) {
  std::vector<Tx> held;
  for (int i = 0; i < Pool::kMaxConnections; ++i) held.push_back(pool_->Begin().value());
  std::atomic<bool> done = false;
  auto fifth = std::async(std::launch::async, [&] {
    auto row = pool_->QueryRow("SELECT 5");
    done = true;
    return row ? row->Int(0) : -1;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done) << "a fifth connection was opened";
  // Destroying one transaction rolls it back and returns its connection, which is what the fifth
  // caller was waiting for.
  held.pop_back();
  EXPECT_EQ(fifth.get(), 5);
}

// Each connection, the writer's too, keeps up to 2 MB of pages after a
// burst of reads; a server gone quiet hands them back, and a later read
// reads the file again.
TEST_F(DbTest, ReleasedCachesGoBackAndTheirPagesAreReadAgain) {
  if (!testutil::HeapInUse()) GTEST_SKIP() << "needs the sanitizer's heap figures";
  ASSERT_TRUE(pool_->ExecScript(
      "CREATE TABLE t (x);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)"
      " INSERT INTO t SELECT randomblob(1000) FROM n;"));
  constexpr int64_t kBytes = 1000 * 1000;
  const std::string sum = "SELECT sum(length(x)) FROM t";
  {
    std::vector<Tx> readers;
    // The readers stay open together so that each one fills the cache of a different connection.
    // The writer after them fills that of the fifth, which only write turns use. All are given
    // back at the end of the scope, since ReleaseCaches passes over connections in use.
    for (int i = 0; i < Pool::kMaxConnections; ++i) {
      Tx& tx = readers.emplace_back(pool_->Begin().value());
      ASSERT_EQ(tx.QueryRow(sum)->Int(0), kBytes);
    }
    Tx writer = pool_->BeginWrite().value();
    ASSERT_EQ(writer.QueryRow(sum)->Int(0), kBytes);
    ASSERT_TRUE(writer.Commit());
  }
  const size_t cached = *testutil::HeapInUse();
  pool_->ReleaseCaches();
  // The min keeps the unsigned difference from wrapping around if the heap grew in between: 10
  // before and 12 after gives 10 - 10 = 0, and the test fails instead of seeing a huge number.
  const size_t released = cached - std::min(cached, *testutil::HeapInUse());
  // Five connections with 1,000,000 bytes of rows each, less a tenth of slack: at least 4,500,000
  // bytes must go back.
  EXPECT_GT(released, static_cast<size_t>((Pool::kMaxConnections + 1) * kBytes * 9 / 10));
  EXPECT_EQ(pool_->QueryRow(sum)->Int(0), kBytes);
}

TEST_F(DbTest, ImmediateReadThenWriteNeverLosesItsSnapshot) {
  ASSERT_TRUE(pool_->ExecScript("CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0);"));
  constexpr int kThreads = 12;
  constexpr int kRounds = 25;
  std::atomic<int> failures = 0;
  std::latch start(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        auto step = [&]() -> Status {
          Tx tx = TRY(pool_->BeginWrite());
          Row row = TRY(tx.QueryRow("SELECT n FROM counter"));
          // Writes a value computed from the read above, so a writer that slipped in between would
          // have its step overwritten. The final count of 12 * 25 = 300 shows that none was lost.
          TRY(tx.Exec("UPDATE counter SET n = ?", row.Int(0) + 1));
          return tx.Commit();
        };
        if (auto s = step(); !s) {
          ADD_FAILURE() << s.error().Message();
          ++failures;
        }
      }
    });
  }
  // Joins the threads before `failures` and the counter are read.
  threads.clear();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(pool_->QueryRow("SELECT n FROM counter")->Int(0), kThreads * kRounds);
}

TEST_F(DbTest, DeferredReadThenWriteLosesToAnEarlierWriter) {
  ASSERT_TRUE(pool_->ExecScript("CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0);"));
  Tx tx = pool_->Begin().value();
  // This read, and not Begin, fixes the snapshot of a deferred transaction. The update after it
  // commits on another connection, so the snapshot is out of date and SQLite refuses to let it
  // write; waiting for a lock could not help.
  ASSERT_TRUE(tx.QueryRow("SELECT n FROM counter"));
  ASSERT_TRUE(pool_->Exec("UPDATE counter SET n = 10"));
  auto write = tx.Exec("UPDATE counter SET n = n + 1");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().Is(ErrBusy)) << write.error().Message();
}

TEST_F(DbTest, ConnectionLeftInATransactionIsRolledBack) {
  ASSERT_TRUE(pool_->Exec("CREATE TABLE t (x)"));
  // A plain BEGIN leaves its connection inside a transaction when the statement ends. The pool has
  // to end that transaction before the connection serves anyone else, so the insert on the next
  // line commits by itself and is one of the 2 rows counted.
  ASSERT_TRUE(pool_->Exec("BEGIN"));
  ASSERT_TRUE(pool_->Exec("INSERT INTO t VALUES (1)"));
  Tx tx = pool_->BeginWrite().value();  // would fail on a connection still inside "BEGIN"
  ASSERT_TRUE(tx.Exec("INSERT INTO t VALUES (2)"));
  ASSERT_TRUE(tx.Commit());
  EXPECT_EQ(pool_->QueryRow("SELECT count(*) FROM t")->Int(0), 2);
}

// FOLD's shortcut for ASCII orders every pair as the full fold does,
// including pairs where only one side is ASCII or where what follows an
// ASCII letter changes the order from the start.
TEST(Fold, TheAsciiShortcutOrdersAsTheFullFold) {
  // Strings with a zero byte are built with an explicit length, or they would end at that byte.
  // One literal is split before its last "e" because "e" is a hexadecimal digit and would be read
  // as part of the escape.
  const std::vector<std::string> texts = {
      "", "a", "A", "b", "B", "z", "Z", "@", "[", "_", "`", "{", "~", "\x7f", "\x01", " ", "0", "9",
      "ab", "AB", "aB", "abc", "ABD", "a b", "a-b", "report.PDF", "report.pdf", "Report 2.txt",
      std::string("a\0b", 3), std::string("a\0", 2),
      "\xc3\xa9",        // é
      "\xc3\x89",        // É
      "e\xcc\x81",       // e and a combining acute: é once composed
      "f", "e", "ss", "SS", "\xc3\x9f",  // ß folds to ss
      "stra\xc3\x9f" "e", "STRASSE", "\xef\xac\x80",  // the ligature ﬀ folds to ff
      "ff", "\xe2\x84\xaa", "k", "K",  // the Kelvin sign folds to k
      "\xff", "a\xff", "\xce\xa3", "\xcf\x83"};  // bytes that are not UTF-8; Σ and σ
  // Only the sign of a comparison is defined, so the two functions may return different numbers
  // for the same order.
  auto sign = [](int n) { return (n > 0) - (n < 0); };
  int ascii_pairs = 0;
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      EXPECT_EQ(sign(CompareFolded(a, b)), sign(CompareFullyFolded(a, b))) << testing::PrintToString(a) << " "
                                                                            << testing::PrintToString(b);
      ascii_pairs += std::ranges::all_of(a + b, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    }
  }
  // 38 of the texts are plain ASCII, which makes 38 * 38 = 1444 pairs; the bound leaves room to
  // change the list.
  EXPECT_GT(ascii_pairs, 500);  // the shortcut itself was compared
  EXPECT_EQ(CompareFolded("Report.PDF", "report.pdf"), 0);
  // By bytes "B" (0x42) would come before "a" (0x61); folded, it comes after.
  EXPECT_LT(CompareFolded("a", "B"), 0);
}

TEST(Ping, FailsWhileTheDataFolderIsAwayAndRecovers) {
  testutil::TempDir dir;
  auto pool = Open(dir.path() / "data" / "metadata.db");
  ASSERT_TRUE(pool);
  EXPECT_TRUE((*pool)->Ping());
  // Files that are already open survive the renaming of their folder, so queries could still
  // succeed. Only a look at the path itself finds the folder gone. Once it is back, the same pool
  // must answer again without being reopened.
  std::filesystem::rename(dir.path() / "data", dir.path() / "elsewhere");
  Status away = (*pool)->Ping();
  ASSERT_FALSE(away);
  EXPECT_TRUE(away.error().Is(ErrUnreachable));
  std::filesystem::rename(dir.path() / "elsewhere", dir.path() / "data");
  EXPECT_TRUE((*pool)->Ping());
}

}  // namespace
}  // namespace tallowmere::db
