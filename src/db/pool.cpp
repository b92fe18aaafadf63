#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "db/connection.h"
#include "db/db.h"
#include "kernel/fs.h"

namespace tallowmere::db {

struct Pool::State {
  std::string uri;
  bool read_only = false;
  std::filesystem::path path;
  std::mutex mu;
  std::condition_variable freed;
  std::vector<std::unique_ptr<Connection>> idle;
  int open = 0;
  int waiting = 0;  // callers blocked in Connect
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

Result<std::unique_ptr<Connection>> OpenConfigured(const std::string& uri, bool read_only) {
  auto conn = TRY_CTX(Connection::Open(uri, read_only), "db: open");
  if (!read_only) TRY_CTX(conn->Configure(), "db: open");
  return conn;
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

Pool::Pool(std::string uri, std::filesystem::path path) : state_(std::make_unique<State>()) {
  state_->uri = std::move(uri);
  state_->path = std::move(path);
}

Pool::~Pool() {
  std::lock_guard lock(state_->mu);
  if (state_->open != static_cast<int>(state_->idle.size())) Fatal("db: pool closed while a connection is in use");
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
  auto conn = OpenConfigured(s.uri, s.read_only);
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

Result<Tx> Pool::BeginWrite() { return BeginWith("BEGIN IMMEDIATE"); }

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
  TRY_CTX(conn->Configure(), "db: ping");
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
  auto conn = TRY(OpenConfigured(pool->state_->uri, true));
  {
    std::lock_guard lock(pool->state_->mu);
    pool->state_->idle.push_back(std::move(conn));
    pool->state_->open = 1;
  }
  TRY(pool->Ping());
  return pool;
}

}  // namespace tallowmere::db
