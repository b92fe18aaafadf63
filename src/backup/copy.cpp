// Copying blob and database files so that no partial file ever stands under
// a final name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "backup/backup.h"
#include "backup/layout.h"
#include "blobs/sha256.h"
#include "kernel/fs.h"

namespace tallowmere::backup {
namespace {

namespace fs = std::filesystem;

// Streams `src` into a new part file beside `dst`, hashing on the way when
// asked; the part file is synced and closed, and removed on failure.
Result<fs::path> CopyToPart(const fs::path& src, const fs::path& dst, blobs::Sha256* digest) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return Fail(FileError("open", src, errno));
  TRY(MakeFolders(dst.parent_path()));
  const fs::path part = UniquePartPath(dst);
  UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return Fail(FileError("create", part, errno));
  auto abandon = [&part](Error error) -> Result<fs::path> {
    std::error_code ignored;
    fs::remove(part, ignored);
    return Fail(std::move(error));
  };
  std::array<char, 1 << 16> buffer;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(FileError("read", src, errno));
    if (n == 0) break;
    const std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    if (digest) digest->Update(chunk);
    if (Status written = WriteAll(out.get(), chunk, part); !written) return abandon(written.error());
  }
  if (::fsync(out.get()) != 0) return abandon(FileError("fsync", part, errno));
  if (::close(out.Release()) != 0) return abandon(FileError("close", part, errno));
  return part;
}

}  // namespace

Error FileError(std::string_view step, const fs::path& path, int err) {
  return WithErrno(Error::Msg(fmt::format("{} {}: {}", step, path.string(), std::strerror(err))), err);
}

Status InstallPart(const fs::path& part, const fs::path& dst) {
  std::error_code ec;
  fs::rename(part, dst, ec);
  if (ec) {
    fs::remove(part, ec);
    return Fail(Error::Msg(fmt::format("rename {}: {}", dst.string(), ec.message())));
  }
  return SyncFolder(dst.parent_path());
}

Status copyVerified(const fs::path& src, const fs::path& dst, std::string_view expected_sha256) {
  blobs::Sha256 digest;
  const fs::path part = TRY(CopyToPart(src, dst, &digest));
  if (digest.Hex() != expected_sha256) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return Fail(Error::Msg("hash mismatch while copying"));
  }
  return InstallPart(part, dst);
}

Status copyPlain(const fs::path& src, const fs::path& dst) {
  const fs::path part = TRY(CopyToPart(src, dst, nullptr));
  return InstallPart(part, dst);
}

std::string hashFile(const fs::path& path) {
  Result<blobs::FileDigest> digest = blobs::HashFile(path);
  return digest ? digest->sha256 : "";
}

bool ValidHash(std::string_view sha256) {
  return sha256.size() == 64 &&
         std::ranges::all_of(sha256, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path BlobPath(const fs::path& folder, std::string_view sha256) {
  return folder / "blobs" / sha256.substr(0, 2) / sha256.substr(2, 2) / sha256;
}

bool DatabaseInUse(const fs::path& data_dir) {
  // Every SQLite connection to a WAL database holds a read lock on byte 128
  // of its -shm file while it is open. An open file description lock sees
  // the classic locks of any process, this one included.
  UniqueFd shm(::open((data_dir / "metadata.db-shm").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (shm.get() < 0) return false;
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 128;
  probe.l_len = 1;
  if (::fcntl(shm.get(), F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

}  // namespace tallowmere::backup
