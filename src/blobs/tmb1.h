// The encrypted blob file, "TMB1" (integers big-endian):
//
//   offset 0   "TMB1"
//   offset 4   chunk size, always 65536
//   offset 8   L, the plain length
//   offset 16  records 0..N-1, N = ceil(L / 65536), at least 1; record k holds
//              the 16-byte GCM tag, then the ciphertext of plain bytes
//              [65536k, min(L, 65536(k+1)))
//
// AES-256-GCM under the blob's own data key; the nonce of chunk k is k as
// 8 bytes then 4 zero bytes; its additional data is the 16 header bytes, k as
// 8 bytes and 1 for the last chunk (else 0), so chunks cannot be altered,
// reordered, cut off or moved between blobs. Same key and content, same file.
// Internal to the blobs component.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "blobs/blobs.h"
#include "kernel/fs.h"

namespace tallowmere::blobs::tmb1 {

inline constexpr int64_t kChunkSize = 65536;
inline constexpr int64_t kTagSize = 16;
inline constexpr int64_t kHeaderSize = 16;
inline constexpr int64_t kRecordSize = kChunkSize + kTagSize;

using DataKey = std::array<unsigned char, 32>;

int64_t ChunkCount(int64_t plain_length);
// The length of the file for content of that length.
int64_t FileLength(int64_t plain_length);
bool HasMagic(std::string_view first_bytes);

struct Written {
  std::string sha256;  // of the whole file, lower-case hex
  int64_t size = 0;
};

// Encrypts the file `plain` into a new file `out` (mode 0600) and forces it
// to disk. On failure `out` may be left behind for the caller to remove.
Result<Written> Encrypt(const std::filesystem::path& plain, const std::filesystem::path& out, const DataKey& key);

// Takes over the open file of an encrypted blob; ErrBlobAuth for a header
// that cannot be read or is not this format.
Result<std::unique_ptr<Content>> OpenDecrypting(UniqueFd file, const DataKey& key);

}  // namespace tallowmere::blobs::tmb1
