/*
 * Registers storage volumes, watches their health and decides which one takes an upload. AddVolume
 * turns a folder into a volume with a row and a marker file; CheckOne later holds marker, write
 * access and free space against that row and stores the resulting state. ChooseVolume reads rows
 * and drives afresh and leaves what it saw in seen_, from which ChooseToReceive may pick again for
 * a short while. seen_ and seen_at_ are shared under seen_mu_, and AddVolume and the health checks
 * call ForgetSightings so that outdated states are not picked from. The rest clears temporary
 * files, corrects the running totals and writes a volume as JSON.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <cerrno>
#include <cstring>

#include "blobs/blobs.h"
#include "blobs/layout.h"
#include "ids/ids.h"
#include "kernel/fs.h"
#include "kernel/text.h"

namespace tallowmere::blobs {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

// How long a receive may choose by the last look at the volumes; the check
// after the content arrived reads afresh all the same.
constexpr auto kSightingsLast = std::chrono::seconds(1);

// The list ends in a comma because QueryVolumes appends the used-bytes expression, which so lands
// at index 12. VolumeFromRow reads by position: a column added or moved here has to be changed
// there too. COALESCE replaces NULL, so the row reader needs no null case.
constexpr std::string_view kVolumeColumns =
    "SELECT v.id, v.label, v.root_path, COALESCE(v.filesystem, ''), v.state, COALESCE(v.capacity_bytes, 0), "
    "v.reserved_bytes, COALESCE(v.allocation_cap_bytes, 0), v.health, COALESCE(v.health_detail, ''), "
    "COALESCE(v.last_check_at, ''), v.created_at, ";
constexpr std::string_view kRunningTotal = "v.used_bytes";
// The storage command lists volumes while migrations are pending, on a
// schema that may predate the running totals: there the blobs are counted.
constexpr std::string_view kCountedTotal = "(SELECT COALESCE(SUM(b.size), 0) FROM blobs b WHERE b.volume_id = v.id)";

// The free allocation is worked out on each read, not stored: a cap of 100 with 91 used gives 9,
// and a cap lowered to 80 under the same content gives 0, not -11. It is the volume's own share;
// what the drive has free is filled in by ReadDrive.
Volume VolumeFromRow(const db::Row& r) {
  Volume v{.id = r.Text(0),
           .label = r.Text(1),
           .root_path = r.Text(2),
           .filesystem = r.Text(3),
           .state = r.Text(4),
           .capacity_bytes = r.Int(5),
           .reserved_bytes = r.Int(6),
           .allocation_cap = r.Int(7),
           .used_bytes = r.Int(12),
           .health = r.Text(8),
           .health_detail = r.Text(9),
           .last_check_at = r.Text(10),
           .created_at = r.Text(11)};
  v.free_bytes = std::max<int64_t>(0, v.allocation_cap - v.used_bytes);
  return v;
}

// The outcome of one health check. The state is online, read_only or degraded, and CheckOne may
// still replace it before storing; an empty detail is stored as NULL.
struct Verdict {
  std::string health;
  std::string detail;
  std::string state;
};

// None when the marker is absent (the drive not mounted); an error naming
// the system's reason when it is there but cannot be read.
Result<std::optional<std::string>> ReadMarker(const std::filesystem::path& root) {
  return ReadFileIfExists(root / std::string(kMarkerName));
}

// The folders an upload writes into, each probed where it exists: a volume
// root the server may write while its blob folders are another account's
// takes no upload.
Status ProbeVolumeWritable(const std::filesystem::path& root) {
  int probe_errno = 0;
  TRY(ProbeWritable(root, probe_errno));
  for (const char* folder : {"tmp", "blobs"}) {
    std::error_code ec;
    // A missing folder is passed over. When its existence cannot be established ec is set, and the
    // probe runs so that the failure is reported instead of skipped.
    if (!std::filesystem::exists(root / folder, ec) && !ec) continue;
    TRY(ProbeWritable(root / folder, probe_errno));
  }
  return {};
}

// The id goes into a .part file that is then renamed over the marker in the same folder, so a
// reader meets the old marker, the new one or none, but not half an id. Syncing the folder is best
// effort; its result is dropped.
Status WriteMarker(const std::filesystem::path& root, std::string_view id) {
  auto marker = root / std::string(kMarkerName);
  auto part = marker;
  part += ".part";
  TRY(WritePartFile(part, std::string(id) + "\n", 0600));
  std::error_code ec;
  std::filesystem::rename(part, marker, ec);
  if (ec) return Fail(Error::Msg(fmt::format("storage: write marker {}: {}", marker.string(), ec.message())));
  (void)SyncFolder(root);
  return {};
}

// The rule a given reserve follows: never so small that the drive can
// fill, never more than half of it.
int64_t LeastReserve(int64_t capacity) { return std::min(capacity / 100, kGiB); }

// Worked out for the drive at hand: 1 GiB gives 10737418 to 536870912 bytes. From 100 GiB upward
// the lower bound stays at 1 GiB while the upper one keeps growing.
std::string ReserveRule(int64_t capacity) {
  return fmt::format(
      "a reserve may be given from 1 percent of the drive (at most 1 GiB) to half of it, here {} to {} bytes",
      LeastReserve(capacity), capacity / 2);
}

// 0 or less asks for the default: 5 percent of the drive, at least 1 GiB.
Result<int64_t> ReserveFor(int64_t capacity, int64_t asked) {
  // The 1 GiB floor wins below 20 GiB: a 10 GiB drive gets 1 GiB, a 100 GiB drive gets 5 GiB. The
  // default is not held against the rule below, so a 1 GiB drive gets a reserve of its whole size
  // and AddVolume then refuses it for having no cap left.
  if (asked <= 0) return std::max(capacity / 20, kGiB);
  if (asked < LeastReserve(capacity) || asked > capacity / 2) {
    return Fail(Error(ErrInvalidRoot).WithDetail(fmt::format("reserve of {} bytes refused: {}", asked, ReserveRule(capacity))));
  }
  return asked;
}

// Space counted twice, and one volume's blobs read as another's: the same
// folder under another spelling is refused here too.
Status ApartFromVolumes(const std::filesystem::path& root, const std::vector<Volume>& volumes) {
  for (const auto& v : volumes) {
    // Without this skip a root that is already registered would be refused with ErrInvalidRoot;
    // the INSERT in AddVolume answers ErrVolumeExists for it.
    if (CleanPath(v.root_path) == root) continue;  // the unique root answers
    if (Inside(root, v.root_path) || Inside(v.root_path, root)) {
      return Fail(Error(ErrInvalidRoot).WithDetail("volumes may not contain each other"));
    }
  }
  return {};
}

}  // namespace

Store::~Store() = default;

// An Environment may leave its functions empty, and the real clock, disk figures and syncs are put
// in here. Later code can therefore call them without a check, and a test replaces just those it
// needs.
Store::Store(db::Pool& db, const std::filesystem::path& data_dir, Environment env)
    : db_(db), data_dir_(CleanPath(data_dir)), env_(std::move(env)) {
  if (!env_.clock) env_.clock = [] { return db::Instant(std::chrono::system_clock::now()); };
  if (!env_.disk_stat) env_.disk_stat = DiskStat;
  if (!env_.sync_received) {
    env_.sync_received = [](int fd, const std::filesystem::path& file, std::span<const std::filesystem::path> folders) {
      return SyncTogether(fd, file, folders);
    };
  }
  if (!env_.sync_group) {
    env_.sync_group = [](std::span<const std::filesystem::path> files,
                         std::span<const std::filesystem::path> folders) { return SyncTogether(files, folders); };
  }
}

std::string Store::NowText() const { return db::FormatTime(env_.clock()); }

// The condition must hold one placeholder when id is given and none when it is empty, because an
// empty id is not bound. Rows come oldest first, which Pick relies on to settle ties.
Result<std::vector<Volume>> Store::QueryVolumes(std::string_view condition, std::string_view id) {
  auto query = [&](std::string_view used) {
    std::string sql = fmt::format("{}{} FROM volumes v {} ORDER BY v.created_at", kVolumeColumns, used, condition);
    return id.empty() ? db_.QueryAll(sql) : db_.QueryAll(sql, id);
  };
  Result<std::vector<db::Row>> found = query(kRunningTotal);
  // The counted total is tried only when the column is really absent. If it exists, the first
  // query failed for another reason, and that error is the one returned.
  if (!found && TRY(db_.QueryAll("SELECT 1 FROM pragma_table_info('volumes') WHERE name = 'used_bytes'")).empty()) {
    found = query(kCountedTotal);
  }
  std::vector<db::Row> rows = TRY(std::move(found));
  std::vector<Volume> out;
  for (const auto& r : rows) out.push_back(VolumeFromRow(r));
  return out;
}

Result<Volume> Store::ReadVolume(std::string_view id) {
  auto found = TRY(QueryVolumes("WHERE v.id = ?", id));
  if (found.empty()) return Fail(ErrVolumeNotFound);
  return found.front();
}

// Returns the drive's free bytes and notes them in the volume as well. When the drive cannot be
// read the volume is left as it was and the caller gets none, which Pick treats as not usable;
// GetVolume and ListVolumes ignore it.
std::optional<int64_t> Store::ReadDrive(Volume& volume) const {
  auto usage = Disk(volume.root_path);
  if (!usage) return std::nullopt;
  return volume.free_on_device_now = usage->free;
}

Result<Volume> Store::GetVolume(std::string_view id) {
  Volume volume = TRY(ReadVolume(id));
  ReadDrive(volume);
  return volume;
}

Result<std::vector<Volume>> Store::ListVolumes() {
  auto volumes = TRY(QueryVolumes("WHERE v.state <> 'removed'", ""));
  for (auto& v : volumes) ReadDrive(v);
  return volumes;
}

// The checks run from those that touch nothing to those that write: paths first, then the folder's
// existence and type, then the probe, the layout folders, the row and last the marker. A root
// refused by the path checks is left untouched.
Result<Volume> Store::AddVolume(AddVolumeInput input) {
  auto root = CleanPath(input.root);
  if (!root.is_absolute()) return Fail(Error(ErrInvalidRoot).WithDetail("path must be absolute"));
  if (Inside(root, data_dir_) || Inside(data_dir_, root)) {
    return Fail(Error(ErrInvalidRoot).WithDetail("the data directory and a volume may not contain each other"));
  }
  TRY(ApartFromVolumes(root, TRY(ListVolumes())));
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return Fail(Error(ErrInvalidRoot).WithDetail(
          fmt::format("there is no folder \"{}\". Create it first, or give a folder that exists.", root.string())));
    }
    return Fail(Error(ErrInvalidRoot).WithDetail(fmt::format("stat {}: {}", root.string(), std::strerror(errno))));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Error(ErrInvalidRoot).WithDetail("not a directory"));
  if (!input.allow_system_drive && IsSystemDriveRoot(root)) {
    return Fail(
        Error(ErrInvalidRoot).WithDetail("refusing the operating system drive root without an explicit override"));
  }
  auto usage = Disk(root);
  if (!usage) return Fail(usage.error().Wrap(fmt::format("storage: inspect {}", root.string())));
  int probe_errno = 0;
  if (auto probe = ProbeWritable(root, probe_errno); !probe) {
    // Missing permission is something an administrator can mend, so it is answered with
    // instructions; other causes pass on the system's reason.
    if (probe_errno == EACCES || probe_errno == EPERM) {
      return Fail(Error(ErrInvalidRoot).WithDetail(fmt::format(
          "not writable by the server account. Give the account that runs the server write access to \"{}\", "
          "then try again.",
          root.string())));
    }
    return Fail(Error(ErrInvalidRoot).WithDetail("not writable: " + probe.error().Message()));
  }
  // Only after the probe: a folder that cannot be written is refused as
  // such, not as a failed layout.
  for (const char* folder : {"blobs", "tmp", "thumbs"}) {
    TRY_CTX(MakeFolders(root / folder), "storage: create layout");
  }
  const int64_t capacity = usage->total;
  const int64_t reserved = TRY(ReserveFor(capacity, input.reserved));
  // The cap may not reach into the reserve. On a 10 GiB drive with a 2 GiB reserve the default of
  // 9 GiB is cut to 8 GiB; on 100 GiB with 5 GiB reserved it stays at 90 GiB.
  int64_t cap = input.allocation_cap > 0 ? input.allocation_cap : capacity * 9 / 10;
  cap = std::min(cap, capacity - reserved);
  if (cap <= 0) {
    return Fail(Error(ErrInvalidRoot)
                    .WithDetail(fmt::format("device too small after the reserve of {} bytes; {}", reserved,
                                            ReserveRule(capacity))));
  }
  std::string label(TrimAsciiSpace(input.label));
  if (label.empty()) label = root.filename().string();
  const std::string id = ids::New();
  const std::string now = NowText();
  auto inserted = db_.Exec(
      "INSERT INTO volumes (id, label, root_path, filesystem, state, capacity_bytes, reserved_bytes, "
      "allocation_cap_bytes, health, last_check_at, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, 'online', ?, ?, ?, 'good', ?, ?, ?)",
      id, label, root.string(), usage->filesystem.empty() ? std::optional<std::string>() : usage->filesystem, capacity,
      reserved, cap, now, now, now);
  if (!inserted) {
    if (inserted.error().Is(db::ErrUnique)) return Fail(ErrVolumeExists);
    return Fail(inserted.error().Wrap("storage: insert volume"));
  }
  // Written after the row on purpose: a root that is already registered fails at the INSERT, and
  // its marker keeps the id it belongs to. In the other order the new id would replace it, and the
  // next check would report a different volume.
  TRY(WriteMarker(root, id));
  ForgetSightings();
  return GetVolume(id);
}

Result<std::vector<Volume>> Store::CheckHealth() {
  auto volumes = TRY(ListVolumes());
  const std::string now = NowText();
  for (auto& v : volumes) CheckOne(v, now);
  ForgetSightings();
  return volumes;
}

// Judges one volume, stores the verdict and copies it into v. The result of the UPDATE is dropped,
// so v carries the new verdict even when the row could not be written. The caller has to drop or
// replace the sightings afterwards.
void Store::CheckOne(Volume& v, const std::string& now) {
  Verdict verdict = [&]() -> Verdict {
    auto marker = ReadMarker(v.root_path);
    if (!marker) {
      return {"critical",
              "the volume's marker file cannot be read (" + marker.error().Message() +
                  "); files on it are temporarily unavailable",
              "degraded"};
    }
    if (!*marker) {
      return {"critical", "volume is not mounted or its marker file is missing; files on it are temporarily unavailable",
              "degraded"};
    }
    if (TrimAsciiSpace(**marker) != v.id) return {"critical", "a different volume is mounted at this path", "degraded"};
    // The probe writes, so it comes after the marker has shown that the right volume is mounted.
    // Otherwise it would write into an empty mount point or onto another volume.
    if (auto probe = ProbeVolumeWritable(v.root_path); !probe) {
      return {"warning", "volume is not writable: " + probe.error().Message(), "read_only"};
    }
    auto usage = Disk(v.root_path);
    // Without the drive's figures nothing shows the reserve is kept.
    if (!usage) return {"warning", "free space of the drive cannot be read: " + usage.error().Message(), "online"};
    // Low space leaves the state online, since Pick enforces the reserve for each size by itself.
    // With 5 GiB reserved, less than 5 GiB free is critical and less than 10 GiB a warning; so is
    // less than a tenth of the allocation.
    if (usage->free < v.reserved_bytes) {
      return {"critical", "device is below the reserved free space; uploads are blocked", "online"};
    }
    if (usage->free < 2 * v.reserved_bytes || v.free_bytes < v.allocation_cap / 10) {
      return {"warning", "less than 10 percent of the allocation is free", "online"};
    }
    return {"good", "", "online"};
  }();
  // These two states are not the check's to end: an evacuating volume that passes must not come
  // back online and take uploads. Health and detail are still recorded.
  if (v.state == "evacuating" || v.state == "removed") verdict.state = v.state;
  (void)db_.Exec(
      "UPDATE volumes SET state = ?, health = ?, health_detail = ?, last_check_at = ?, updated_at = ? WHERE id = ?",
      verdict.state, verdict.health, verdict.detail.empty() ? std::optional<std::string>() : verdict.detail, now, now,
      v.id);
  v.state = verdict.state;
  v.health = verdict.health;
  v.health_detail = verdict.detail;
  v.last_check_at = now;
}

// Works on a copy, so the caller's volume keeps its old state; the new one is in the row, and the
// next choice reads it from there.
void Store::CheckAfterWriteFailed(const Volume& volume) {
  Volume v = volume;
  CheckOne(v, NowText());
  ForgetSightings();
}

// Gives read_only volumes a chance to return without waiting for a health check, and tells whether
// one came online. The probe covers just the root; CheckOne then looks at the marker and the
// upload folders, so a volume can pass the probe and still not heal.
bool Store::HealReadOnly(std::vector<Sighting>& seen) {
  bool healed = false;
  for (auto& s : seen) {
    if (s.volume.state != "read_only") continue;
    // A write that succeeds now ends the state; one that fails records nothing.
    int probe_errno = 0;
    if (!ProbeWritable(s.volume.root_path, probe_errno)) continue;
    CheckOne(s.volume, NowText());
    // ChooseVolume reads the drive of online volumes only, so a healed one has no figure yet, and
    // Pick would pass it over.
    if (s.volume.state == "online") s.drive_free = ReadDrive(s.volume);
    healed = healed || s.volume.state == "online";
  }
  return healed;
}

// Takes the online volume with the most free allocation that also keeps its drive's reserve. The
// comparison is strict, so on a tie the earlier one in the list stays. Nothing is set aside for
// the caller.
std::optional<Volume> Store::Pick(const std::vector<Sighting>& seen, int64_t size) {
  const Volume* best = nullptr;
  for (const auto& [v, drive_free] : seen) {
    if (v.state != "online" || v.free_bytes < size) continue;
    // With 5 GiB reserved and 5 GiB + 100 bytes free, a size of 100 fits exactly and 101 does not.
    if (!drive_free || *drive_free - size < v.reserved_bytes) continue;
    if (!best || v.free_bytes > best->free_bytes) best = &v;
  }
  if (!best) return std::nullopt;
  return *best;
}

Result<Volume> Store::ChooseVolume(int64_t size) {
  std::vector<Sighting> seen;
  for (auto& v : TRY(QueryVolumes("WHERE v.state <> 'removed'", ""))) {
    Sighting s{.volume = std::move(v)};
    if (s.volume.state == "online") s.drive_free = ReadDrive(s.volume);
    seen.push_back(std::move(s));
  }
  auto best = Pick(seen, size);
  bool read_only = false;
  if (!best) {
    read_only = std::ranges::any_of(seen, [](const Sighting& s) { return s.volume.state == "read_only"; });
    if (read_only && HealReadOnly(seen)) best = Pick(seen, size);
  }
  {
    // Rows and drives were read before the lock was taken, so a slow drive does not hold up other
    // receivers. best is a copy and stays valid when seen is moved away.
    std::lock_guard lock(seen_mu_);
    seen_ = std::move(seen);
    seen_at_ = std::chrono::steady_clock::now();
  }
  if (!best && read_only) {
    return Fail(Error(ErrReadOnlyDrive).Wrap("storage: no volume takes writes; a volume's drive is read-only"));
  }
  if (!best) return Fail(ErrNoOnlineVolume);
  return *best;
}

// Saves the query and the disk calls when uploads follow closely. A recent list without a fitting
// volume is no refusal: ChooseVolume then looks afresh and may heal a read_only one.
Result<Volume> Store::ChooseToReceive(int64_t size) {
  {
    std::lock_guard lock(seen_mu_);
    if (std::chrono::steady_clock::now() - seen_at_ < kSightingsLast) {
      if (auto best = Pick(seen_, size)) return *best;
    }
  }
  return ChooseVolume(size);
}

// Replaces the sighting with the same id and adds none for an unknown one. seen_at_ stays as it
// is, so refreshing one volume does not keep the others in use longer.
void Store::Remember(const Sighting& fresh) {
  std::lock_guard lock(seen_mu_);
  for (auto& s : seen_) {
    if (s.volume.id == fresh.volume.id) s = fresh;
  }
}

// Only the time is reset. The list then counts as old, and the next ChooseToReceive goes to
// ChooseVolume, which replaces it.
void Store::ForgetSightings() {
  std::lock_guard lock(seen_mu_);
  seen_at_ = {};
}

Result<std::filesystem::path> Store::TempDir(std::string_view volume_id) {
  auto v = TRY(ReadVolume(volume_id));
  return std::filesystem::path(v.root_path) / "tmp";
}

// A volume whose tmp folder cannot be opened is skipped, so one unplugged drive does not stop the
// cleaning of the others.
int Store::RemoveTempEntries(const std::function<bool(const std::filesystem::directory_entry&)>& stale) {
  auto volumes = ListVolumes();
  if (!volumes) return 0;
  int removed = 0;
  for (const auto& v : *volumes) {
    std::error_code ec;
    std::filesystem::directory_iterator it(std::filesystem::path(v.root_path) / "tmp", ec);
    if (ec) continue;
    for (const auto& entry : it) {
      if (!stale(entry)) continue;
      // This remove is not recursive: a folder that still holds something stays and is not
      // counted.
      if (std::filesystem::remove(entry.path(), ec) && !ec) ++removed;
    }
  }
  return removed;
}

// An entry goes when it was modified before the cutoff; one exactly at it stays. lstat judges a
// link by its own time, not its target's.
int Store::CleanTemp(std::chrono::nanoseconds age) {
  const db::Instant cutoff = env_.clock() - age;
  return RemoveTempEntries([&](const std::filesystem::directory_entry& entry) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) return false;
    return db::Instant::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)) < cutoff;
  });
}

int Store::RemoveUploadTemps() {
  return RemoveTempEntries([](const std::filesystem::directory_entry& entry) {
    return entry.path().filename().string().starts_with(kUploadTempPrefix) && !entry.is_directory();
  });
}

// Compares each volume's running total with the sum of its blobs, removed volumes included.
// Reading and correcting share one transaction, and the list is returned only after the commit, so
// it names no correction that was not kept.
Result<std::vector<Miscount>> Store::RecountVolumes() {
  auto tx = TRY(db_.BeginWrite());
  auto rows = TRY(tx.QueryAll(
      "SELECT v.id, v.used_bytes, (SELECT COALESCE(SUM(b.size), 0) FROM blobs b WHERE b.volume_id = v.id) "
      "FROM volumes v"));
  std::vector<Miscount> wrong;
  for (const auto& r : rows) {
    if (r.Int(1) == r.Int(2)) continue;
    wrong.push_back({.what = "volume " + r.Text(0), .recorded = r.Int(1), .counted = r.Int(2)});
    TRY(tx.Exec("UPDATE volumes SET used_bytes = ? WHERE id = ?", r.Int(2), r.Text(0)));
  }
  TRY(tx.Commit());
  return wrong;
}

// Boost.JSON finds this by argument-dependent lookup, for value_from. Texts that may be empty are
// left out then, while numbers are written even at 0.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Volume& v) {
  boost::json::object o;
  o["id"] = v.id;
  o["label"] = v.label;
  o["root_path"] = v.root_path;
  if (!v.filesystem.empty()) o["filesystem"] = v.filesystem;
  o["state"] = v.state;
  o["capacity_bytes"] = v.capacity_bytes;
  o["reserved_bytes"] = v.reserved_bytes;
  o["allocation_cap_bytes"] = v.allocation_cap;
  o["used_bytes"] = v.used_bytes;
  o["free_bytes"] = v.free_bytes;
  o["health"] = v.health;
  if (!v.health_detail.empty()) o["health_detail"] = v.health_detail;
  if (!v.last_check_at.empty()) o["last_check_at"] = v.last_check_at;
  o["created_at"] = v.created_at;
  o["free_on_device_bytes"] = v.free_on_device_now;
  out = std::move(o);
}

}  // namespace tallowmere::blobs
