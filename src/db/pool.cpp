#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <system_error>

#include <fmt/format.h>

#include "db/connection.h"
#include "db/db.h"
#include "kernel/fs.h"
#include "kernel/group_sync.h"

namespace tallowmere::db {

namespace {

// Group commit over the WAL: one fdatasync for every commit waiting.
class WalSync {
 public:
  explicit WalSync(std::filesystem::path wal) : wal_(std::move(wal)), group_([this] { return SyncOnce(); }) {}

  uint64_t Begin() { return group_.Begin(); }
  Status AwaitDurable(uint64_t begun) { return group_.AwaitDurable(begun); }

 private:
  Status SyncOnce() {
    UniqueFd fd(::open(wal_.c_str(), O_RDONLY | O_CLOEXEC));
    // Only the last connection's close removes the WAL, after checkpointing
    // it into the database file and syncing that.
    if (fd.get() < 0 && errno == ENOENT) return {};
    if (fd.get() < 0 || ::fdatasync(fd.get()) != 0) return Fail(SyncError());
    // A new WAL file's name must reach the disk too, once.
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return Fail(SyncError());
    if (st.st_ino != inode_) {
      TRY_CTX(SyncFolder(wal_.parent_path()), "db: sync wal");
      inode_ = st.st_ino;
    }
    return {};
  }

  Error SyncError() const {
    return Error::Msg(fmt::format("db: sync wal {}: {}", wal_.string(), std::generic_category().message(errno)));
  }

  const std::filesystem::path wal_;
  ino_t inode_ = 0;  // only the syncing writer touches it
  GroupSync group_;
};

// SQLite checkpoints on every commit that finds the WAL past 1000 pages.
// While readers keep the WAL from starting over, that is nearly every
// commit under load, each with two fsyncs in a request's path. Here a commit
// checkpoints only once the WAL has grown another 1000 pages since the last
// try, and not inside its COMMIT: there the checkpoint's syncs held the
// write turn, and every writer queued behind them.
class CheckpointSteps {
 public:
  static constexpr int kPages = 1000;  // SQLite's own threshold

  // Whether the committing writer checkpoints after its commit.
  bool Committed(int wal_pages) {
    std::lock_guard lock(mu_);
    if (wal_pages < last_) next_ = kPages;  // the WAL started over
    last_ = wal_pages;
    if (wal_pages < next_) return false;
    next_ = wal_pages + kPages;
    return true;
  }

 private:
  std::mutex mu_;
  int last_ = 0;
  int next_ = kPages;
};

}  // namespace

// BeginWrite's transactions that queue behind each other: one SQLite
// transaction, committed and synced once by the member that ends it, whose
// outcome every member's Commit waits for.
class WriteGroup {
 public:
  // Each member waits for every later one, so the group stops taking
  // members at a size and an age (since the first member began to wait)
  // that keep that wait short: see docs/architecture.md for the figures.
  static constexpr int kMaxMembers = 16;
  static constexpr std::chrono::microseconds kMaxAge{2000};

  // A group of one that takes no members: BeginWriteAlone's.
  static std::shared_ptr<WriteGroup> Closed() {
    auto group = std::make_shared<WriteGroup>();
    group->members_ = kMaxMembers;
    return group;
  }

  // Whether one more member may join; under the writers' turns' lock.
  bool TakesAnother(std::chrono::steady_clock::time_point now) {
    if (members_ == 1) first_waiting_ = now;
    if (members_ >= kMaxMembers || now - first_waiting_ >= kMaxAge) return false;
    ++members_;
    return true;
  }

  // Committed or not; once committed, whether the commit is on disk.
  void Finish(Result<Status> outcome) {
    {
      std::lock_guard lock(mu_);
      outcome_ = std::move(outcome);
    }
    done_.notify_all();
  }

  Result<Status> Await() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return outcome_.has_value(); });
    return *outcome_;
  }

 private:
  int members_ = 1;
  std::chrono::steady_clock::time_point first_waiting_{};
  std::mutex mu_;
  std::condition_variable done_;
  std::optional<Result<Status>> outcome_;
};

namespace {

// BeginWrite's transactions go one at a time through a connection of their
// own. A writer waits here for its turn, not inside SQLite holding one of
// the connections readers need, and it finds that connection's page cache
// still good whenever no other connection wrote in between. A turn ends
// outside a transaction, or passes to a writer already waiting with its
// write group's transaction still open.
class WriterTurns {
 public:
  struct Turn {
    // False when the turn did not come within the lock limit: a thread that
    // holds it already, or a writer that never ends.
    bool taken = false;
    std::shared_ptr<WriteGroup> group;  // the open group it joins; null to begin one
  };

