// One check of a signed manifest and one download of its asset through the
// update service, timed; bench/update.sh sets up the release folder and
// prints the references beside these figures.
//
//   tallowmere_update_bench MANIFEST_URL PUBLIC_KEY DATA_DIR
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "update/update.h"

using namespace tallowmere;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MANIFEST_URL PUBLIC_KEY DATA_DIR\n", argv[0]);
    return 2;
  }
  auto service = update::Service::New(
      {.manifest_url = argv[1], .public_key = argv[2], .data_dir = argv[3], .version = "0.0.1", .instance_id = ""});
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().Message().c_str());
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  double best_check = 1e9;
  Result<update::CheckStatus> status;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    status = (*service)->Check({});
    best_check = std::min(best_check, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!status) {
      std::fprintf(stderr, "check: %s\n", status.error().Message().c_str());
      return 1;
    }
  }
  const auto start = Clock::now();
  Result<update::Staged> staged = (*service)->Download({}, *status);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!staged) {
    std::fprintf(stderr, "download: %s\n", staged.error().Message().c_str());
    return 1;
  }
  const double bytes = static_cast<double>(std::filesystem::file_size(staged->path));
  std::printf("%.3f %.1f\n", best_check, bytes / seconds / 1e6);
  return 0;
}
