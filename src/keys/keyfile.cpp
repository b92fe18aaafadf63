// The key file "master.key": "v1:<id>:<base64 master>\n", mode 0600.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ids/encoding.h"
#include "ids/ids.h"
#include "kernel/fs.h"
#include "kernel/text.h"
#include "keys/crypto.h"
#include "keys/keys.h"

namespace tallowmere::keys {
namespace {

constexpr const char* kFileName = "master.key";
constexpr const char* kPartName = "master.key.part";
constexpr std::string_view kVersionPrefix = "v1:";
// The file is 64 bytes; anything much longer is not a key file.
constexpr off_t kMaxFileSize = 4096;

// "<kind's text>: <step> <path>: <system reason>".
Error FileError(const ErrorKind& kind, std::string_view step, const std::filesystem::path& path, int err = errno) {
  return Error(kind, fmt::format("{}: {} {}: {}", kind.text, step, path.string(), std::strerror(err)));
}

// A failed step of writing the ".part" file, in this component's kinds.
Error KeyFileError(const Error& step) {
  const ErrorKind& kind = step.Is(ErrCreateFile) ? ErrCreateKeyFile : ErrWriteKeyFile;
  return Error(kind, fmt::format("{}: {}", kind.text, step.Message()));
}

// The key reaches its final name only complete and on disk: written under
// the ".part" name first, then linked into place, which never replaces an
// existing file.
Status WriteKeyFile(const std::filesystem::path& data_dir, std::string_view text) {
  const std::filesystem::path final_path = data_dir / kFileName, part = data_dir / kPartName;
  UniqueFd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Fail(FileError(ErrCreateKeyFile, "open", data_dir));
  // Keeps two processes that create keys at once off each other's ".part".
  if (::flock(dir.get(), LOCK_EX) != 0) return Fail(FileError(ErrCreateKeyFile, "lock", data_dir));
  // A leftover from an interrupted write may even be a second name of the
  // live key file; WritePartFile removes it rather than write through it.
  if (Status written = WritePartFile(part, text, 0600); !written) {
    ::unlinkat(dir.get(), kPartName, 0);
    return Fail(KeyFileError(written.error()));
  }
  if (::linkat(dir.get(), kPartName, dir.get(), kFileName, 0) != 0) {
    Error error = FileError(ErrCreateKeyFile, "link", final_path);
    ::unlinkat(dir.get(), kPartName, 0);
    return Fail(error);
  }
  ::unlinkat(dir.get(), kPartName, 0);
  if (::fsync(dir.get()) != 0) return Fail(FileError(ErrWriteKeyFile, "fsync", data_dir));
  return {};
}

std::string KeyFileText(std::string_view id, const Ring::Master& master) {
  return fmt::format("{}{}:{}\n", kVersionPrefix, id,
                     ids::Base64Std(std::string_view(reinterpret_cast<const char*>(master.data()), master.size())));
}

Result<std::string> ReadKeyFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 && errno == ENOENT) return Fail(ErrNoMasterKey);
  if (fd.get() < 0) return Fail(FileError(ErrRead, "open", path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(FileError(ErrRead, "stat", path));
  if (!S_ISREG(st.st_mode))
    return Fail(Error(ErrRead, fmt::format("keys: read: {} is not a regular file", path.string())));
  if (st.st_mode & 077) {
    return Fail(Error(ErrKeyFileExposed, fmt::format("keys: key file {} is accessible to other users (mode {:04o}); "
                                                     "restrict it with chmod 600",
                                                     path.string(), st.st_mode & 07777)));
  }
  if (st.st_size > kMaxFileSize)
    return Fail(Error(ErrMalformedKeyFile).WithDetail(fmt::format("{} bytes", st.st_size)));
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(FileError(ErrRead, "read", path));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace

std::filesystem::path Path(const std::filesystem::path& data_dir) { return data_dir / kFileName; }

Result<Ring> Generate(const std::filesystem::path& data_dir) {
  std::string master_bytes = ids::RandomBytes(Ring::Master().size());
  std::string id = ids::HexLower(ids::RandomBytes(kKeyIdLength / 2));
  Ring::Master master;
  std::memcpy(master.data(), master_bytes.data(), master.size());
  Ring ring(std::move(id), master);
  TRY(MakeFolders(data_dir));
  TRY(ring.WriteFile(data_dir));
  return ring;
}

Result<Ring> Load(const std::filesystem::path& data_dir) {
  std::string content = TRY(ReadKeyFile(Path(data_dir)));
  std::string_view text = TrimAsciiSpace(content);
  if (!text.starts_with(kVersionPrefix)) return Fail(ErrUnrecognisedKeyFile);
  text.remove_prefix(kVersionPrefix.size());
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon != kKeyIdLength) return Fail(ErrMalformedKeyFile);
  std::optional<std::string> decoded = ids::DecodeBase64Std(text.substr(colon + 1));
  Ring::Master master;
  if (!decoded || decoded->size() != master.size()) return Fail(ErrMalformedMasterKey);
  std::memcpy(master.data(), decoded->data(), master.size());
  return Ring(std::string(text.substr(0, colon)), master);
}

Status Ring::WriteFile(const std::filesystem::path& data_dir) const {
  return WriteKeyFile(data_dir, KeyFileText(id_, master_));
}

}  // namespace tallowmere::keys
