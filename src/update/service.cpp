/*
 * Checks a signed release manifest over the network and stages the executable it names. Check
 * fetches the manifest and its signature, verifies the raw bytes, parses them and runs the release
 * rules; its CheckStatus is then the input of Download. Download streams the asset into a part
 * file while hashing it, renames it once size and hash agree, and writes the pending record last.
 * Discard undoes that staging. The service's options and key stay unchanged after New, and the
 * state between calls lives in the staging folder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>

#include "kernel/base64.h"
#include "kernel/fs.h"
#include "kernel/text.h"
#include "keys/ed25519.h"
#include "update/json.h"
#include "update/staging.h"
#include "update/update.h"

namespace tallowmere::update {
namespace {

using namespace std::chrono_literals;

// 1 MiB for the manifest. The signature's limit leaves ample room for the 88 base64 characters of
// an Ed25519 signature.
constexpr size_t kManifestLimit = 1 << 20;
constexpr size_t kSignatureLimit = 4096;
// 512 MiB, used when the manifest gives no size, so that an endless answer still stops.
constexpr int64_t kUnsizedAssetLimit = int64_t{512} << 20;

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
#error "no release platform for this architecture"
#endif

// The first rule of the check that refuses the release, or "".
std::string Refusal(const Manifest& m, const Options& o, CheckStatus& status) {
  // The comparison is case-sensitive. A manifest without a channel suits every server, and a
  // refusal here leaves `newer` at false because versions are not compared yet.
  if (!m.channel.empty() && m.channel != o.channel) {
    return fmt::format("manifest is for channel \"{}\", this server follows \"{}\"", m.channel, o.channel);
  }
  // Stored before the later rules run, so a status can be newer and still not eligible.
  status.newer = CompareVersions(m.version, o.version) > 0;
  if (!status.newer) return "already up to date";
  if (!m.min_version.empty() && CompareVersions(o.version, m.min_version) < 0) {
    return fmt::format("version {} must first be updated to {}", o.version, m.min_version);
  }
  // A percentage outside 1 to 99 holds nobody back, which covers an absent field read as 0.
  // Buckets start at 0, so bucket 61 is refused at 61% and admitted at 62%.
  if (m.rollout_percent >= 1 && m.rollout_percent <= 99 && Bucket(o.instance_id) >= m.rollout_percent) {
    return fmt::format("staged rollout at {}%: this server's turn comes later", m.rollout_percent);
  }
  auto asset = m.assets.find(std::string(kPlatform));
  if (asset == m.assets.end()) return "no build for " + std::string(kPlatform);
  // 64 is the length of a SHA-256 in hex. The digits themselves are not examined here; a wrong one
  // fails the comparison after the download.
  if (asset->second.sha256.size() != 64 || asset->second.url.empty()) return "manifest asset is incomplete";
  return "";
}

// Destroying this does not delete the file at `path`, so each failure after creation has to remove
// it.
struct PartFile {
  std::filesystem::path path;
  UniqueFd fd;
};

Result<PartFile> CreatePart(const std::filesystem::path& target) {
  std::filesystem::path part = UniquePartPath(target);
  // O_EXCL refuses a name that already exists, so two downloads cannot share a part file. The
  // fchmod sets the exact mode, since the umask may have cleared bits from the one given to open.
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
  if (fd.get() < 0 || ::fchmod(fd.get(), 0700) != 0) {
    return Fail(WithErrno(Error(ErrCreateFile, fmt::format("create {}: {}", part.string(), std::strerror(errno))), errno));
  }
  return PartFile{std::move(part), std::move(fd)};
}

}  // namespace

const std::string_view kPlatform = [] {
  // The view only points at its text, so the string must be static to outlive this function. Being
  // set at run time, the constant must not be read by static initialisers of other source files.
  static const std::string platform = "linux/" + std::string(kArch);
  return std::string_view(platform);
}();

Result<std::string> BuiltInOr(std::string_view configured) {
  // A configured key replaces the built-in one entirely; a malformed configured key is an error,
  // with no fallback.
  std::string_view key = configured.empty() ? std::string_view(TALLOWMERE_UPDATE_PUBLIC_KEY) : configured;
  if (key.empty()) return Fail(Error(ErrChannelDisabled));
  std::optional<std::string> raw = DecodeBase64(TrimAsciiSpace(key));
  if (!raw || raw->size() != 32) return Fail(Error(ErrBadKey));
  return *raw;
}

Result<std::unique_ptr<Service>> Service::New(Options options) {
  std::string key = TRY(BuiltInOr(options.public_key));
  if (!options.client) options.client = outbound::Client{.timeout = 60s};
  if (!options.download_client) {
    options.download_client =
        outbound::Client{.timeout = 30min, .connect_timeout = 60s, .min_rate = 4096, .min_rate_window = 60s};
  }
  // The default has to be filled in before any check, because Refusal compares the channel
  // literally and "" would refuse a "stable" manifest.
  if (options.channel.empty()) options.channel = "stable";
  if (!options.now) options.now = [] { return db::Instant(std::chrono::system_clock::now()); };
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<Service>(new Service(std::move(options), std::move(key)));
}

std::filesystem::path Service::StageDir() const { return StagingFolder(o_.data_dir); }

Result<std::string> Service::Fetch(std::stop_token stop, const std::string& url, size_t limit) const {
  // The same test is passed as `follow` below, so it applies beyond the first address.
  if (!outbound::HttpsOrLoopback(url)) return Fail(Error::Msg("manifest URL must be https: " + url));
  outbound::Request request{.url = url,
                            .headers = {{"User-Agent", "tallowmere/" + o_.version}},
                            .follow = outbound::HttpsOrLoopback};
  outbound::Answer answer = TRY(o_.client->Fetch(request, limit, std::move(stop)));
  if (answer.status != 200) return Fail(Error::Msg(fmt::format("{} answered {}", url, answer.status)));
  return std::move(answer.body);
}

Result<CheckStatus> Service::Check(std::stop_token stop) const {
  CheckStatus status{.current = o_.version, .checked_at = o_.now()};
  Result<std::string> raw = Fetch(stop, o_.manifest_url, kManifestLimit);
  if (!raw) return Fail(raw.error().Wrap("update: manifest"));
  Result<std::string> sig = Fetch(stop, o_.manifest_url + ".sig", kSignatureLimit);
  if (!sig) return Fail(sig.error().Wrap("update: signature"));
  status.sig = std::string(TrimAsciiSpace(*sig));
  // Verification comes before parsing, over the bytes as received, so unsigned text does not reach
  // the JSON parser. A signature that is not base64 becomes empty and fails like a wrong one.
  if (!keys::Ed25519Verify(pub_, *raw, DecodeBase64(status.sig).value_or(""))) return Fail(Error(ErrSignatureInvalid));
  Result<Manifest> manifest = ParseManifest(*raw);
  if (!manifest) return Fail(manifest.error().Wrap("update: manifest is not valid JSON"));
  // The version names the staged file; nothing else may reach a path.
  if (!SafeVersion(manifest->version)) {
    return Fail(Error(ErrBadVersion, fmt::format("update: manifest version \"{}\" may hold only letters, digits, "
                                                 "\".\", \"-\" and \"+\"", manifest->version)));
  }
  // Download records these exact bytes beside the signature; JSON written anew from the parsed
  // manifest could differ and no longer verify.
  status.raw = std::move(*raw);
  status.available = manifest->version;
  status.notes = manifest->notes;
  status.published = manifest->published;
  status.manifest = std::move(*manifest);
  status.reason = Refusal(status.manifest, o_, status);
  if (status.reason.empty()) {
    // An empty reason means Refusal found this platform's entry, so at() cannot throw.
    status.asset = status.manifest.assets.at(std::string(kPlatform));
    status.eligible = true;
  }
  return status;
}

Result<Staged> Service::Download(std::stop_token stop, const CheckStatus& status) const {
  if (!status.eligible || !status.asset) return Fail(Error::Msg("update: nothing eligible to download"));
  // Tested again because the status comes from the caller and the version becomes part of a path
  // on the next lines.
  if (!SafeVersion(status.available)) return Fail(Error(ErrBadVersion));
  const Asset& asset = *status.asset;
  TRY(MakeFolders(StageDir()));
  const std::filesystem::path final_path = StageDir() / ("tallowmere-" + status.available);
  if (!outbound::HttpsOrLoopback(asset.url)) return Fail(Error::Msg("update: asset URL must be https"));

  PartFile part = TRY(CreatePart(final_path));
  const auto discard = [&part] { std::filesystem::remove(part.path); };
  // One byte above the expected size makes an overlong body visible: for 300000 bytes the sink
  // stops at 300001 and the size test fails. Without the extra byte, the surplus would be cut off
  // unnoticed.
  const int64_t limit = (asset.size > 0 ? asset.size : kUnsizedAssetLimit) + 1;
  int64_t received = 0;
  Sha256 digest;
  std::optional<Error> write_error;
  const outbound::BodySink sink = [&](std::string_view piece) {
    // The sink stops once `received` reaches `limit`, so the difference is positive here and the
    // cast cannot wrap.
    piece = piece.substr(0, static_cast<size_t>(limit - received));
    if (Status written = WriteAll(part.fd.get(), piece, part.path); !written) {
      // The sink can only answer yes or no, so the write error is kept aside and reported after
      // the transfer.
      write_error = written.error();
      return false;
    }
    digest.Add(piece);
    received += static_cast<int64_t>(piece.size());
    return received < limit;
  };
  Result<long> answered = o_.download_client->Send({.url = asset.url, .follow = outbound::HttpsOrLoopback}, sink, stop);
  if (!answered) {
    discard();
    return Fail(answered.error().Wrap("update: download"));
  }
  if (write_error) {
    discard();
    return Fail(*write_error);
  }
  // The sink does not see the status code, so the body of an error page may already be in the part
  // file.
  if (*answered != 200) {
    discard();
    return Fail(Error::Msg(fmt::format("update: download answered {}", *answered)));
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content. Release gives up ownership so the descriptor is closed once and close's
  // own error is seen.
  if (::fsync(part.fd.get()) != 0 || ::close(part.fd.Release()) != 0) {
    discard();
    return Fail(Error(ErrWriteFile, fmt::format("fsync {}: {}", part.path.string(), std::strerror(errno))));
  }
  if (asset.size > 0 && received != asset.size) {
    discard();
    return Fail(Error::Msg(fmt::format("update: downloaded {} bytes, manifest says {}", received, asset.size)));
  }
  const std::string sha256 = digest.Hex();
  // The digest is lower-case hex, while the manifest may use capitals.
  if (sha256 != AsciiLower(asset.sha256)) {
    discard();
    return Fail(Error(ErrHashMismatch));
  }
  std::error_code ec;
  // The rename replaces an earlier staging of the same version in one step; readers see the old
  // file or the new one.
  std::filesystem::rename(part.path, final_path, ec);
  if (ec) return Fail(Error::Msg(fmt::format("rename {}: {}", part.path.string(), ec.message())));
  Staged staged{.version = status.available,
                .path = final_path.string(),
                .sha256 = sha256,
                .platform = std::string(kPlatform),
                .staged_at = o_.now(),
                .manifest = EncodeBase64(status.raw),
                .signature = status.sig};
  // Written last, so the record does not name an executable that is not yet in place.
  TRY(WritePending(o_.data_dir, staged));
  return staged;
}

Status Service::Discard() const {
  Result<Staged> staged = Pending();
  // Nothing staged and an unreadable record both count as success.
  if (!staged) return {};
  // The executable goes first: if the work stops in between, the record still names it and a later
  // Discard can finish.
  RemoveStagedExecutable(o_.data_dir, *staged);
  std::error_code ec;
  std::filesystem::remove(PendingPath(o_.data_dir), ec);
  if (ec) return Fail(Error::Msg(fmt::format("remove {}: {}", PendingPath(o_.data_dir).string(), ec.message())));
  return {};
}

Result<Staged> Service::Pending() const { return ReadPending(o_.data_dir); }

}  // namespace tallowmere::update
