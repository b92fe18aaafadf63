// The release command: the publisher's signing tool. It needs neither a
// configuration nor a database.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "cmd/commands.h"
#include "kernel/fs.h"
#include "kernel/text.h"
#include "update/update.h"

namespace tallowmere::cmd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReleaseUsage =
    "usage: release keygen | release sign -key-file FILE -manifest FILE | release sign-file -key-file FILE -file "
    "FILE";

Error UsageError() { return Error::Msg(std::string(kReleaseUsage)); }

// ReadFileIfExists reports a missing file as an empty optional, which becomes an error here. An
// existing empty file is still a success with empty text.
Result<std::string> ReadWhole(const fs::path& path) {
  std::optional<std::string> data = TRY(ReadFileIfExists(path));
  if (!data) return Fail(Error::Msg(fmt::format("read {}: {}", path.string(), std::strerror(ENOENT))));
  return std::move(*data);
}

// The reference holds the given value only once Parse has run, so callers read it after that.
std::string& KeyFileFlag(FlagSet& flags) {
  return flags.String("key-file", "", "file holding the base64 private key (or set UPDATE_SIGNING_KEY)");
}

// The key file's text, trimmed, else UPDATE_SIGNING_KEY; empty when neither.
Result<std::string> PrivateKey(const std::string& key_file) {
  // A named file wins even when it is blank: the result is then empty and the environment is not
  // consulted. The environment's text is returned untrimmed.
  if (!key_file.empty()) return std::string(TrimAsciiSpace(TRY(ReadWhole(key_file))));
  const char* env = std::getenv("UPDATE_SIGNING_KEY");
  return std::string(env ? env : "");
}

// Writes "<path>.sig": the signature of the file's bytes as read.
Status WriteSignature(const fs::path& path, std::string_view key, std::string_view data) {
  // Signing comes first, so a bad key fails before any file is touched.
  const std::string signature = TRY(update::Sign(key, data));
  // A bare name such as "manifest.json" has an empty parent, which stands for the current folder.
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // A signature is public, hence 0644 where the program's umask would otherwise leave 0600.
  return ReplaceFile(dir, path.filename().string() + ".sig", signature + "\n", 0644);
}

// The pair goes to the output only and is not stored, so the private key is lost unless the caller
// keeps it.
Status Keygen(const Args& args, Writer& out) {
  FlagSet flags("release keygen");
  TRY(flags.Parse(args));
  const update::KeyPair pair = TRY(update::Keygen());
  return out.Write(fmt::format(
      "public key (pin it as the build setting TALLOWMERE_UPDATE_PUBLIC_KEY, or set public_key in [updates]):\n"
      "{}\n\nprivate key (store ONLY in the CI secret UPDATE_SIGNING_KEY; never commit):\n{}\n",
      pair.public_key, pair.private_key));
}

Status SignManifest(const Args& args, Writer& out) {
  FlagSet flags("release sign");
  std::string& key_file = KeyFileFlag(flags);
  std::string& manifest_path = flags.String("manifest", "manifest.json", "manifest to sign; writes <manifest>.sig");
  TRY(flags.Parse(args));
  const std::string key = TRY(PrivateKey(key_file));
  if (key.empty()) return Fail(Error::Msg("no private key: pass -key-file or set UPDATE_SIGNING_KEY"));
  // The same bytes are parsed and then signed, so the signature covers exactly what was checked,
  // including spacing and fields the parser does not use.
  const std::string data = TRY(ReadWhole(manifest_path));
  auto manifest = update::ParseManifest(data);
  // The parse result is tested first, since the other two tests need a value. All three failures
  // give the same message, and none writes a signature.
  if (!manifest || manifest->version.empty() || manifest->assets.empty()) {
    return Fail(Error::Msg("manifest is not valid: version and assets are required"));
  }
  TRY(WriteSignature(manifest_path, key, data));
  return out.Write(fmt::format("signed {} (version {}, {} asset(s)) -> {}.sig\n", manifest_path, manifest->version,
                               manifest->assets.size(), manifest_path));
}

Status SignFile(const Args& args, Writer& out) {
  FlagSet flags("release sign-file");
  std::string& key_file = KeyFileFlag(flags);
  std::string& file = flags.String("file", "", "file to sign; writes <file>.sig (raw signature, base64)");
  TRY(flags.Parse(args));
  const std::string key = TRY(PrivateKey(key_file));
  // Either missing value gives the usage text, before the file to sign is read.
  if (key.empty() || file.empty()) return Fail(UsageError());
  // The content is not inspected: any bytes can be signed.
  TRY(WriteSignature(file, key, TRY(ReadWhole(file))));
  return out.Write(fmt::format("signed {} -> {}.sig\n", file, file));
}

}  // namespace

Status cmdRelease(const Args& args, Writer& out) {
  // No word at all becomes an empty one, which matches no branch and ends in the usage error.
  const std::string word = args.empty() ? "" : args.front();
  const Args rest = args.empty() ? Args{} : Args(args.begin() + 1, args.end());
  if (word == "keygen") return Keygen(rest, out);
  if (word == "sign") return SignManifest(rest, out);
  if (word == "sign-file") return SignFile(rest, out);
  return Fail(UsageError());
}

}  // namespace tallowmere::cmd
