#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <cerrno>
#include <cstring>

#include "blobs/blobs.h"
#include "blobs/layout.h"
#include "blobs/tmb1.h"
#include "ids/ids.h"
#include "kernel/fs.h"

namespace tallowmere::blobs {

void Store::SetEncryption(const keys::Ring* ring, bool on) {
  ring_.store(ring);
  encrypting_.store(ring != nullptr && on);
}

bool Store::Encrypting() const { return encrypting_.load(); }

Result<Store::Prepared> Store::PrepareEncrypted(const std::filesystem::path& plain, std::string_view key_wrapped) {
  const keys::Ring* ring = ring_.load();
  if (!ring) return Fail(Error::Msg("storage: encryption requested without a key ring"));
  Prepared out;
  std::string key;
  if (!key_wrapped.empty()) {
    auto unwrapped = ring->Decrypt(keys::kPurposeBlobKey, key_wrapped);
    if (!unwrapped) return Fail(unwrapped.error().Wrap("storage: unwrap existing blob key"));
    key = std::move(*unwrapped);
    out.key_wrapped = std::string(key_wrapped);
  } else {
    key = ids::RandomBytes(tmb1::DataKey().size());
    out.key_wrapped = TRY(ring->Encrypt(keys::kPurposeBlobKey, key));
  }
  tmb1::DataKey data_key{};
  if (key.size() != data_key.size()) return Fail(Error::Msg("storage: unwrap existing blob key: wrong key length"));
  std::copy(key.begin(), key.end(), data_key.begin());
  out.path = plain;
  out.path += ".enc";
  auto written = tmb1::Encrypt(plain, out.path, data_key);
  if (!written) {
    ::unlink(out.path.c_str());
    return Fail(written.error());
  }
  out.stored_sha256 = std::move(written->sha256);
  out.stored_size = written->size;
  return out;
}

Result<EncryptionStats> Store::Stats() {
  EncryptionStats stats{.enabled = Encrypting()};
  auto encrypted = TRY(db_.QueryRow("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM blobs WHERE enc_version = 1"));
  stats.encrypted = encrypted.Int(0);
  stats.encrypted_bytes = encrypted.Int(1);
  auto plain = TRY(db_.QueryRow("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM blobs WHERE enc_version = 0"));
  stats.plain = plain.Int(0);
  stats.plain_bytes = plain.Int(1);
  return stats;
}

Conversion Store::EncryptExisting(std::stop_token stop, int limit) {
  Conversion run;
  auto finish = [&](std::optional<Error> error) {
    auto remaining = db_.QueryRow("SELECT COUNT(*) FROM blobs WHERE enc_version = 0");
    run.remaining = remaining ? remaining->Int(0) : 0;
    run.error = std::move(error);
    return run;
  };
  if (!Encrypting()) return finish(Error::Msg("storage: encryption is off"));
  auto rows = db_.QueryAll(
      "SELECT b.id, b.sha256, b.size, v.root_path FROM blobs b JOIN volumes v ON v.id = b.volume_id "
      "WHERE b.enc_version = 0 AND v.state = ? LIMIT ?",
      "online", limit);
  if (!rows) return finish(rows.error());
  for (const auto& row : *rows) {
    if (stop.stop_requested()) return finish(Error::Msg("storage: conversion cancelled"));
    Blob blob{.id = row.Text(0), .sha256 = row.Text(1), .size = row.Int(2)};
    auto file = BlobPath(row.Text(3), blob.sha256);
    char head[tmb1::kHeaderSize];
    {
      UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() >= 0 && ::pread(fd.get(), head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
          tmb1::HasMagic({head, sizeof head})) {
        return finish(Error::Msg(fmt::format(
            "storage: blob {} is encrypted on disk but its row has no key; restore it from backup", blob.id)));
      }
    }
    auto converted = EncryptOne(blob, file);
    if (!converted) return finish(converted.error());
    if (*converted) ++run.converted;
  }
  return finish(std::nullopt);
}

// The row changes first and the file after, both under the blob's lock: a
// failed commit leaves the plain file and its plain row, and no reader pairs
// a plain row with the encrypted file.
Result<bool> Store::EncryptOne(const Blob& blob, const std::filesystem::path& file) {
  auto prepared = TRY(PrepareEncrypted(file, ""));
  auto drop = [&] { ::unlink(prepared.path.c_str()); };
  auto guard = blob_locks_.Lock(blob.id);
  auto tx = db_.BeginWrite();
  if (!tx) {
    drop();
    return Fail(tx.error());
  }
  auto updated = tx->Exec(
      "UPDATE blobs SET enc_version = 1, key_wrapped = ?, stored_sha256 = ?, stored_size = ? "
      "WHERE id = ? AND enc_version = 0",
      db::Blob{prepared.key_wrapped}, prepared.stored_sha256, prepared.stored_size, blob.id);
  if (!updated) {
    drop();
    return Fail(updated.error());
  }
  if (updated->rows_affected == 0) {  // released or converted meanwhile
    drop();
    return false;
  }
  if (auto committed = tx->Commit(); !committed) {
    drop();
    return Fail(committed.error());
  }
  if (::rename(prepared.path.c_str(), file.c_str()) != 0) {
    Error cause = Error::Msg(fmt::format("storage: rename {}: {}", file.string(), std::strerror(errno)));
    auto reverted = db_.Exec(
        "UPDATE blobs SET enc_version = 0, key_wrapped = NULL, stored_sha256 = ?, stored_size = ? WHERE id = ?",
        blob.sha256, blob.size, blob.id);
    if (!reverted) {
      // The encrypted file stays beside the plain one with its key in the row.
      return Fail(Error::Join({cause, reverted.error()}));
    }
    drop();
    return false;
  }
  (void)SyncFolder(file.parent_path());
  return true;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const EncryptionStats& s) {
  out = boost::json::object{{"enabled", s.enabled},
                            {"encrypted", s.encrypted},
                            {"encrypted_bytes", s.encrypted_bytes},
                            {"plain", s.plain},
                            {"plain_bytes", s.plain_bytes}};
}

}  // namespace tallowmere::blobs
