// The mass-change guard's hot paths beside references in the same run:
//   Observe below the throttle level from 1, 8 and 64 threads, one session
//   each, against a bare mutex-guarded map counting the same way;
//   Incompressible on 64 KiB of random and of text data, against reading the
//   same file.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_BENCH=ON
//   cmake --build build/release --target tallowmere_guard_bench
//   build/release/bench/tallowmere_guard_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include "db/db.h"
#include "db/migrations.h"
#include "guard/classify.h"
#include "guard/guard.h"
#include "ids/ids.h"

namespace {

using namespace tallowmere;

std::filesystem::path BenchDir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "guard-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) Fatal("mkdtemp failed");
    return std::filesystem::path(pattern);
  }();
  return dir;
}

guard::Guard& SharedGuard() {
  static std::unique_ptr<db::Pool> pool = [] {
    auto opened = db::Open(BenchDir() / "metadata.db");
    if (!opened) Fatal(opened.error().Message());
    if (auto migrated = db::MigrateUp(**opened); !migrated) Fatal(migrated.error().Message());
    return std::move(*opened);
  }();
  // Thresholds no session reaches: every observation is bookkeeping only.
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max() / 4;
  static auto g = guard::Guard::New(*pool, {.deletes = kNever, .renames = kNever, .replacements = kNever,
                                            .entropy = kNever},
                                    nullptr, nullptr, log::Discard(), "bench");
  return *g;
}

void BM_Observe(benchmark::State& state) {
  guard::Guard& g = SharedGuard();
  authz::Subject subject;
  subject.user_id = "user";
  subject.session_id = "session-" + std::to_string(state.thread_index());
  for (auto _ : state) {
    benchmark::DoNotOptimize(g.Observe({}, subject, guard::kDelete, "node"));
  }
}
BENCHMARK(BM_Observe)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// The least any per-session count can cost: one lock, one lookup, one add.
void BM_ReferenceMutexMap(benchmark::State& state) {
  static std::mutex mu;
  static std::unordered_map<std::string, int64_t> counts;
  const std::string session = "session-" + std::to_string(state.thread_index());
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(++counts[session]);
  }
}
BENCHMARK(BM_ReferenceMutexMap)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

std::filesystem::path Sample(const std::string& name) {
  const std::filesystem::path path = BenchDir() / name;
  if (std::filesystem::exists(path)) return path;
  std::string content;
  if (name == "random") {
    content = ids::RandomBytes(65'536);
  } else {
    while (content.size() < 65'536) content += "Minutes of the meeting, item " + std::to_string(content.size()) + ": agreed.\n";
    content.resize(65'536);
  }
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

void BM_Incompressible(benchmark::State& state, const std::string& name) {
  const std::filesystem::path path = Sample(name);
  for (auto _ : state) benchmark::DoNotOptimize(guard::Incompressible(path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65'536);
}
BENCHMARK_CAPTURE(BM_Incompressible, random, std::string("random"));
BENCHMARK_CAPTURE(BM_Incompressible, text, std::string("text"));

// Opening and reading the same 64 KiB, which Incompressible does first.
void BM_ReferenceRead(benchmark::State& state) {
  const std::filesystem::path path = Sample("random");
  std::string buffer(65'536, '\0');
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65'536);
}
BENCHMARK(BM_ReferenceRead);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(BenchDir());
}
