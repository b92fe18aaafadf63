/*
 * Works out which external programs to use, with an empty string standing for none. A configured
 * path takes the place of a search: FindTools keeps it unchecked, while FindSoffice requires that
 * something is there. Otherwise LookPath walks the folders of PATH in order and returns the first
 * fit.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "media/media.h"

namespace tallowmere::media {
namespace {

bool IsExecutableFile(const std::filesystem::path& path) {
  // stat follows links, so a link to a program counts. The regular-file check is needed because
  // folders usually carry the execute bit too.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string_view rest(path);
  while (true) {
    const size_t colon = rest.find(':');
    // For the last entry colon is npos, and substr then takes all that remains.
    const std::string_view entry = rest.substr(0, colon);
    // A relative entry ("." or empty) would run whatever the working folder holds.
    if (entry.starts_with('/')) {
      std::filesystem::path candidate = std::filesystem::path(entry) / name;
      if (IsExecutableFile(candidate)) return candidate.string();
    }
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

Tools FindTools(std::string_view ffmpeg_path, std::string_view ffprobe_path) {
  Tools tools;
  tools.FFmpeg = ffmpeg_path.empty() ? LookPath("ffmpeg") : std::string(ffmpeg_path);
  tools.FFprobe = ffprobe_path.empty() ? LookPath("ffprobe") : std::string(ffprobe_path);
  return tools;
}

std::string FindSoffice(std::string_view soffice_path) {
  if (!soffice_path.empty()) {
    std::error_code ec;
    return std::filesystem::symlink_status(soffice_path, ec).type() != std::filesystem::file_type::not_found && !ec
               ? std::string(soffice_path)
               : "";
  }
  // The whole of PATH is searched for the first name before the second is tried.
  for (std::string_view name : {"soffice", "libreoffice"}) {
    if (std::string found = LookPath(name); !found.empty()) return found;
  }
  // Where Debian's packages put it when it is not on PATH.
  constexpr std::string_view kPackaged = "/usr/lib/libreoffice/program/soffice";
  return IsExecutableFile(kPackaged) ? std::string(kPackaged) : "";
}

}  // namespace tallowmere::media
