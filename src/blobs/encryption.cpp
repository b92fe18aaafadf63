#include <fcntl.h>
#include <sys/stat.h>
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

namespace {

constexpr std::string_view kKeptPrefix = "sealing-";

// Where the plain bytes of a blob wait while its conversion commits.
std::filesystem::path KeptPlain(const std::filesystem::path& root, std::string_view blob_id) {
  return root / "tmp" / (std::string(kKeptPrefix) + std::string(blob_id));
}

// Whether the blob file already holds the encrypted format; an error when
// it cannot be read as the plain content of its row.
Result<bool> SealedOnDisk(const std::filesystem::path& file, int64_t size) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::Msg(fmt::format("open {}: {}", file.string(), std::strerror(errno))));
  char head[tmb1::kHeaderSize];
  const ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
  if (n < 0) return Fail(Error::Msg(fmt::format("read {}: {}", file.string(), std::strerror(errno))));
  if (n == static_cast<ssize_t>(sizeof head) && tmb1::HasMagic({head, sizeof head})) return true;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_size != size) {
    return Fail(Error::Msg(fmt::format("{} does not hold the {} bytes of its row", file.string(), size)));
  }
  return false;
}

}  // namespace

int Store::RecoverConversions() {
  auto volumes = ListVolumes();
  if (!volumes) return 0;
  int recovered = 0;
  for (const Volume& volume : *volumes) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(volume.root_path) / "tmp", ec)) {
      const std::string name = entry.path().filename();
      if (!name.starts_with(kKeptPrefix)) continue;
      auto row = db_.QueryRow("SELECT sha256, enc_version FROM blobs WHERE id = ?", name.substr(kKeptPrefix.size()));
      // Stopped before its commit: the row still says plain, so the plain
      // bytes go back. Renaming a file onto another link of itself does
      // nothing, hence the unlink after.
      if (row && row->Int(1) == 0 &&
          ::rename(entry.path().c_str(), BlobPath(volume.root_path, row->Text(0)).c_str()) == 0) {
        ++recovered;
      }
      ::unlink(entry.path().c_str());
    }
  }
  return recovered;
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
    const std::filesystem::path root = row.Text(3);
    auto file = BlobPath(root, blob.sha256);
    auto sealed = SealedOnDisk(file, blob.size);
    // One damaged file must not hold back every other blob.
    if (!sealed) {
      run.unreadable.push_back({.blob_id = blob.id, .error = sealed.error()});
      continue;
    }
    if (*sealed) {
      return finish(Error::Msg(fmt::format(
          "storage: blob {} is encrypted on disk but its row has no key; restore it from backup", blob.id)));
    }
    auto converted = EncryptOne(blob, file, KeptPlain(root, blob.id));
    if (!converted) return finish(converted.error());
    if (*converted) ++run.converted;
  }
  return finish(std::nullopt);
}

// The file is swapped inside the row's transaction, under the database's
// write lock, so no release or new commit of the content comes between;
// the blob's lock keeps readers out. The plain bytes stay linked in the tmp
// folder until the commit has succeeded, for a failed commit to put back
// and for RecoverConversions after a crash.
Result<bool> Store::EncryptOne(const Blob& blob, const std::filesystem::path& file, const std::filesystem::path& kept) {
  auto prepared = TRY(PrepareEncrypted(file, ""));
  auto drop = [&] { ::unlink(prepared.path.c_str()); };
  auto guard = blob_locks_.Lock(blob.id);
  // Alone: the blob's lock is held across the commit, which then waits for
  // no later writer.
  auto tx = db_.BeginWriteAlone();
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
  ::unlink(kept.c_str());
  if (::link(file.c_str(), kept.c_str()) != 0) {
    drop();
    return Fail(Error::Msg(fmt::format("storage: keep {}: {}", kept.string(), std::strerror(errno))));
  }
  if (::rename(prepared.path.c_str(), file.c_str()) != 0) {  // a later run retries it
    ::unlink(kept.c_str());
    drop();
    return false;
  }
  if (auto committed = tx->Commit(); !committed) {
    ::rename(kept.c_str(), file.c_str());
    return Fail(committed.error());
  }
  ::unlink(kept.c_str());
  (void)SyncFolder(file.parent_path());
  CleanDerived(file, blob.sha256);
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
