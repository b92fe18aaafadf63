// The machine as Linux describes it under /proc and /sys.
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "health/checks.h"

namespace tallowmere::health {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Cuts whitespace and NULs from the end but only whitespace from the front. Text made of nothing
// else comes back empty, which ModelOf treats as missing.
std::string Trimmed(std::string text) {
  // The device tree's model ends in a NUL.
  while (!text.empty() && (text.back() == '\0' || std::isspace(static_cast<unsigned char>(text.back())))) {
    text.pop_back();
  }
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

// "MemTotal:  16318440 kB" in bytes; 0 when absent.
int64_t MeminfoBytes(const std::string& meminfo, std::string_view key) {
  std::istringstream in(meminfo);
  for (std::string line; std::getline(in, line);) {
    // The size test comes before the index, which keeps line[key.size()] in range. Requiring the
    // colon right after the key stops a longer name that merely begins with it from matching.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::istringstream fields(line.substr(key.size() + 1));
    int64_t kib = 0;
    std::string unit;
    if (!(fields >> kib) || kib < 0) return 0;
    fields >> unit;
    // 16318440 with the unit "kB" gives 16710082560; a number without that unit is taken as it
    // stands.
    return unit == "kB" ? kib * 1024 : kib;
  }
  return 0;
}

// In degrees Celsius. The maximum starts at 0, so 0 comes back when no zone can be read and also
// when none is above freezing.
double HottestZone(const fs::path& root) {
  double hottest = 0;
  std::error_code ec;
  // With `ec`, a missing directory gives an empty range instead of an exception.
  for (const fs::directory_entry& zone : fs::directory_iterator(root / "sys/class/thermal", ec)) {
    if (!zone.path().filename().string().starts_with("thermal_zone")) continue;
    std::optional<std::string> text = ReadText(zone.path() / "temp");
    if (!text) continue;
    const std::string digits = Trimmed(*text);
    int64_t millidegrees = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), millidegrees);
    // The whole text must be one number: "45000" counts as 45.0, while "45000x" skips the zone.
    // Trimming first matters, since a trailing newline would fail this test too.
    if (err != std::errc{} || end != digits.data() + digits.size()) continue;
    hottest = std::max(hottest, static_cast<double>(millidegrees) / 1000.0);
  }
  return hottest;
}

std::string ModelOf(const fs::path& root) {
  if (std::optional<std::string> model = ReadText(root / "proc/device-tree/model")) {
    if (std::string text = Trimmed(*model); !text.empty()) return text;
  }
  std::string vendor = Trimmed(ReadText(root / "sys/class/dmi/id/sys_vendor").value_or(""));
  std::string product = Trimmed(ReadText(root / "sys/class/dmi/id/product_name").value_or(""));
  if (product.empty()) return "";
  // Vendor "Acme" with product "Acme X1" stays "Acme X1"; with product "X1" the two are joined to
  // the same text.
  if (vendor.empty() || product.starts_with(vendor)) return product;
  return vendor + " " + product;
}

}  // namespace

std::string archOf(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  // "armv8l" has to be matched here, ahead of the "armv" prefix below that would make it "arm", as
  // it does "armv7l".
  if (machine == "aarch64" || machine == "arm64" || machine == "armv8l") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "386";
  if (machine.starts_with("armv") || machine == "arm") return "arm";
  return std::string(machine);
}

// A file that is missing leaves its fields as they were, but model and temperature are overwritten
// on every call.
void fillPlatform(System& system, const fs::path& root) {
  if (std::optional<std::string> meminfo = ReadText(root / "proc/meminfo")) {
    system.memory_total = MeminfoBytes(*meminfo, "MemTotal");
    system.memory_available = MeminfoBytes(*meminfo, "MemAvailable");
  }
  if (std::optional<std::string> uptime = ReadText(root / "proc/uptime")) {
    std::istringstream in(*uptime);
    double seconds = 0;
    // llround takes 0.5 up to 1, so the duration passed on is at least one second.
    if (in >> seconds && seconds >= 0.5) {
      system.uptime = humanDuration(std::chrono::seconds(static_cast<int64_t>(std::llround(seconds))));
    }
  }
  system.model = ModelOf(root);
  system.temperature_c = HottestZone(root);
}

System describeSystem() {
  System system{.os = "linux"};
  utsname names{};
  if (::uname(&names) == 0) system.arch = archOf(names.machine);
  char host[256] = {};
  // The length passed leaves out the last byte, which stays zero and ends the string even if the
  // name fills the rest.
  if (::gethostname(host, sizeof host - 1) == 0) system.hostname = host;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this thread may run on, which can be fewer than are online; the online count
  // serves only when the call fails.
  system.cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                               : static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  system.runtime_version = fmt::format("g++ {}.{}.{}, C++ {}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__, __cplusplus);
  fillPlatform(system, "/");
  return system;
}

}  // namespace tallowmere::health
