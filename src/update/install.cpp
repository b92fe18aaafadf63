// Installing and rolling back, run by the command line while the service
// may still be running: the executable path always names a whole file.
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>

#include "kernel/base64.h"
#include "kernel/fs.h"
#include "kernel/text.h"
#include "update/json.h"
#include "update/staging.h"
#include "update/update.h"

namespace tallowmere::update {
namespace {

namespace fs = std::filesystem;

fs::path Beside(const fs::path& executable, std::string_view suffix) { return executable.string() + std::string(suffix); }

Error Errno(std::string_view step, const fs::path& path) {
  return WithErrno(Error::Msg(fmt::format("{} {}: {}", step, path.string(), std::strerror(errno))), errno);
}

struct Hashed {
  std::string sha256;
  int64_t size = 0;
};

Result<Hashed> HashFile(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Errno("open", path));
  Sha256 digest;
  std::array<char, 1 << 16> buffer;
  Hashed out;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("read", path));
    if (n == 0) break;
    digest.Add(std::string_view(buffer.data(), static_cast<size_t>(n)));
    out.size += n;
  }
  out.sha256 = digest.Hex();
  return out;
}

// Creates or truncates `target` with exactly `mode` and forces it to disk.
Status CopyFile(const fs::path& source, const fs::path& target, mode_t mode) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(Errno("open", source));
  // A leftover may be a link to another file: never write through it.
  ::unlink(target.c_str());
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (out.get() < 0 || ::fchmod(out.get(), mode) != 0) return Fail(Errno("create", target));
  std::array<char, 1 << 16> buffer;
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("read", source));
    if (n == 0) break;
    TRY(WriteAll(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)), target));
  }
  if (::fsync(out.get()) != 0) return Fail(Errno("fsync", target));
  if (::close(out.Release()) != 0) return Fail(Errno("close", target));
  return {};
}

std::optional<std::string> ReadMarker(const fs::path& path) {
  Result<std::optional<std::string>> text = ReadFileIfExists(path);
  if (!text || !*text) return std::nullopt;
  return std::string(TrimAsciiSpace(**text));
}

void RemoveQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Root's apply writes records that the service must read and replace:
// they take the owner of the staging folder, whose files the service made.
void OwnLikeFolder(const fs::path& file, const fs::path& folder) {
  struct stat st {};
  if (::geteuid() != 0 || ::stat(folder.c_str(), &st) != 0 || st.st_uid == 0) return;
  (void)::lchown(file.c_str(), st.st_uid, st.st_gid);  // a link put in its place is not followed
}

// Replaces the staging folder's record `name` whole (mode 0600), each
// writer through a temporary file of its own.
Status WriteRecord(const fs::path& data_dir, std::string_view name, std::string_view text) {
  const fs::path folder = StagingFolder(data_dir);
  TRY(MakeFolders(folder));
  const fs::path record = folder / name;
  const fs::path part = TRY(WriteUniquePartFile(record, text, 0600));
  OwnLikeFolder(part, folder);
  if (::rename(part.c_str(), record.c_str()) != 0) {
    Error failed = Errno("rename", part);
    RemoveQuietly(part);
    return Fail(failed);
  }
  return SyncFolder(folder);
}

void WriteMarker(const fs::path& data_dir, std::string_view name, std::string_view text) {
  (void)WriteRecord(data_dir, name, std::string(text) + "\n");
}

// The signed manifest of a pending record, verified again offline.
Result<Manifest> VerifiedManifest(const Staged& staged, std::string_view key) {
  std::optional<std::string> raw = DecodeBase64(staged.manifest);
  if (!raw) return Fail(Error::Msg("update: the staged manifest is not base64"));
  TRY(Verify(key, *raw, staged.signature));
  Result<Manifest> manifest = ParseManifest(*raw);
  if (!manifest) return Fail(manifest.error().Wrap("update: manifest is not valid JSON"));
  return manifest;
}

// "<exe>.staged" from the staged file, checked against the signed hash
// after the copy: the bytes renamed into place are the bytes checked.
Status StageBeside(const Staged& staged, const Asset& asset, const fs::path& copy) {
  TRY(CopyFile(staged.path, copy, 0755));
  Result<Hashed> hashed = HashFile(copy);
  if (!hashed || hashed->sha256 != AsciiLower(asset.sha256) || (asset.size > 0 && hashed->size != asset.size)) {
    RemoveQuietly(copy);
    if (!hashed) return Fail(hashed.error());
    return Fail(Error(ErrHashMismatch));
  }
  return {};
}

