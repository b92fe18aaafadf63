// The drives under the volumes: free space and file system of a path, the
// mounted drives a new volume may go on, and path containment.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"

namespace tallowmere::blobs {

struct DiskUsage {
  int64_t total = 0;
  int64_t free = 0;  // free to this process's account (the superuser's reserve left out)
  std::string filesystem{};
};

// The drive that holds `path` (cleaned first).
Result<DiskUsage> DiskStat(const std::filesystem::path& path);

// A drive offered for a new volume.
struct Candidate {
  std::string mount_point{};
  std::string device{};  // never filled
  std::string filesystem{};
  int64_t capacity = 0;
  int64_t free = 0;
  bool system = false;  // the operating system's drive, "/"
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Candidate& candidate);

// The mounted block-device and network file systems with a readable size
// above 0, in mount-point order.
std::vector<Candidate> Detect();
// The same from the text of a mount table (/proc/self/mountinfo), with
// `stat` giving each mount point's usage.
std::vector<Candidate> DetectIn(std::string_view mountinfo,
                                Result<DiskUsage> (*stat)(const std::filesystem::path&) = DiskStat);

// Normal form, no trailing separator.
std::filesystem::path CleanPath(const std::filesystem::path& path);
// The operating system's drive root: "/".
bool IsSystemDriveRoot(const std::filesystem::path& path);
// `inner` lies inside `outer` or is it, after both are resolved through
// symbolic links (as far as they exist).
bool Inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace tallowmere::blobs
