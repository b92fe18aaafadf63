// Signed self-update: the running server checks a signed release manifest
// and stages the executable it names into "<data_dir>/updates"; the
// command line later swaps it in beside the installed executable, keeping
// the previous one for a rollback. Every decision rests on the manifest's
// Ed25519 signature; the executable is accepted only by the signed SHA-256.
//
//   auto service = TRY(update::Service::New(options));
//   update::CheckStatus status = TRY(service->Check(stop));
//   if (status.eligible) TRY(service->Download(stop, status));
//   ... later, in another process:
//   update::Installed done = TRY(update::Apply(data_dir, exe, key, version));
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "db/time.h"
#include "kernel/error.h"
#include "outbound/outbound.h"

namespace tallowmere::update {

inline const ErrorKind ErrChannelDisabled{"update: channel disabled (no public key)"};
inline const ErrorKind ErrBadKey{"update: public key is not a base64 Ed25519 key"};
inline const ErrorKind ErrSignatureInvalid{"update: manifest signature invalid"};
inline const ErrorKind ErrHashMismatch{"update: downloaded file does not match the signed hash"};
inline const ErrorKind ErrNothingStaged{"update: nothing staged"};
inline const ErrorKind ErrNotNewer{"update: refusing a version that is not newer"};
inline const ErrorKind ErrNoAsset{"update: no asset for this platform"};
inline const ErrorKind ErrBadVersion{"update: version text not allowed"};

// The build target's asset key, "linux/amd64" on this build.
extern const std::string_view kPlatform;

using Clock = std::function<db::Instant()>;

struct Options {
  std::string manifest_url{};
  std::string channel{};     // empty: "stable"
  std::string public_key{};  // empty: the built-in key
  std::filesystem::path data_dir{};
  std::string version{};      // the running version
  std::string instance_id{};  // the master key's id, for the staged rollout
  std::optional<outbound::Client> client{};  // manifest and signature; none: 60 s per request
  // The executable, which may take long on a slow line; none: at least
  // 4 KiB a second over every minute, 30 minutes in all.
  std::optional<outbound::Client> download_client{};
  Clock now{};  // none: the wall clock
};

struct Asset {
  std::string url;
  std::string sha256;
  int64_t size = 0;  // 0 or less: not given
};

struct Manifest {
  std::string version{}, channel{}, published{}, min_version{};
  int64_t rollout_percent = 0;
  std::string notes{};
  std::map<std::string, Asset> assets{};
};

struct CheckStatus {
  std::string current{}, available{};
  bool newer = false, eligible = false;
  std::string reason{}, notes{}, published{};
  std::optional<Asset> asset{};
  db::Instant checked_at{};
  Manifest manifest{};  // the rest is not serialised
  std::string raw{};
  std::string sig{};
};

// The record of "pending.json".
struct Staged {
  std::string version{}, path{}, sha256{}, platform{};
  db::Instant staged_at{};
  std::string manifest{};  // base64 of the signed manifest bytes
  std::string signature{};
  bool applied = false;
  db::Instant applied_at{};
  std::string previous_binary{};
};

class Service {
 public:
  // ErrChannelDisabled without any key; ErrBadKey for a malformed one.
  static Result<std::unique_ptr<Service>> New(Options options);

  // An error when the manifest cannot be fetched or verified; a refusal is
  // a CheckStatus with `eligible` false and a reason.
  Result<CheckStatus> Check(std::stop_token stop) const;
  // Stages the asset of an eligible status and records it as pending.
  Result<Staged> Download(std::stop_token stop, const CheckStatus& status) const;
  Status Discard() const;
  Result<Staged> Pending() const;
  std::filesystem::path StageDir() const;

 private:
  Service(Options options, std::string key) : o_(std::move(options)), pub_(std::move(key)) {}
  Result<std::string> Fetch(std::stop_token stop, const std::string& url, size_t limit) const;

  Options o_;
  std::string pub_;  // 32 raw bytes
};

Result<Staged> ReadPending(const std::filesystem::path& data_dir);

// What Apply did. The new executable is in place even when the rewritten
// pending record could not be saved; `record_error` then says why.
struct Installed {
  Staged staged;
  std::optional<Error> record_error;
};

// Installs the staged executable over `executable`; an empty key means the
// built-in one, an empty current version skips the newer test.
Result<Installed> Apply(const std::filesystem::path& data_dir, const std::filesystem::path& executable,
                        std::string_view public_key, std::string_view current_version);
// Puts "<executable>.previous" back, keeping the replaced one as ".failed".
Status Rollback(const std::filesystem::path& data_dir, const std::filesystem::path& executable);

// The version of a fresh install, consuming the marker.
std::optional<std::string> JustUpdated(const std::filesystem::path& data_dir);
Status RequestRollback(const std::filesystem::path& data_dir, std::string_view reason);
std::optional<std::string> RollbackRequested(const std::filesystem::path& data_dir);

struct KeyPair {
  std::string public_key;   // base64 of 32 bytes
  std::string private_key;  // base64 of seed and public key, 64 bytes
};
Result<KeyPair> Keygen();
Result<std::string> Sign(std::string_view private_key, std::string_view data);
// ErrSignatureInvalid unless `signature` verifies over `data`.
Status Verify(std::string_view public_key, std::string_view data, std::string_view signature);

int CompareVersions(std::string_view a, std::string_view b);
// Whether a signed version may become part of a file name.
bool SafeVersion(std::string_view version);
// The installation's rollout bucket, 0 to 99.
int Bucket(std::string_view instance_id);

// The manifest's JSON; keys it does not name are ignored.
Result<Manifest> ParseManifest(std::string_view text);
std::string StatusJSON(const CheckStatus& status);
std::string StagedJSON(const Staged& staged);
std::string ManifestJSON(const Manifest& manifest);

}  // namespace tallowmere::update