// Puts `replacement` at `executable`, keeping the current file under
// `kept` as a second link, so that no moment passes without a file there.
Status Swap(const fs::path& executable, const fs::path& replacement, const fs::path& kept, bool keep_required) {
  RemoveQuietly(kept);
  if (::link(executable.c_str(), kept.c_str()) != 0 && (keep_required || errno != ENOENT)) {
    return Fail(Errno("link", kept));
  }
  if (::rename(replacement.c_str(), executable.c_str()) != 0) {
    Error failed = Errno("rename", replacement);
    RemoveQuietly(kept);
    return Fail(failed);
  }
  return {};
}

}  // namespace

fs::path StagingFolder(const fs::path& data_dir) { return data_dir / "updates"; }
fs::path PendingPath(const fs::path& data_dir) { return StagingFolder(data_dir) / "pending.json"; }

// The server's download and the command line's apply may write the record
// at once.
Status WritePending(const fs::path& data_dir, const Staged& staged) {
  return WriteRecord(data_dir, "pending.json", StagedJSON(staged));
}

void RemoveStagedExecutable(const fs::path& data_dir, const Staged& staged) {
  const fs::path path(staged.path);
  if (path.parent_path() == StagingFolder(data_dir) && path.filename().string().starts_with("tallowmere-")) {
    RemoveQuietly(path);
  }
}

Result<Staged> ReadPending(const fs::path& data_dir) {
  std::optional<std::string> text = TRY(ReadFileIfExists(PendingPath(data_dir)));
  if (!text) return Fail(Error(ErrNothingStaged));
  Result<Staged> staged = ParseStaged(*text);
  if (!staged) return Fail(staged.error().Wrap("update: pending.json"));
  return staged;
}

Result<Installed> Apply(const fs::path& data_dir, const fs::path& executable, std::string_view public_key,
                        std::string_view current_version) {
  const std::string_view key = public_key.empty() ? std::string_view(TALLOWMERE_UPDATE_PUBLIC_KEY) : public_key;
  if (key.empty()) return Fail(Error(ErrChannelDisabled));
  Staged staged = TRY(ReadPending(data_dir));
  if (staged.applied) return Fail(Error::Msg("update: the staged update was already applied"));
  Manifest manifest = TRY(VerifiedManifest(staged, key));
  if (manifest.version != staged.version) return Fail(Error::Msg("update: staged record does not match the signed manifest"));
  if (!SafeVersion(manifest.version)) return Fail(Error(ErrBadVersion));
  if (!current_version.empty() && CompareVersions(manifest.version, current_version) <= 0) {
    return Fail(Error(ErrNotNewer));
  }
  auto asset = manifest.assets.find(staged.platform);
  if (staged.platform != kPlatform || asset == manifest.assets.end()) return Fail(Error(ErrNoAsset));

  const fs::path copy = Beside(executable, ".staged");
  const fs::path previous = Beside(executable, ".previous");
  TRY(StageBeside(staged, asset->second, copy));
  if (Status swapped = Swap(executable, copy, previous, true); !swapped) {
    RemoveQuietly(copy);
    return Fail(swapped.error().Wrap("update: cannot install the new binary"));
  }

  staged.applied = true;
  staged.applied_at = db::Instant(std::chrono::system_clock::now());
  staged.previous_binary = previous.string();
  Installed installed{.staged = staged, .record_error = std::nullopt};
  // The new executable is in place: the marker must follow whatever the
  // record's fate, or no post-update check could ask for a rollback.
  if (Status saved = WritePending(data_dir, staged); !saved) installed.record_error = saved.error();
  WriteMarker(data_dir, "just-updated", staged.version);
  return installed;
}

Status Rollback(const fs::path& data_dir, const fs::path& executable) {
  const fs::path previous = Beside(executable, ".previous");
  std::error_code ec;
  if (!fs::exists(previous, ec)) return Fail(Error::Msg("update: no previous binary to roll back to"));
  TRY(Swap(executable, previous, Beside(executable, ".failed"), false));
  RemoveQuietly(StagingFolder(data_dir) / "just-updated");
  RemoveQuietly(StagingFolder(data_dir) / "rollback.request");
  if (Result<Staged> staged = ReadPending(data_dir)) RemoveStagedExecutable(data_dir, *staged);
  RemoveQuietly(PendingPath(data_dir));
  return {};
}

std::optional<std::string> JustUpdated(const fs::path& data_dir) {
  const fs::path marker = StagingFolder(data_dir) / "just-updated";
  std::optional<std::string> version = ReadMarker(marker);
  if (version) RemoveQuietly(marker);
  return version;
}

Status RequestRollback(const fs::path& data_dir, std::string_view reason) {
  return WriteRecord(data_dir, "rollback.request", std::string(reason) + "\n");
}

std::optional<std::string> RollbackRequested(const fs::path& data_dir) {
  return ReadMarker(StagingFolder(data_dir) / "rollback.request");
}

}  // namespace tallowmere::update
