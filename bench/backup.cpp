// The data folder the backup benchmark copies, and the health run it times.
//
//   backup populate DATA_DIR VOLUME BIG_COUNT BIG_BYTES SMALL_COUNT SMALL_BYTES
//   backup health DATA_DIR RUNS     prints the medians of a full health run and
//                                   of a bare quick_check, in ms
//
// The sqlite3 shell cannot check this schema (its indexes use the FOLD
// collation our connections define), so the bare check runs through ours.
#include <algorithm>
#include <cstring>
#include <functional>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "blobs/blobs.h"
#include "db/db.h"
#include "db/migrations.h"
#include "health/health.h"
#include "kernel/io.h"
#include "must.h"

using namespace tallowmere;
using tallowmere::bench::Must;

namespace {

constexpr int kBatch = 200;

// Fast, different content per blob; the hash is what makes it unique.
std::string Content(std::mt19937_64& random, int64_t bytes) {
  std::string content(static_cast<size_t>(bytes), '\0');
  for (size_t i = 0; i + 8 <= content.size(); i += 8) {
    const uint64_t word = random();
    std::memcpy(content.data() + i, &word, 8);
  }
  return content;
}

void Populate(const std::string& data, const std::string& volume, int64_t big, int64_t big_bytes, int64_t small,
              int64_t small_bytes) {
  auto pool = Must(db::Open(std::filesystem::path(data) / "metadata.db"));
  Must(db::MigrateUp(*pool));
  blobs::Store store(*pool, data);
  std::filesystem::create_directories(volume);
  Must(store.AddVolume({.root = volume, .label = "bench"}));
  std::mt19937_64 random(42);
  std::vector<int64_t> sizes(static_cast<size_t>(big), big_bytes);
  sizes.insert(sizes.end(), static_cast<size_t>(small), small_bytes);
  for (size_t start = 0; start < sizes.size(); start += kBatch) {
    std::vector<blobs::Pending> pending;
    for (size_t i = start; i < std::min(sizes.size(), start + kBatch); ++i) {
      StringReader body(Content(random, sizes[i]));
      pending.push_back(Must(store.Receive(body, int64_t{1} << 40, sizes[i], "")));
    }
    db::Tx tx = Must(pool->BeginWrite());
    for (blobs::Pending& p : pending) Must(p.Commit(tx));
    Must(tx.Commit());
  }
}

void Health(const std::string& data, int runs) {
  auto pool = Must(db::Open(std::filesystem::path(data) / "metadata.db"));
  blobs::Store store(*pool, data);
  health::Checker checker;
  checker.cfg.data_dir = data;
  checker.db = pool.get();
  checker.store = &store;
  auto median = [runs](const std::function<void()>& work) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      work();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(ms);
    return ms[ms.size() / 2];
  };
  const double full = median([&] {
    if (checker.Run({}, false, false).checks.size() != 17) Fatal("a full run has 17 checks");
  });
  const double quick = median([&] {
    if (Must(pool->QueryRow("PRAGMA quick_check")).Text(0) != "ok") Fatal("quick_check failed");
  });
  std::printf("%.1f %.1f\n", full, quick);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 7 && args[0] == "populate") {
    Populate(args[1], args[2], std::stoll(args[3]), std::stoll(args[4]), std::stoll(args[5]), std::stoll(args[6]));
    return 0;
  }
  if (args.size() == 3 && args[0] == "health") {
    Health(args[1], std::stoi(args[2]));
    return 0;
  }
  std::fprintf(stderr, "usage: backup populate DATA VOLUME BIG BIG_BYTES SMALL SMALL_BYTES | health DATA RUNS\n");
  return 2;
}
