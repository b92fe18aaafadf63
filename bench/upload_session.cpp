// A resumable upload of one file in 8 MiB chunks, PARALLEL threads calling
// PutChunk on their own slices of the source file, then Complete; beside it
// the simple upload of the same bytes (Store::Receive, then CreateFile).
// Each runs on a fresh database and volume. Prints "name MB/s" per phase
// (the resumable one also split into its chunks and its completion);
// the script beside it runs the rounds and the ratio.
//
//   upload_session WORK_FOLDER CONTENT_FILE [PARALLEL]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blobs/blobs.h"
#include "db/db.h"
#include "db/migrations.h"
#include "files/files.h"
#include "ids/ids.h"
#include "kernel/fs.h"
#include "kernel/io.h"
#include "must.h"
#include "uploads/uploads.h"

using namespace tallowmere;
using tallowmere::bench::Must;

namespace {

// One byte range of a file, read through its own descriptor.
class RangeReader final : public Reader {
 public:
  RangeReader(const std::filesystem::path& path, int64_t offset, int64_t length)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), offset_(offset), end_(offset + length) {}

  Result<size_t> Read(std::span<char> buffer) override {
    const auto want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), end_ - offset_));
    if (want == 0) return size_t{0};
    const ssize_t n = ::pread(fd_.get(), buffer.data(), want, offset_);
    if (n < 0) return Fail(Error::Msg("pread failed"));
    offset_ += n;
    return static_cast<size_t>(n);
  }

 private:
  UniqueFd fd_;
  int64_t offset_, end_;
};

// A database, a volume, the file tree and the uploads service in a folder
// of their own.
struct Server {
  explicit Server(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "volume");
    pool = Must(db::Open(dir / "data/metadata.db"));
    Must(db::MigrateUp(*pool));
    store = std::make_unique<blobs::Store>(*pool, dir / "data");
    Must(store->AddVolume({.root = (dir / "volume").string(), .label = "bench"}));
    tree = std::make_unique<files::Service>(*pool, *store);
    uploads = std::make_unique<uploads::Service>(*pool, *store, *tree, 0);
    user.user_id = ids::New();
    Must(pool->Exec("INSERT INTO users (id, username, display_name, password_hash, password_changed_at, created_at, "
                    "updated_at) VALUES (?, 'bench', 'bench', 'x', ?, ?, ?)",
                    user.user_id, db::Now(), db::Now(), db::Now()));
    root = Must(tree->EnsureRoot(user.user_id)).id;
  }

  std::unique_ptr<db::Pool> pool;
  std::unique_ptr<blobs::Store> store;
  std::unique_ptr<files::Service> tree;
  std::unique_ptr<uploads::Service> uploads;
  authz::Subject user;
  std::string root;
};

void Phase(const char* name, int64_t bytes, const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %.1f\n", name, static_cast<double>(bytes) / seconds / 1e6);
  std::fflush(stdout);
}

// Prints the chunks and the completion on their own lines too.
void Resumable(Server& server, const std::filesystem::path& content, int64_t size, int parallel) {
  auto session = Must(server.uploads->Create(
      {.parent_id = server.root, .name = "resumable.bin", .size = size, .chunk_size = 0, .subject = server.user}));
  Phase("resumable_chunks", size, [&] {
    std::atomic<int64_t> next{0};
    std::vector<std::jthread> senders;
    for (int t = 0; t < parallel; ++t) {
      senders.emplace_back([&] {
        for (int64_t k = next++; k < session.chunk_count; k = next++) {
          RangeReader body(content, k * session.chunk_size, session.ChunkLength(k));
          Must(server.uploads->PutChunk(server.user.user_id, session.id, k, body));
        }
      });
    }
  });
  Phase("resumable_complete", size, [&] { Must(server.uploads->Complete(session.id, server.user, "", "")); });
}

void Simple(Server& server, const std::filesystem::path& content, int64_t size) {
  RangeReader body(content, 0, size);
  auto pending = Must(server.store->Receive(body, size, size, ""));
  Must(server.tree->CreateFile(server.root, "simple.bin", pending, false, server.user, "", ""));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: upload_session WORK_FOLDER CONTENT_FILE [PARALLEL]\n");
    return 2;
  }
  const std::filesystem::path work = argv[1], content = argv[2];
  const int parallel = argc == 4 ? std::stoi(argv[3]) : 4;
  const auto size = static_cast<int64_t>(std::filesystem::file_size(content));
  {
    Server server(work / "simple");
    Phase("simple", size, [&] { Simple(server, content, size); });
  }
  std::filesystem::remove_all(work / "simple");
  {
    Server server(work / "resumable");
    Phase("resumable", size, [&] { Resumable(server, content, size, parallel); });
  }
  std::filesystem::remove_all(work / "resumable");
  return 0;
}
