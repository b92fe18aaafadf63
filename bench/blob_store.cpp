// Receive + commit of one file into a fresh blob store, with encryption off
// and on, then sequential and random 64 KiB reads through the decrypting
// reader. Prints one "name MB/s peak-rss-growth-MiB" line per phase; the
// script beside it runs the references.
//
//   blob_store WORK_FOLDER CONTENT_FILE
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "blobs/blobs.h"
#include "db/db.h"
#include "must.h"
#include "db/migrations.h"
#include "kernel/fs.h"
#include "keys/keys.h"

using namespace tallowmere;
using tallowmere::bench::Must;

namespace {

int64_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return 0;
}

// Runs `work`, sampling resident memory every 5 ms; prints the rate over
// `bytes` and how far memory rose above its level at the start.
void Phase(const char* name, int64_t bytes, const std::function<void()>& work) {
  const int64_t base = ResidentKiB();
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{base};
  std::thread sampler([&] {
    while (!done.load()) {
      peak.store(std::max(peak.load(), ResidentKiB()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto start = std::chrono::steady_clock::now();
  work();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done.store(true);
  sampler.join();
  std::printf("%s %.1f %.1f\n", name, static_cast<double>(bytes) / seconds / 1e6,
              static_cast<double>(peak.load() - base) / 1024.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: blob_store WORK_FOLDER CONTENT_FILE\n");
    return 2;
  }
  const std::filesystem::path work = argv[1], content = argv[2];
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(content));
  std::filesystem::create_directories(work / "data");
  std::filesystem::create_directories(work / "volume");
  auto pool = Must(db::Open(work / "data/metadata.db"));
  Must(db::MigrateUp(*pool));
  auto ring = Must(keys::Generate(work / "data"));
  blobs::Store store(*pool, work / "data");
  Must(store.AddVolume({.root = (work / "volume").string(), .label = "bench"}));

  auto put = [&]() {
    UniqueFd fd(::open(content.c_str(), O_RDONLY));
    FdReader source(fd.get());
    auto pending = Must(store.Receive(source, size, size, ""));
    auto tx = Must(pool->BeginWrite());
    auto result = Must(pending.Commit(tx));
    Must(tx.Commit());
    return result;
  };
  auto release = [&](const std::string& id) {
    auto tx = Must(pool->BeginWrite());
    Must(store.Release(tx, id));
    Must(tx.Commit());
  };

  blobs::PutResult plain;
  Phase("receive_commit_plain", size, [&] { plain = put(); });
  release(plain.blob.id);
  store.SetEncryption(&ring, true);
  blobs::PutResult encrypted;
  Phase("receive_commit_encrypted", size, [&] { encrypted = put(); });

  auto opened = Must(store.Open(encrypted.blob.id));
  std::vector<char> buffer(65536);
  Phase("read_sequential", size, [&] {
    while (Must(opened.content->Read(buffer)) > 0) {
    }
  });
  // Reads at chunk boundaries decrypt one chunk each; reads between them
  // decrypt two.
  const int reads = 8192;
  const auto chunks = static_cast<uint64_t>(size / 65536 - 1);
  std::mt19937_64 random(42);
  Phase("read_random_aligned", int64_t{reads} * 65536, [&] {
    for (int i = 0; i < reads; ++i) {
      Must(opened.content->ReadAt(static_cast<int64_t>(random() % chunks) * 65536, buffer));
    }
  });
  Phase("read_random_unaligned", int64_t{reads} * 65536, [&] {
    for (int i = 0; i < reads; ++i) {
      Must(opened.content->ReadAt(static_cast<int64_t>(random() % (chunks * 65536)), buffer));
    }
  });
  return 0;
}
