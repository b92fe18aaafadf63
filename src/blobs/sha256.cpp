/*
 * Feeds bytes piece by piece into an OpenSSL digest context, and on top of that hashes a whole
 * file while counting its length. A digest call that fails ends in Fatal, whereas a file that
 * cannot be opened or read gives the caller an error. Hex finalizes the context, so it must follow
 * the last Update.
 */
#include "blobs/sha256.h"

#include "ids/encoding.h"
#include "ids/ids.h"
#include "kernel/error.h"

namespace tallowmere::blobs {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, ids::Sha256Algorithm(), nullptr) != 1) Fatal("storage: SHA-256 set-up failed");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) Fatal("storage: SHA-256 update failed");
}

std::string Sha256::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_, digest, &n) != 1) Fatal("storage: SHA-256 failed");
  return ids::HexLower({reinterpret_cast<const char*>(digest), n});
}

}  // namespace tallowmere::blobs

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kernel/fs.h"

namespace tallowmere::blobs {

Result<FileDigest> HashFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::Msg(fmt::format("open {}: {}", path.string(), std::strerror(errno))));
  Sha256 hash;
  std::vector<char> buffer(1 << 20);
  FileDigest digest;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A signal that interrupts a read before it got any bytes is no failure; the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Msg(fmt::format("read {}: {}", path.string(), std::strerror(errno))));
    if (n == 0) break;
    hash.Update({buffer.data(), static_cast<size_t>(n)});
    // Summed from the reads, so size and hash describe the same bytes even if the file grows
    // meanwhile.
    digest.size += n;
  }
  digest.sha256 = hash.Hex();
  return digest;
}

}  // namespace tallowmere::blobs
