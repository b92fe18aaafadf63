// What could not be made of a content, remembered beside its thumbnails
// with the stamp of the tools that tried: a broken file costs one try, not
// one a view, until its content or the tools change.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kernel/fs.h"
#include "media/image_library.h"
#include "media/media.h"

namespace tallowmere::media {
namespace {

std::string StatStamp(std::string_view name, const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return fmt::format("{}=none", name);
  return fmt::format("{}={}:{}:{}", name, path, st.st_size, st.st_mtim.tv_sec);
}

std::string VipsStamp() {
  Result<const ImageLibrary*> lib = OpenImageLibrary();
  if (!lib) return "vips=none";
  return fmt::format("vips={}.{}.{}", (*lib)->vips_version(0), (*lib)->vips_version(1), (*lib)->vips_version(2));
}

// "<what> <stamp>" lines.
std::vector<std::string> Lines(const std::filesystem::path& path) {
  std::vector<std::string> out;
  auto text = ReadFileIfExists(path);
  if (!text || !*text) return out;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    out.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return out;
}

}  // namespace

std::filesystem::path FailurePath(const std::filesystem::path& volume_root, std::string_view sha256) {
  return volume_root / "thumbs" / fmt::format("{}.failed", sha256);
}

std::string ToolsStamp(const Tools& tools) {
  return StatStamp("ffmpeg", tools.FFmpeg) + " " + StatStamp("ffprobe", tools.FFprobe) + " " +
         StatStamp("server", "/proc/self/exe") + " " + VipsStamp();
}

bool Service::Failed(const files::Service::BlobPlace& place, std::string_view what) {
  const std::vector<std::string> lines = Lines(FailurePath(place.volume_root, place.sha256));
  return std::ranges::find(lines, std::string(what) + " " + ToolsStamp(tools_)) != lines.end();
}

void Service::RememberFailure(const files::Service::BlobPlace& place, std::string_view what) {
  const std::filesystem::path path = FailurePath(place.volume_root, place.sha256);
  std::string text;
  for (const std::string& line : Lines(path)) {
    if (!line.starts_with(std::string(what) + " ")) text += line + "\n";
  }
  text += std::string(what) + " " + ToolsStamp(tools_) + "\n";
  // Only a cache: a failure to note it costs another try later.
  auto part = WriteUniquePartFile(path, text, 0600);
  if (part && ::rename(part->c_str(), path.c_str()) != 0) ::unlink(part->c_str());
}

}  // namespace tallowmere::media