  Turn Take() {
    std::unique_lock lock(mu_);
    ++waiting_;
    // Checked under the lock even at the limit: a writer counted by a
    // hand-over never gives up on it, so no group is left without a member.
    const bool came = given_.wait_for(lock, LockWaits::kLimit, [&] { return !taken_ || handed_; });
    --waiting_;
    if (!came) return {};
    taken_ = true;
    return {true, std::move(handed_)};
  }

  void Give() {
    {
      std::lock_guard lock(mu_);
      taken_ = false;
    }
    given_.notify_one();
  }

  // Passes the turn with `group` open to a writer that waits already, if
  // the group takes another member.
  bool HandOver(const std::shared_ptr<WriteGroup>& group) {
    {
      std::lock_guard lock(mu_);
      if (waiting_ == 0 || !group->TakesAnother(std::chrono::steady_clock::now())) return false;
      handed_ = group;
    }
    given_.notify_one();
    return true;
  }

  bool Taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

  // The turn, when nobody holds it or waits for it; never waits.
  bool TryTake() {
    std::lock_guard lock(mu_);
    if (taken_ || waiting_ > 0 || handed_) return false;
    taken_ = true;
    return true;
  }

  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable given_;
  bool taken_ = false;
  int waiting_ = 0;
  std::shared_ptr<WriteGroup> handed_;
};

// A write group's COMMIT: whatever fails, nothing of the group is committed.
Status CommitGroup(Connection& conn) {
  if (!conn.InTransaction()) return Fail(conn.RolledBack());
  auto committed = conn.Run("COMMIT", {});
  if (committed) return {};
  if (conn.InTransaction()) (void)conn.Run("ROLLBACK", {});
  return Fail(ErrRolledBack, "db: transaction rolled back: " + committed.error().Message());
}

}  // namespace

struct Pool::State {
  explicit State(std::string uri_, std::filesystem::path path_)
      : uri(std::move(uri_)), path(std::move(path_)), wal(path.string() + "-wal") {}
  std::string uri;
  bool read_only = false;
  std::filesystem::path path;
  WalSync wal;
  LockWaits lock_waits;
  std::mutex mu;
  std::condition_variable freed;
  std::vector<std::unique_ptr<Connection>> idle;
  int open = 0;
  int waiting = 0;  // callers blocked in Connect
  CheckpointSteps checkpoints;
  std::atomic<bool> checkpoint_due{false};
  std::atomic<bool> restart_due{false};
  std::atomic<uint64_t> commits{0};
  WriterTurns turns;
  // The turns' connection, once opened; only the writer whose turn it is
  // touches it.
  std::unique_ptr<Connection> writer;

  // The settings, and the pool's waits for locks and checkpoints.
  Status Configure(Connection& conn) {
    TRY(conn.Configure(lock_waits));
    // SQLite calls the hook once the commit is visible to other connections.
    conn.OnWalCommit([this](int pages) {
      commits.fetch_add(1);
      if (checkpoints.Committed(pages)) checkpoint_due = true;
    });
    return {};
  }

  Result<std::unique_ptr<Connection>> OpenConfigured() {
    auto conn = TRY_CTX(Connection::Open(uri, read_only), "db: open");
    if (!read_only) TRY_CTX(Configure(*conn), "db: open");
    return conn;
  }
};

namespace {

// The path as a "file:" URI. Percent-encoding keeps "?", "#" and "%" in a
// folder name from being read as the URI's query, fragment or an escape.
std::string FileUri(const std::filesystem::path& path) {
  std::string text = path.string();
  std::string uri = text.starts_with('/') ? "file://" : "file:";
  for (char c : text) {
    if (c == '\\') c = '/';
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += c;
    } else {
      uri += fmt::format("%{:02X}", u);
    }
  }
  return uri;
}

// SQLite gives the -wal and -shm files the mode the database file has when
// it creates them, so the file is made 0600 before SQLite opens it. Failure
// is left to the open that follows.
void MakePrivateFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), conn_(std::exchange(other.conn_, nullptr)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (owner_ && conn_) owner_->GiveBack(conn_);
  owner_ = nullptr;
  conn_ = nullptr;
}

Status Lease::ReleaseDurably() {
  Pool* pool = owner_;
  const bool wrote = pool && conn_ && conn_->TakeCommittedWrite();
  Release();
  if (!wrote) return {};
  Status durable = pool->AwaitDurable();
  pool->CheckpointIfDue();
  return durable;
}

Pool::Pool(std::string uri, std::filesystem::path path)
    : state_(std::make_unique<State>(std::move(uri), std::move(path))) {}

Status Pool::AwaitDurable() { return state_->wal.AwaitDurable(state_->wal.Begin()); }

