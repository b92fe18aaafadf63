// The master key of a data folder: made once, and never again for a
// database that still holds what the first key made or sealed.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "cmd/host.h"
#include "cmd/serve.h"
#include "mail/mail.h"
#include "tlsca/tlsca.h"

namespace tallowmere::cmd {
namespace {

// What a database or data folder keeps of its master key, each with a
// query that answers whether any is there.
struct KeyBoundData {
  // Completes "this data folder holds ..." in MissingKey's message.
  std::string_view what;
  std::string_view exists_sql;
};

// Checked in this order, and the first hit is the one named in the error. SELECT EXISTS gives one
// row even for an empty table. Device codes and blobs count only where the sealed column is set,
// since other rows do not depend on the key.
constexpr KeyBoundData kKeyBoundData[] = {
    {"user accounts", "SELECT EXISTS (SELECT 1 FROM users)"},
    {"Recovery Kits", "SELECT EXISTS (SELECT 1 FROM key_wrappers)"},
    {"sealed authenticator secrets", "SELECT EXISTS (SELECT 1 FROM totp_credentials)"},
    {"sealed share-link tokens", "SELECT EXISTS (SELECT 1 FROM share_links)"},
    {"sealed device sign-in tokens", "SELECT EXISTS (SELECT 1 FROM device_codes WHERE token_sealed IS NOT NULL)"},
    {"encrypted blobs", "SELECT EXISTS (SELECT 1 FROM blobs WHERE key_wrapped IS NOT NULL)"},
};

Error MissingKey(const std::filesystem::path& data_dir, std::string_view what) {
  return Error::Msg(fmt::format(
      "{} is missing, but this data folder holds {} of the master key it was made with, so no new key is made; "
      "restore the file from a backup, or from the Owner Recovery Kit with `{} admin recover-owner -recovery-key KEY "
      "-password-stdin`",
      keys::Path(data_dir).string(), what, kProgramName));
}

}  // namespace

// Succeeds only when every check finds nothing. A query that fails ends the search with its error,
// so "could not tell" is never taken for "nothing there".
Status requireNoEarlierKey(db::Querier& db, const std::filesystem::path& data_dir) {
  for (const KeyBoundData& data : kKeyBoundData) {
    db::Row found = TRY(db.QueryRow(data.exists_sql));
    if (found.Bool(0)) return Fail(MissingKey(data_dir, data.what));
  }
  // A settings value without the field extracts as NULL, and NULL <> '' is not true, so it counts
  // as no password, just like an empty one.
  db::Row mail_password = TRY(db.QueryRow("SELECT EXISTS (SELECT 1 FROM settings WHERE key = ? AND json_valid(value) "
                                          "AND json_extract(value, '$.password_enc') <> '')",
                                          mail::kSettingsKey));
  if (mail_password.Bool(0)) return Fail(MissingKey(data_dir, "the sealed mail password"));
  const std::filesystem::path ca_key = data_dir / tlsca::kKeyFile;
  std::error_code ec;
  const bool sealed_ca = std::filesystem::exists(ca_key, ec);
  // A file that does not exist leaves `ec` clear; an error here means its presence is unknown,
  // which must not lead to a new key.
  if (ec) return Fail(Error::Msg(fmt::format("stat {}: {}", ca_key.string(), ec.message())));
  if (sealed_ca) return Fail(MissingKey(data_dir, "the sealed key of the local certificate authority"));
  return {};
}

// The flag in the result is false for a loaded key and true for one made here. Only ENOENT leads
// to a new key: a key file that exists but cannot be loaded, or a stat that fails otherwise, is an
// error, so an existing key is not replaced. The check for earlier data must come before Generate.
Result<MasterKey> ensureMasterKey(const config::Config& cfg, db::Querier& db) {
  std::filesystem::path path = keys::Path(cfg.data_dir);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return MasterKey{TRY(keys::Load(cfg.data_dir)), false};
  if (errno != ENOENT) return Fail(Error::Msg(fmt::format("stat {}: {}", path.string(), std::strerror(errno))));
  TRY(requireNoEarlierKey(db, cfg.data_dir));
  return MasterKey{TRY(keys::Generate(cfg.data_dir)), true};
}

}  // namespace tallowmere::cmd
