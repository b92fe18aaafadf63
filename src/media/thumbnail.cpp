/*
 * Makes JPEG thumbnails for images and videos and keeps them as files under the volume's thumbs
 * folder, named by content hash and size. Thumbnail looks in that cache first, then takes a work
 * slot, looks again, makes the picture, encrypts it if the blob is encrypted, and renames a
 * finished part file into place. CachedThumbnail only works out the path, and ReadThumbnail reads
 * the file and decrypts it when sealed.
 */
#include <unistd.h>

#include <array>
#include <cstdio>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "kernel/fs.h"
#include "kernel/text.h"
#include "media/child.h"
#include "media/image.h"
#include "media/media.h"

namespace tallowmere::media {
namespace {

using namespace std::chrono_literals;

constexpr std::array<int, 4> kSizes = {160, 320, 640, 1280};
constexpr auto kPosterTimeout = 60s;
constexpr std::string_view kSealedSuffix = ".sealed";

// A size outside the list becomes 320, not the nearest one: 500 gives 320. This limits each
// content to four sizes, which RemoveThumbnails relies on to find them all.
int Normalise(int size) { return std::ranges::find(kSizes, size) != kSizes.end() ? size : 320; }

bool Exists(const std::filesystem::path& path) {
  // With an error code the check does not throw on a file system error; it reports the file as
  // absent.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Named for every cached thumbnail served: one string makes one path, where
// each `/` and `+=` on a path splits it into its parts again.
std::filesystem::path CacheFilePath(const std::filesystem::path& volume_root, std::string_view sha256, int size,
                                    bool sealed) {
  const std::string& root = volume_root.native();
  // For root /srv/v, size 320 and a sealed file this gives /srv/v/thumbs/<sha256>-320.jpg.sealed.
  // The suffix keeps encrypted and plain files from being taken for each other.
  return fmt::format(FMT_COMPILE("{}{}thumbs/{}-{}.jpg{}"), root, root.ends_with('/') ? "" : "/", sha256, size,
                     sealed ? kSealedSuffix : "");
}

std::filesystem::path SizedThumbnailPath(const files::Service::BlobPlace& place, int size) {
  return CacheFilePath(place.volume_root, place.sha256, size, place.encrypted);
}

// Renames the part onto the cache file, removing the part on failure.
Status Publish(const std::filesystem::path& part, const std::filesystem::path& target) {
  // A rename replaces the target in one step, so a reader sees a whole thumbnail or none, even
  // when two callers publish the same one.
  if (::rename(part.c_str(), target.c_str()) == 0) return {};
  // Built before the unlink, which could overwrite errno.
  Error error = Error::Msg(fmt::format("media: rename {}: {}", part.string(), std::strerror(errno)));
  ::unlink(part.c_str());
  return Fail(error);
}

}  // namespace

std::filesystem::path ThumbnailPath(const std::filesystem::path& volume_root, std::string_view sha256, int size) {
  return CacheFilePath(volume_root, sha256, size, false);
}

void RemoveThumbnails(const std::filesystem::path& volume_root, std::string_view sha256) {
  // Clears both the plain and the sealed name of each size. The results of unlink are ignored,
  // since most of these files may never have been made.
  for (int size : kSizes) {
    const std::filesystem::path plain = ThumbnailPath(volume_root, sha256, size);
    ::unlink(plain.c_str());
    ::unlink((plain.string() + std::string(kSealedSuffix)).c_str());
  }
  ::unlink(FailurePath(volume_root, sha256).c_str());
}

Result<std::string> Service::VideoThumb(std::stop_token stop, const Input& input, int size,
                                       const std::optional<Metadata>& meta) {
  // Aims a tenth of the way in, past a possibly blank start: 95000 ms gives "9.50". With no known
  // length it tries one second.
  const std::string seek =
      meta && meta->duration_ms > 0 ? fmt::format("{:.2f}", static_cast<double>(meta->duration_ms) / 1000 / 10) : "1";
  std::vector<std::string> args = {"-v", "error", "-nostdin", "-ss", seek};
  // These are input options, so ffmpeg applies them only if they come before -i, as does the seek.
  for (std::string& arg : InputWhitelist(input.text)) args.push_back(std::move(arg));
  // Onto the pipe, not a file: a poster of encrypted content never lies
  // plain on a disk.
  for (std::string arg : {std::string("-i"), input.text, std::string("-frames:v"), std::string("1"),
                          std::string("-vf"), fmt::format("scale='min({},iw)':-2", size), std::string("-q:v"),
                          std::string("4"), std::string("-f"), std::string("image2pipe"), std::string("-c:v"),
                          std::string("mjpeg"), std::string("pipe:1")}) {
    args.push_back(std::move(arg));
  }
  auto outcome = Run({.program = tools_.FFmpeg,
                      .args = std::move(args),
                      .extra_env = input.environment,
                      .timeout = kPosterTimeout,
                      .stop = stop});
  if (!outcome) {
    // Joins both errors, so that Thumbnail can match ErrNoThumbnail and still recognise a timeout
    // or cancellation underneath.
    return Fail(Error::Wrapped(fmt::format("{}: {}", ErrNoThumbnail.text, outcome.error().Message()),
                               Error::Join({Error(ErrNoThumbnail), outcome.error()})));
  }
  // A seek past the end exits 0 without a frame.
  if (!outcome->Ok() || outcome->out.empty()) {
    return Fail(Error::Wrapped(fmt::format("{}: {}", ErrNoThumbnail.text, TrimAsciiSpace(outcome->err)),
                               Error(ErrNoThumbnail)));
  }
  return std::move(outcome->out);
}

Result<Service::Thumb> Service::Thumbnail(std::stop_token stop, const files::Node& node, int requested) {
  const int size = Normalise(requested);
  blobs::Access access = TRY(files_.BlobAccess(node.id));
  const files::Service::BlobPlace place = TRY(files_.BlobLocation(access.blob.id));
  const bool sealed = access.encrypted;
  if (sealed && ring_ == nullptr) return Fail(ErrNoEncryptedAccess);
  const std::filesystem::path target = SizedThumbnailPath(place, size);
  // A cached file is returned before the type, earlier failures or a free slot matter.
  if (Exists(target)) return Thumb{target, sealed};
  const std::string_view kind = KindOf(node.mime);
  if (kind != "image" && (kind != "video" || tools_.FFmpeg.empty())) return Fail(ErrNoThumbnail);
  if (Failed(place, "thumbnail")) return Fail(ErrNoThumbnail);

  // Held until the function returns, so encrypting and writing count as part of the work too.
  Slot slot = TRY(AcquireSlot(stop));
  // Another caller may have made the same thumbnail while this one waited for its slot.
  if (Exists(target)) return Thumb{target, sealed};
  Result<std::string> jpeg = MakeThumbnail(stop, node, access, size);
  if (!jpeg) {
    const Error& error = jpeg.error();
    // Not the file's fault: tried again at the next view.
    const bool interrupted = stop.stop_requested() || error.Is(ErrTimedOut) || error.Is(ErrCancelled);
    // VideoThumb reports a timeout as ErrNoThumbnail as well, so that test alone would mark a good
    // video as failed.
    if (error.Is(ErrNoThumbnail) && !interrupted) RememberFailure(place, "thumbnail");
    return Fail(error);
  }
  // Encrypted in memory before the part file is written, so the plain picture does not reach the
  // disk here.
  if (sealed) *jpeg = TRY(ring_->Encrypt(keys::kPurposeThumbnail, *jpeg));
  const std::filesystem::path part = TRY(WriteUniquePartFile(target, *jpeg, 0600));
  TRY(Publish(part, target));
  return Thumb{target, sealed};
}

Result<std::string> Service::MakeThumbnail(std::stop_token stop, const files::Node& node, const blobs::Access& access,
                                           int size) {
  std::optional<Metadata> meta;
  // A failed probe is not fatal: the thumbnail is then made without metadata.
  if (Result<Metadata> probed = Probe(stop, node)) meta = std::move(*probed);

  if (KindOf(node.mime) == "image") {
    blobs::Opened opened = TRY(access.open());
    // The result is kept rather than passed on with TRY, so the content is closed on failure too.
    Result<std::string> made = ImageThumb(*opened.content, size, meta);
    (void)opened.content->Close();
    return made;
  }
  Input input = TRY(FfInput(access));
  Result<std::string> made = VideoThumb(stop, input, size, meta);
  // Runs only after ffmpeg has ended, and on failure as well, because the input must stay
  // available while it reads.
  input.release();
  return made;
}

std::optional<Service::Thumb> Service::CachedThumbnail(const files::Service::BlobPlace& place, int size) const {
  if (place.encrypted && ring_ == nullptr) return std::nullopt;
  // Does not check that the file exists; if it is absent, ReadThumbnail answers ErrNoThumbnail.
  return Thumb{SizedThumbnailPath(place, Normalise(size)), place.encrypted};
}

Result<std::string> Service::ReadCache(const CacheFile& file, std::string_view purpose, const ErrorKind& missing) {
  auto data = TRY(ReadFileIfExists(file.path));
  if (!data) return Fail(missing);
  if (!file.sealed) return std::move(*data);
  if (ring_ == nullptr) return Fail(ErrNoEncryptedAccess);
  // The purpose has to be the one used for encrypting; for thumbnails both sides pass
  // kPurposeThumbnail.
  return ring_->Decrypt(purpose, *data);
}

Result<std::string> Service::ReadThumbnail(const Thumb& thumb) {
  return ReadCache(thumb, keys::kPurposeThumbnail, ErrNoThumbnail);
}

void Service::ProbeImage(blobs::Content& reader, Metadata& meta) { ReadImage(reader, meta); }

}  // namespace tallowmere::media