void Pool::CheckpointIfDue() {
  State& s = *state_;
  if (!s.checkpoint_due.exchange(false)) return;
  // Only an idle connection: a caller may hold leases of its own, and the
  // next commit finds the checkpoint still due.
  std::unique_lock lock(s.mu);
  if (s.idle.empty()) {
    s.checkpoint_due = true;
    return;
  }
  Lease lease(this, s.idle.back().release());
  s.idle.pop_back();
  lock.unlock();
  if (lease->Checkpoint() > 0) s.restart_due = true;
}

// The WAL starts over only at a writer that finds it all copied back, and
// under load a checkpoint outside the turn never sees that: commits go on
// meanwhile, and the WAL grew by every page written. The next turn that
// begins copies the few pages committed since, with no writer between it and
// its own first page, which then starts the WAL over: its pages overwrite
// the file's first ones, and their sync writes no new length or blocks.
void Pool::CatchUpCheckpoint() {
  State& s = *state_;
  if (s.restart_due.exchange(false)) (void)s.writer->Checkpoint();
}

Pool::~Pool() {
  std::lock_guard lock(state_->mu);
  if (state_->open != static_cast<int>(state_->idle.size()) || state_->turns.Taken()) {
    Fatal("db: pool closed while a connection is in use");
  }
}

Result<Lease> Pool::Connect() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.idle.empty() && s.open >= kMaxConnections) {
    ++s.waiting;
    s.freed.wait(lock, [&] { return !s.idle.empty() || s.open < kMaxConnections; });
    --s.waiting;
  }
  if (!s.idle.empty()) {
    Connection* conn = s.idle.back().release();
    s.idle.pop_back();
    return Lease(this, conn);
  }
  ++s.open;
  lock.unlock();
  auto conn = s.OpenConfigured();
  if (!conn) {
    lock.lock();
    --s.open;
    bool wake = s.waiting > 0;
    lock.unlock();
    if (wake) s.freed.notify_one();
    return Fail(conn.error());
  }
  return Lease(this, conn->release());
}

void Pool::GiveBack(Connection* raw) {
  std::unique_ptr<Connection> conn(raw);
  State& s = *state_;
  // A connection left inside a transaction must not serve the next caller;
  // closing it rolls the transaction back.
  if (conn->InTransaction()) conn.reset();
  std::unique_lock lock(s.mu);
  if (conn) {
    s.idle.push_back(std::move(conn));
  } else {
    --s.open;
  }
  // Woken outside the lock, and only when someone waits: otherwise the
  // woken thread would block on the lock at once.
  bool wake = s.waiting > 0;
  lock.unlock();
  if (wake) s.freed.notify_one();
  s.lock_waits.Released();
}

int Pool::WritersWaiting() const { return state_->turns.Waiting(); }

uint64_t Pool::Commits() const { return state_->commits.load(); }

void Pool::ReleaseCaches() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    for (const std::unique_ptr<Connection>& conn : s.idle) conn->ReleaseCache();
  }
  if (!s.turns.TryTake()) return;
  if (s.writer) s.writer->ReleaseCache();
  s.turns.Give();
}

Status Pool::Ping() {
  struct stat st{};
  if (::stat(state_->path.c_str(), &st) != 0) {
    return Fail(Error(ErrUnreachable, fmt::format("db: ping: {}: {}", state_->path.string(),
                                                  std::generic_category().message(errno))));
  }
  TRY_CTX(QueryRow("SELECT count(*) FROM sqlite_schema"), "db: ping");
  return {};
}

Result<Tx> Pool::Begin() { return BeginWith("BEGIN"); }

Result<Tx> Pool::BeginWrite() { return BeginTurn(false); }

Result<Tx> Pool::BeginWriteAlone() { return BeginTurn(true); }

Result<Tx> Pool::BeginTurn(bool alone) {
  State& s = *state_;
  if (s.read_only) return BeginWith("BEGIN IMMEDIATE");
  WriterTurns::Turn turn = s.turns.Take();
  if (!turn.taken) return BeginWith("BEGIN IMMEDIATE");
  if (alone) {
    // Only what is on disk: the group it was handed ends first, and an
    // earlier one's sync, which runs after its turn, is awaited.
    Status before = turn.group ? Finish(*turn.group, true).value_or(Status{}) : AwaitDurable();
    if (!before) {
      EndTurn();
      return Fail(before.error());
    }
    turn.group.reset();
  }
  if (turn.group) {
    if (auto saved = s.writer->Run("SAVEPOINT member", {}); !saved) {
      if (!HandOn(turn.group)) (void)Finish(*turn.group);
      return Fail(saved.error());
    }
    return Tx(Lease(nullptr, s.writer.get()), this, std::move(turn.group), true);
  }
  if (!s.writer) {
    auto opened = s.OpenConfigured();
    if (!opened) {
      EndTurn();
      return Fail(opened.error());
    }
    s.writer = std::move(*opened);
  }
  CatchUpCheckpoint();
  if (auto begun = s.writer->Run("BEGIN IMMEDIATE", {}); !begun) {
    EndTurn();
    return Fail(begun.error());
  }
  return Tx(Lease(nullptr, s.writer.get()), this, alone ? WriteGroup::Closed() : std::make_shared<WriteGroup>(), false);
}

