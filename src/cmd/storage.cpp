// The storage command: adding, listing and checking the volumes that hold
// the files' content, and the drives a new one could go on. It works on the
// data folder and the database directly, with no key ring: new blobs are
// never written here, so encryption stays off.
#include <fmt/format.h>

#include <limits>

#include "blobs/blobs.h"
#include "blobs/disk.h"
#include "cmd/commands.h"

namespace tallowmere::cmd {
namespace {

constexpr std::string_view kStorageUsage =
    "usage:\n"
    "  storage add -path DIR [-label NAME] [-cap-gib N] [-reserve-mib N] [-allow-system-drive]\n"
    "  storage list\n"
    "  storage candidates\n"
    "  storage check";

// Sizes arrive in binary units and are shifted left into bytes: one GiB is 2^30 bytes, one MiB is
// 2^20.
constexpr int kGiBShift = 30;
// The largest GiB count whose byte value still fits an int64_t: 8589934591, which is 2^33 - 1. One
// more, shifted left by 30, would be 2^63 and no longer fit.
constexpr int64_t kMaxCapGiB = std::numeric_limits<int64_t>::max() >> kGiBShift;
constexpr int kMiBShift = 20;
constexpr int64_t kMaxReserveMiB = std::numeric_limits<int64_t>::max() >> kMiBShift;

// For display only. Both sides are converted to double before dividing, so fractions survive:
// 1610612736 bytes gives 1.5, where integer division would give 1.
double GiB(int64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(int64_t{1} << kGiBShift); }

// The store works on the database held by `opened`. Both callers declare `opened` before the
// store, so the database outlives it; keep that order.
blobs::Store StoreOf(const Opened& opened, const blobs::Environment& drive) {
  return blobs::Store(*opened.db, blobs::CleanPath(opened.cfg.data_dir), drive);
}

// Every flag is checked before the database is opened, so a mistyped command fails without
// touching the data folder. A cap or reserve of 0 passes the range checks and reaches the store as
// 0, which stands for the default named in the flag's help.
Status cmdStorageAdd(const Args& args, Writer& out, const blobs::Environment& drive) {
  FlagSet flags("storage add");
  // The flags are bound by reference and filled in by Parse, so they hold only their defaults
  // until it has run, and `flags` must stay alive while they are read.
  std::string& config_path = configFlag(flags);
  std::string& path = flags.String("path", "", "absolute directory that will hold the cloud data (required)");
  std::string& label = flags.String("label", "", "friendly name");
  int64_t& cap_gib =
      flags.Int64("cap-gib", 0, "maximum GiB the cloud may use on this volume (default 90 percent of capacity)");
  int64_t& reserve_mib = flags.Int64(
      "reserve-mib", 0, "MiB kept free on the drive (default 5 percent of it, at least 1 GiB)");
  bool& allow_system = flags.Bool("allow-system-drive", false, "permit the operating system drive root");
  TRY(flags.Parse(args));
  if (path.empty()) return Fail(Error::Msg("-path is required"));
  // A cap beyond this would overflow when turned into bytes.
  if (cap_gib < 0 || cap_gib > kMaxCapGiB) {
    return Fail(Error::Msg(fmt::format("-cap-gib must be between 0 and {}", kMaxCapGiB)));
  }
  if (reserve_mib < 0 || reserve_mib > kMaxReserveMiB) {
    return Fail(Error::Msg(fmt::format("-reserve-mib must be between 0 and {}", kMaxReserveMiB)));
  }

  // Adding needs a fully migrated database; pending migrations end the command here, before any
  // volume is recorded.
  Opened opened = TRY(openMigrated(config_path));
  blobs::Store store = StoreOf(opened, drive);
  // The range checks above keep both shifts within int64_t. For example, -cap-gib 100 becomes
  // 107374182400 bytes.
  blobs::Volume volume = TRY(store.AddVolume({.root = path,
                                              .label = label,
                                              .allocation_cap = cap_gib << kGiBShift,
                                              .reserved = reserve_mib << kMiBShift,
                                              .allow_system_drive = allow_system}));
  return out.Write(fmt::format("volume added: {}  {}  cap {:.1f} GiB  free on device {:.1f} GiB\n", volume.id,
                               volume.root_path, GiB(volume.allocation_cap), GiB(volume.free_on_device_now)));
}

// "list" reads the recorded state; "check" re-checks every volume first.
Status cmdStorageVolumes(const Args& args, Writer& out, bool check, const blobs::Environment& drive) {
  FlagSet flags(check ? "storage check" : "storage list");
  std::string& config_path = configFlag(flags);
  TRY(flags.Parse(args));

  // Unlike add, this opens the database without demanding that all migrations have run, so volumes
  // can still be looked at while some are pending.
  Opened opened = TRY(open(config_path));
  blobs::Store store = StoreOf(opened, drive);
  // Both calls return the same kind of list, so one loop prints either. CheckHealth also records
  // what it finds, so a later "list" shows the new state.
  std::vector<blobs::Volume> volumes = TRY(check ? store.CheckHealth() : store.ListVolumes());
  if (volumes.empty()) return out.Write("no volumes; add one with: storage add -path DIR\n");
  std::string text;
  for (const blobs::Volume& v : volumes) {
    // The widths are minimums: a longer label or path pushes the rest of its line to the right and
    // is not cut. The detail comes last because its length varies; when it is empty the line ends
    // in two spaces.
    text += fmt::format("{:<10} {:<9} {:<8} {:<28} used {:.1f} / cap {:.1f} GiB  {}\n", v.state, v.health, v.label,
                        v.root_path, GiB(v.used_bytes), GiB(v.allocation_cap), v.health_detail);
  }
  return out.Write(text);
}

// Opens neither the config nor the database, and asks the machine itself through Detect, not the
// `drive` passed to the other subcommands.
Status cmdStorageCandidates(Writer& out) {
  std::string text;
  for (const blobs::Candidate& c : blobs::Detect()) {
    text += fmt::format("{:<30} {:<8} {:.1f} GiB total, {:.1f} GiB free{}\n", c.mount_point, c.filesystem,
                        GiB(c.capacity), GiB(c.free), c.system ? "  (system drive)" : "");
  }
  return out.Write(text);
}

}  // namespace

// With no arguments the word is empty, matches no subcommand and falls through to the usage error.
// The remaining arguments are cut off only when there is a first one, since begin() + 1 is not
// valid on an empty list.
Status cmdStorage(const Args& args, Writer& out, const blobs::Environment& drive) {
  const std::string word = args.empty() ? "" : args.front();
  const Args rest = args.empty() ? Args{} : Args(args.begin() + 1, args.end());
  if (word == "add") return cmdStorageAdd(rest, out, drive);
  if (word == "list") return cmdStorageVolumes(rest, out, false, drive);
  if (word == "check") return cmdStorageVolumes(rest, out, true, drive);
  if (word == "candidates") return cmdStorageCandidates(out);
  return Fail(Error::Msg(std::string(kStorageUsage)));
}

}  // namespace tallowmere::cmd
