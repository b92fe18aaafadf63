/*
 * Converts office documents to PDF with soffice and keeps each result under the volume's previews
 * folder, named by the content's hash. DocumentPDF checks the type, tool, size and key, and
 * returns a cached preview if there is one. Otherwise it takes a slot, copies the content into a
 * locked work folder, runs the converter there without network, and has PublishPDF move the result
 * into place. Encrypted content gives an encrypted preview under a different name, so plain and
 * sealed results do not mix. The work folder goes when the call ends, and a sweep removes those a
 * crash left behind.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "kernel/fs.h"
#include "kernel/text.h"
#include "media/child.h"
#include "media/media.h"

namespace tallowmere::media {
namespace {

// 100 MiB, that is 100 * 1024 * 1024 bytes.
constexpr int64_t kMaxDocumentBytes = 104'857'600;
constexpr std::string_view kWorkPrefix = "tm-doc-";
constexpr std::string_view kSealedSuffix = ".sealed";

struct TypeExt {
  std::string_view type;
  std::string_view ext;
};
// DocumentExt uses the rows two ways: to turn a media type into an extension, and to decide which
// extensions in a name count as office documents.
constexpr std::array<TypeExt, 10> kOfficeTypes = {{
    {"application/msword", ".doc"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    {"application/vnd.oasis.opendocument.text", ".odt"},
    {"application/rtf", ".rtf"},
    {"application/vnd.ms-excel", ".xls"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
    {"application/vnd.oasis.opendocument.spreadsheet", ".ods"},
    {"application/vnd.ms-powerpoint", ".ppt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
    {"application/vnd.oasis.opendocument.presentation", ".odp"},
}};

// An error while looking counts as absent, and so does anything that is not a regular file.
bool Exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

Error Errno(std::string_view step, const std::filesystem::path& path) {
  return Error::Msg(fmt::format("media: {} {}: {}", step, path.string(), std::strerror(errno)));
}

// A conversion's own folder, locked while it lives so that the start-up
// sweep can tell a crashed conversion's folder from a running one.
class WorkFolder {
 public:
  static Result<WorkFolder> Make() {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(kWorkPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return Fail(Errno("mkdtemp", pattern));
    // The object exists before the lock is checked, so a failure to lock still removes the new
    // folder through the destructor.
    WorkFolder folder(pattern, UniqueFd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (folder.lock_.get() < 0 || ::flock(folder.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      return Fail(Errno("lock", pattern));
    }
    return folder;
  }
  // The moved-from folder is left with an empty path, which tells its destructor not to delete
  // what the new owner uses.
  WorkFolder(WorkFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
  ~WorkFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // Members are destroyed after this body, so the lock is still held while the files go and a
    // sweep keeps away.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  WorkFolder(std::filesystem::path path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  UniqueFd lock_;
};

// Stops at end of input or at limit, whichever comes first. Reaching the limit is not reported as
// an error.
Status CopyStream(Reader& from, int fd, int64_t limit, const std::filesystem::path& target) {
  std::string buffer(64 * 1024, '\0');
  int64_t copied = 0;
  while (copied < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), limit - copied));
    const size_t n = TRY(from.Read(std::span<char>(buffer.data(), want)));
    if (n == 0) break;
    TRY(WriteAll(fd, std::string_view(buffer.data(), n), target));
    copied += static_cast<int64_t>(n);
  }
  return {};
}

// The caller picks how an existing file is treated: O_EXCL refuses it, O_TRUNC empties it. A new
// file is readable by its owner alone.
Result<UniqueFd> CreateTarget(const std::filesystem::path& target, int flags) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600));
  if (fd.get() < 0) return Fail(Errno("create", target));
  return fd;
}

// Close can be the first call to report a failed write, so its result counts. Releasing the
// descriptor first keeps UniqueFd from closing it a second time.
Status CloseTarget(UniqueFd fd, const std::filesystem::path& target) {
  if (::close(fd.Release()) != 0) return Fail(Errno("close", target));
  return {};
}

Status CopyBlob(const std::function<Result<blobs::Opened>()>& open, const std::filesystem::path& target) {
  blobs::Opened opened = TRY(open());
  Result<UniqueFd> fd = CreateTarget(target, O_EXCL);
  Status copied = fd ? CopyStream(*opened.content, fd->get(), kMaxDocumentBytes + 1, target) : Fail(fd.error());
  if (copied && fd) copied = CloseTarget(std::move(*fd), target);
  // The blob is closed whether or not the copy worked, and an error from the copy takes precedence
  // over one from closing.
  Status closed = opened.content->Close();
  if (!copied) return copied;
  return closed;
}

Status CopyFile(const std::filesystem::path& source, const std::filesystem::path& target) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(Errno("open", source));
  UniqueFd out = TRY(CreateTarget(target, O_TRUNC));
  FdReader reader(in.get());
  TRY(CopyStream(reader, out.get(), INT64_MAX, target));
  return CloseTarget(std::move(out), target);
}

// The output, a non-empty "document.pdf", sealed when the content is.
Result<std::filesystem::path> PublishPDF(const std::filesystem::path& pdf, const std::filesystem::path& cache,
                                         const keys::Ring* sealing_ring) {
  std::filesystem::path part;
  if (sealing_ring != nullptr) {
    // The plain PDF is read into memory, and only its encrypted form is written for the cache.
    auto plain = TRY(ReadFileIfExists(pdf));
    if (!plain) return Fail(Error::Msg("media: the converter produced no PDF"));
    std::string sealed = TRY(sealing_ring->Encrypt(keys::kPurposePreview, *plain));
    part = TRY(WriteUniquePartFile(cache, sealed, 0600));
  } else {
    // Two conversions of one content may finish at once: each its own part.
    part = UniquePartPath(cache);
    if (Status copied = CopyFile(pdf, part); !copied) {
      ::unlink(part.c_str());
      return Fail(copied.error());
    }
  }
  // The rename shows the finished file in one step, so DocumentPDF can take a file that exists for
  // a complete one. The PDF is not renamed straight from the work folder because the temporary
  // directory may be on another file system, where rename fails.
  if (::rename(part.c_str(), cache.c_str()) != 0) {
    // Built before the unlink, which could change errno.
    Error error = Errno("rename", part);
    ::unlink(part.c_str());
    return Fail(error);
  }
  return cache;
}

std::string ProfileAddress(const std::filesystem::path& profile) {
  std::string text = profile.string();
  std::ranges::replace(text, '\\', '/');
  if (text.starts_with('/')) text.erase(0, 1);
  return "file:///" + text;
}

}  // namespace

// A known media type wins over the name. Otherwise "Report.DOCX" gives ".docx", and an extension
// outside the table gives an empty string, which DocumentPDF refuses.
std::string DocumentExt(std::string_view name, std::string_view media_type) {
  for (const TypeExt& row : kOfficeTypes) {
    if (row.type == media_type) return std::string(row.ext);
  }
  const size_t dot = name.rfind('.');
  const size_t sep = name.find_last_of("/\\");
  // The last dot must belong to the file name: in "v1.2/readme" it stands at 2, before the
  // separator at 4, so there is no extension.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
  const std::string ext = AsciiLower(name.substr(dot));
  for (const TypeExt& row : kOfficeTypes) {
    if (row.ext == ext) return ext;
  }
  return "";
}

std::filesystem::path PreviewPath(const std::filesystem::path& volume_root, std::string_view sha256, bool sealed) {
  return volume_root / "previews" / fmt::format("{}.pdf{}", sha256, sealed ? kSealedSuffix : "");
}

// Tries both names, since the hash alone does not tell which was made. A missing file is no error.
void RemovePreviews(const std::filesystem::path& volume_root, std::string_view sha256) {
  for (bool sealed : {false, true}) ::unlink(PreviewPath(volume_root, sha256, sealed).c_str());
}

// The kernel drops a process's locks when it dies, so a folder whose lock can be taken has no
// running conversion.
void Service::RemoveStaleWorkFolders() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // is_directory follows symbolic links, so links need a check of their own. O_NOFOLLOW below
    // covers an entry replaced after that check.
    if (!name.starts_with(kWorkPrefix) || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    UniqueFd fd(::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A live conversion holds its folder's lock.
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::filesystem::remove_all(entry.path(), ec);
  }
}

Result<Service::Preview> Service::DocumentPDF(std::stop_token stop, const files::Node& node) {
  const std::string ext = DocumentExt(node.name, node.mime);
  if (ext.empty()) return Fail(ErrNotOffice);
  if (tools_.Soffice.empty()) return Fail(ErrNoSoffice);
  blobs::Access access = TRY(files_.BlobAccess(node.id));
  if (access.blob.size > kMaxDocumentBytes) {
    return Fail(Error::Wrapped(fmt::format("{}: the document is larger than {} MB", ErrNotOffice.text, 100),
                               ErrNotOffice));
  }
  const files::Service::BlobPlace place = TRY(files_.BlobLocation(access.blob.id));
  const bool sealed = access.encrypted;
  // Without a key ring the content cannot be opened or the result sealed, so this ends before the
  // cache is consulted.
  if (sealed && ring_ == nullptr) return Fail(ErrNoEncryptedAccess);
  const std::filesystem::path cache = PreviewPath(place.volume_root, place.sha256, sealed);
  if (Exists(cache)) return Preview{cache, sealed};

  Slot slot = TRY(AcquireSlot(stop));
  // Another request may have converted the same content while this one waited for its slot.
  if (Exists(cache)) return Preview{cache, sealed};
  std::error_code ec;
  std::filesystem::create_directories(cache.parent_path(), ec);
  if (ec) return Fail(Error::Msg(fmt::format("media: create {}: {}", cache.parent_path().string(), ec.message())));
  ::chmod(cache.parent_path().c_str(), 0700);
  // Without the namespaces the converter is not run at all. Previews already cached were returned
  // above and stay available.
  if (!NetworkIsolationAvailable()) {
    static std::once_flag logged;
    // The log gets one line per process, while each caller gets the error.
    std::call_once(logged, [this] {
      logger_.Error("document previews need a user and network namespace, which this system refuses");
    });
    return Fail(Error::Msg("media: document conversion needs a network namespace, which this system refuses"));
  }
  // Lives until the function returns, so the plain input, the profile and the PDF are removed on
  // failures too.
  WorkFolder work = TRY(WorkFolder::Make());
  // The fixed name keeps the user's file name off the command line and settles the output name,
  // "document.pdf", which is looked for below.
  const std::filesystem::path input = work.path() / ("document" + ext);
  TRY(CopyBlob(access.open, input));

  const std::string dir = work.path().string();
  // A profile of its own keeps this run from being handed to another soffice already using a
  // shared one. The home and temporary variables keep its other files inside the work folder,
  // where they are removed with it.
  auto run = Run({.program = tools_.Soffice,
                  .args = {"--headless", "--norestore", "--nolockcheck", "--nodefault", "--nologo",
                           "-env:UserInstallation=" + ProfileAddress(work.path() / "profile"), "--convert-to", "pdf",
                           "--outdir", dir, input.string()},
                  .extra_env = {"HOME=" + dir, "TMPDIR=" + dir, "TEMP=" + dir, "TMP=" + dir, "USERPROFILE=" + dir},
                  .timeout = ConversionTimeout,
                  .stop = stop,
                  .merge_stderr = true,
                  .no_network = true});
  if (!run) {
    if (run.error().Is(ErrTimedOut) || run.error().Is(ErrCancelled)) {
      return Fail(Error::Msg(fmt::format("media: document conversion took longer than {}",
                                         FormatDuration(ConversionTimeout))));
    }
    return Fail(Error::Msg(fmt::format("media: document conversion failed: {}", run.error().Message())));
  }
  // Standard error was merged, so run->out holds whatever the converter said. The status is -1 if
  // a signal ended it.
  if (!run->Ok()) {
    return Fail(Error::Msg(fmt::format("media: document conversion failed: exit status {}: {}", run->exit_status,
                                       TrimAsciiSpace(run->out))));
  }
  const std::filesystem::path pdf = work.path() / "document.pdf";
  // The converter may exit with 0 and write nothing. For a missing file file_size sets ec and
  // returns a huge number, not 0, so both tests are needed.
  if (std::filesystem::file_size(pdf, ec) == 0 || ec) return Fail(Error::Msg("media: the converter produced no PDF"));
  const std::filesystem::path made = TRY(PublishPDF(pdf, cache, sealed ? ring_ : nullptr));
  return Preview{made, sealed};
}

// The purpose has to be the one PublishPDF encrypted with.
Result<std::string> Service::ReadPreview(const Preview& preview) {
  return ReadCache(preview, keys::kPurposePreview, ErrNotOffice);
}

}  // namespace tallowmere::media
