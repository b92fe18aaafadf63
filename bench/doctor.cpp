// The recovery kit the setup wizard issues, timed on a real data folder.
//
//   doctor kit DATA_DIR RUNS   prints the median of IssueRecoveryKit in ms
//
// The data folder holds a migrated database; the master key is made there
// when it has none.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "blobs/blobs.h"
#include "db/db.h"
#include "keys/keys.h"
#include "must.h"
#include "setup/setup.h"

using namespace tallowmere;
using tallowmere::bench::Must;

namespace {

void Kit(const std::string& data, int runs) {
  auto pool = Must(db::Open(std::filesystem::path(data) / "metadata.db"));
  auto ring = keys::Load(data);
  if (!ring) ring = keys::Generate(data);
  const keys::Ring master = Must(std::move(ring));
  blobs::Store store(*pool, data);
  setup::Service setup({.db = *pool, .ring = &master, .store = &store});
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Must(setup.IssueRecoveryKit("bench-owner", "127.0.0.1"));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::ranges::sort(ms);
  std::printf("%.1f\n", ms[ms.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "kit") {
    Kit(args[1], std::stoi(args[2]));
    return 0;
  }
  std::fprintf(stderr, "usage: doctor kit DATA_DIR RUNS\n");
  return 2;
}
