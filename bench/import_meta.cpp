// The importer's sidecar work:
//   matchSidecar of 10,000 names against one folder of 10,000 sidecars, all
//   found by the exact search, beside the same with half of them found only
//   by the prefix search;
//   with `--photo-details FILE`: parsePhotoDetails of that file, printing
//   its MB/s, the entries read and the peak memory (import_meta.sh compares
//   it with `wc -l` of the same file).
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_BENCH=ON
//   cmake --build build/release --target tallowmere_import_meta
//   build/release/bench/tallowmere_import_meta
//   bench/import_meta.sh build/release/bench/tallowmere_import_meta
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "importer/meta.h"

namespace {

using namespace tallowmere;

constexpr int kNames = 10'000;

std::string Name(int i) { return fmt::format("IMG_{:05d}.jpg", i); }

// Every odd sidecar carries the cut name that only the prefix search finds.
importer::SidecarMap Folder(bool half_prefix) {
  importer::SidecarMap sidecars;
  for (int i = 0; i < kNames; ++i) {
    std::string suffix = half_prefix && i % 2 ? ".supplemental-met.json" : ".json";
    sidecars.Set(Name(i) + suffix, importer::photoMeta{});
  }
  return sidecars;
}

void BM_MatchSidecar(benchmark::State& state) {
  const importer::SidecarMap sidecars = Folder(state.range(0) != 0);
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) names.push_back(Name(i));
  for (auto _ : state) {
    int found = 0;
    for (const std::string& name : names) found += importer::matchSidecar(sidecars, name).has_value();
    if (found != kNames) state.SkipWithError("a name found no sidecar");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kNames);
}
BENCHMARK(BM_MatchSidecar)->Arg(0)->Arg(1)->ArgName("half_prefix")->Unit(benchmark::kMillisecond);

int PhotoDetails(const char* path) {
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) {
    fmt::print(stderr, "{}: {}\n", path, std::strerror(errno));
    return 1;
  }
  off_t size = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, 0, SEEK_SET);
  FdReader reader(fd);
  importer::AppleDates dates;
  auto start = std::chrono::steady_clock::now();
  importer::parsePhotoDetails(reader, dates);
  std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  ::close(fd);
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  fmt::print("{:.3f} {:.1f} {} {}\n", seconds.count(), static_cast<double>(size) / seconds.count() / 1e6, dates.size(),
             usage.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--photo-details") return PhotoDetails(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
