/*
 * Measures drives with statvfs and reads the kernel's mount table to name their file systems and
 * to list those a new volume may go on. Both uses share one line parser: DetectIn filters the
 * whole table, while DiskStat looks for the mount that holds a path and remembers its type in a
 * process-wide map behind a mutex. Path questions start from CleanPath, which works on the text
 * alone; Inside goes on to resolve links on the disk.
 */
#include "blobs/disk.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

namespace tallowmere::blobs {
namespace {

// File systems on block devices and network shares; everything else in the
// mount table (proc, tmpfs, cgroup, overlay...) holds no user's files.
bool IsNetworkFilesystem(std::string_view type) {
  static const std::set<std::string_view> kNetwork{"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "ceph",
                                                    "glusterfs", "fuse.sshfs", "afs"};
  return kNetwork.contains(type);
}

// Mount-table fields write blanks, tabs, new lines and backslashes as octal
// escapes ("\040").
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Three characters must follow the backslash: "\040" gives 0*64 + 4*8 + 0 = 32, a blank.
    // Anything shorter or not octal is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto octal = field.substr(i + 1, 3);
      if (std::all_of(octal.begin(), octal.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

struct Mount {
  std::string mount_point;
  std::string type;
  std::string source;
};

// One line of /proc/self/mountinfo ("36 35 98:0 / /mnt rw - ext4 /dev/sda1 rw")
// or of /proc/mounts ("/dev/sda1 /mnt ext4 rw 0 0").
std::optional<Mount> ParseMountLine(const std::string& line) {
  std::istringstream fields(line);
  Mount m;
  // Blanks inside names are escaped, so a bare " - " marks the mountinfo format; without it the
  // line is read as the older one, source first.
  if (line.find(" - ") == std::string::npos) {
    if (!(fields >> m.source >> m.mount_point >> m.type)) return std::nullopt;
  } else {
    std::string id, parent, devno, root, word;
    if (!(fields >> id >> parent >> devno >> root >> m.mount_point)) return std::nullopt;
    // A varying number of optional fields comes before the dash. If no dash turns up, the stream
    // has run out and the read after the loop fails, which rejects the line.
    while (fields >> word && word != "-") {
    }
    if (!(fields >> m.type >> m.source)) return std::nullopt;
  }
  // Decoded after the split, since a decoded blank would have cut the field in two.
  m.mount_point = Unescape(m.mount_point);
  return m;
}

// Loop devices hold disk images (snaps, mounted archives), not drives.
bool IsDriveMount(const Mount& m) {
  if (IsNetworkFilesystem(m.type)) return true;
  return m.source.starts_with("/dev/") && !m.source.starts_with("/dev/loop");
}

std::string ReadMountTable() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) in.open("/proc/mounts");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The type of the longest mount point that holds the path.
std::string FilesystemOf(const std::filesystem::path& path) {
  std::istringstream lines(ReadMountTable());
  std::string line, best_type;
  size_t best_length = 0;
  const std::string target = path.string();
  while (std::getline(lines, line)) {
    auto m = ParseMountLine(line);
    if (!m) continue;
    // The added slash keeps "/mnt/a" from holding "/mnt/ab"; "/" needs its own test because "//"
    // would match no clean path.
    bool holds = m->mount_point == "/" || target == m->mount_point || target.starts_with(m->mount_point + "/");
    // On equal length the later line wins, as a later mount at the same point covers the earlier
    // one.
    if (holds && m->mount_point.size() >= best_length) {
      best_length = m->mount_point.size();
      best_type = m->type;
    }
  }
  return best_type;
}

// A file system keeps its type while it keeps its id, so the mount table,
// the slow part of a look at a drive, is read once per file system; an id
// of 0 (a file system that gives none) is looked up every time.
std::string CachedFilesystemOf(const std::filesystem::path& path, unsigned long fsid) {
  static std::mutex mu;
  static std::map<unsigned long, std::string> known;
  if (fsid != 0) {
    std::lock_guard lock(mu);
    if (auto found = known.find(fsid); found != known.end()) return found->second;
  }
  // Read outside the lock, so that a slow lookup holds up no other thread. Two threads may both
  // look, and emplace then keeps the first answer.
  std::string type = FilesystemOf(path);
  // An empty type is not remembered, so the next call tries again.
  if (fsid != 0 && !type.empty()) {
    std::lock_guard lock(mu);
    known.emplace(fsid, type);
  }
  return type;
}

}  // namespace

std::filesystem::path CleanPath(const std::filesystem::path& path) {
  auto clean = path.lexically_normal();
  // Normal form keeps a final slash, so "/srv/" and "/srv" would still differ; the loop stops at
  // one character to leave "/" whole.
  auto text = clean.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? std::filesystem::path(".") : std::filesystem::path(text);
}

bool IsSystemDriveRoot(const std::filesystem::path& path) { return CleanPath(path) == "/"; }

bool Inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  std::error_code ec;
  // A path that cannot be resolved counts as not inside, on either side.
  auto a = std::filesystem::weakly_canonical(CleanPath(inner), ec);
  if (ec) return false;
  auto b = std::filesystem::weakly_canonical(CleanPath(outer), ec);
  if (ec) return false;
  auto relative = CleanPath(a).lexically_relative(CleanPath(b));
  if (relative.empty()) return false;
  if (relative == ".") return true;
  // From "/a" to "/a/b" the relative path is "b"; the other way round it is "..".
  return !relative.string().starts_with("..");
}

Result<DiskUsage> DiskStat(const std::filesystem::path& path) {
  auto clean = CleanPath(path);
  struct statvfs st {};
  if (::statvfs(clean.c_str(), &st) != 0) {
    return Fail(Error::Msg(fmt::format("statvfs {}: {}", clean.string(), std::strerror(errno))));
  }
  DiskUsage usage;
  // Block counts are in units of f_frsize. Widening before the product keeps it in 64 bits: 1000
  // blocks of 4096 give 4096000.
  usage.total = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize);
  usage.free = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  usage.filesystem = CachedFilesystemOf(clean, st.f_fsid);
  return usage;
}

std::vector<Candidate> DetectIn(std::string_view mountinfo, Result<DiskUsage> (*stat)(const std::filesystem::path&)) {
  std::map<std::string, Candidate> by_mount_point;
  std::istringstream lines{std::string(mountinfo)};
  std::string line;
  while (std::getline(lines, line)) {
    auto m = ParseMountLine(line);
    if (!m || !IsDriveMount(*m)) continue;
    // A repeated mount point is passed over before it costs another stat.
    if (by_mount_point.contains(m->mount_point)) continue;
    auto usage = stat(m->mount_point);
    if (!usage || usage->total <= 0) continue;
    by_mount_point[m->mount_point] = Candidate{.mount_point = m->mount_point,
                                               .filesystem = m->type,
                                               .capacity = usage->total,
                                               .free = usage->free,
                                               .system = IsSystemDriveRoot(m->mount_point)};
  }
  std::vector<Candidate> out;
  for (auto& [_, candidate] : by_mount_point) out.push_back(std::move(candidate));
  return out;
}

std::vector<Candidate> Detect() { return DetectIn(ReadMountTable()); }

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Candidate& c) {
  boost::json::object o;
  o["mount_point"] = c.mount_point;
  if (!c.device.empty()) o["device"] = c.device;
  if (!c.filesystem.empty()) o["filesystem"] = c.filesystem;
  o["capacity_bytes"] = c.capacity;
  o["free_bytes"] = c.free;
  o["system"] = c.system;
  out = std::move(o);
}

}  // namespace tallowmere::blobs