// A member's work stays in the group's transaction; a check that COMMIT
// would fail on is made here, where it fails this member alone.
Result<Status> Pool::CommitInGroup(Tx& tx) {
  if (tx.lease_->InTransaction()) {
    if (tx.lease_->ForeignKeysPending()) return Fail(ErrConstraint, "FOREIGN KEY constraint failed");
    if (tx.in_savepoint_) TRY(tx.lease_->Run("RELEASE member", {}));
  }
  std::shared_ptr<WriteGroup> group = std::move(tx.group_);
  tx.lease_ = Lease();
  return HandOn(group) ? group->Await() : Finish(*group);
}

// Undoes the member's own work; the group goes on. A first member is the
// whole transaction: nobody joins before it ends.
void Pool::RollBackInGroup(Tx& tx) {
  Connection& conn = *state_->writer;
  if (conn.InTransaction()) {
    if (!tx.in_savepoint_ || !conn.Run("ROLLBACK TO member", {}) || !conn.Run("RELEASE member", {})) {
      (void)conn.Run("ROLLBACK", {});
    }
  }
  std::shared_ptr<WriteGroup> group = std::move(tx.group_);
  tx.lease_ = Lease();
  if (!HandOn(group)) (void)Finish(*group);
}

bool Pool::HandOn(const std::shared_ptr<WriteGroup>& group) {
  return state_->writer->InTransaction() && state_->turns.HandOver(group);
}

// Commits the group, gives the turn back, syncs and tells every member, then
// checkpoints if that is due. Neither the sync nor the checkpoint holds the
// turn or the write lock, unless the turn is kept; a kept turn leaves the
// checkpoint to the next commit.
Result<Status> Pool::Finish(WriteGroup& group, bool keep_turn) {
  Connection& conn = *state_->writer;
  const uint64_t begun = state_->wal.Begin();
  Status committed = CommitGroup(conn);
  const bool wrote = conn.TakeCommittedWrite();
  if (!keep_turn) EndTurn();
  Result<Status> outcome = committed ? Result<Status>(wrote ? state_->wal.AwaitDurable(begun) : Status{})
                                     : Result<Status>(std::unexpected(committed.error()));
  group.Finish(outcome);
  if (!keep_turn) CheckpointIfDue();
  return outcome;
}

// Ends the turn outside a transaction: a connection left inside one is
// closed, which rolls it back.
void Pool::EndTurn() {
  State& s = *state_;
  if (s.writer && s.writer->InTransaction()) s.writer.reset();
  s.turns.Give();
  s.lock_waits.Released();
}

Result<Tx> Pool::BeginWith(std::string_view statement) {
  Lease lease = TRY(Connect());
  TRY(lease->Run(statement, {}));
  return Tx(std::move(lease));
}

Result<std::unique_ptr<Pool>> Open(const std::filesystem::path& path) {
  TRY_CTX(MakeFolders(path.parent_path()), "db: create data dir");
  MakePrivateFile(path);
  std::unique_ptr<Pool> pool(new Pool(FileUri(path), path));
  auto conn = TRY_CTX(Connection::Open(pool->state_->uri), "db: open");
  TRY_CTX(pool->state_->Configure(*conn), "db: ping");
  {
    std::lock_guard lock(pool->state_->mu);
    pool->state_->idle.push_back(std::move(conn));
    pool->state_->open = 1;
  }
  return pool;
}

Result<std::unique_ptr<Pool>> OpenReadOnly(const std::filesystem::path& path) {
  // Immutable: SQLite takes no lock and writes no -wal or -shm file beside it.
  std::unique_ptr<Pool> pool(new Pool(FileUri(path) + "?mode=ro&immutable=1", path));
  pool->state_->read_only = true;
  auto conn = TRY(pool->state_->OpenConfigured());
  {
    std::lock_guard lock(pool->state_->mu);
    pool->state_->idle.push_back(std::move(conn));
    pool->state_->open = 1;
  }
  TRY(pool->Ping());
  return pool;
}

}  // namespace tallowmere::db
