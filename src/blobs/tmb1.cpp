/*
 * Turns a plain file into a sealed one chunk by chunk, and reads such a file back at any offset.
 * Both directions go through ChunkCipher::Run, which binds a chunk to the header, its index and
 * whether it is the last. Encrypt fixes the length first, because the header carrying it is
 * written ahead of the records and authenticated with each of them. OpenDecrypting checks only the
 * form of the header; a wrong key or altered data shows when ReadAt first opens a chunk it
 * affects.
 */
#include "blobs/tmb1.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "blobs/content.h"
#include "blobs/layout.h"
#include "blobs/sha256.h"
#include "ids/encoding.h"

namespace tallowmere::blobs::tmb1 {
namespace {

// The array is five bytes with its terminator; MakeHeader copies only the first four.
constexpr char kMagic[] = "TMB1";

using Header = std::array<unsigned char, kHeaderSize>;

// Fills from the last byte back, lowest byte first: 65537 becomes 00 00 00 00 00 01 00 01.
void PutUint64(unsigned char* out, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<unsigned char>(v & 0xff);
}

uint64_t GetUint64(const unsigned char* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

// The zero fill matters: bytes 4, 6 and 7 are never set here, and OpenDecrypting refuses a header
// where they are not 0.
Header MakeHeader(int64_t plain_length) {
  Header h{};
  std::memcpy(h.data(), kMagic, 4);
  h[5] = 0x01;  // 65536 as four big-endian bytes: 00 01 00 00
  PutUint64(h.data() + 8, static_cast<uint64_t>(plain_length));
  return h;
}

// Needs 0 <= k < ChunkCount(plain_length). For 65537 bytes chunk 0 has 65536 and chunk 1 has 1;
// for empty content chunk 0 has 0.
int64_t PlainLengthOf(int64_t plain_length, int64_t k) { return std::min(kChunkSize, plain_length - kChunkSize * k); }

// One AES-256-GCM context keyed once; each chunk sets only its nonce.
class ChunkCipher {
 public:
  // Neither failure throws; the owner must check ok() before the first Run.
  ChunkCipher(const DataKey& key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()), encrypt_(encrypt) {
    ok_ = ctx_ && EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1;
  }
  ~ChunkCipher() { EVP_CIPHER_CTX_free(ctx_); }
  // A copy would free the same context twice.
  ChunkCipher(const ChunkCipher&) = delete;
  ChunkCipher& operator=(const ChunkCipher&) = delete;

  bool ok() const { return ok_; }

  // Seals `in` into `out` (same length) and writes the tag; or opens it with
  // the given tag. False on any failure, a failed authentication included.
  bool Run(const Header& header, int64_t k, int64_t chunks, const unsigned char* in, size_t n, unsigned char* out,
           unsigned char* tag) {
    // The index alone makes the nonce, so no two chunks of a file share one, but a key must not be
    // used for a second, different content.
    std::array<unsigned char, 12> nonce{};
    PutUint64(nonce.data(), static_cast<uint64_t>(k));
    std::array<unsigned char, kHeaderSize + 9> aad{};
    std::memcpy(aad.data(), header.data(), header.size());
    PutUint64(aad.data() + kHeaderSize, static_cast<uint64_t>(k));
    // With four chunks only k = 3 gets 1, so a file cut after chunk 2 cannot pass chunk 2 off as
    // the end.
    aad[kHeaderSize + 8] = k == chunks - 1 ? 1 : 0;
    int len = 0;
    // Null cipher and key keep those set in the constructor, and -1 keeps the direction; this also
    // clears what an earlier failed Run left behind.
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), -1) != 1) return false;
    // A null output marks these bytes as additional data, which GCM must be given before the text.
    if (EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
    // Empty content has no text to pass, and its tag then covers the additional data alone. `in`
    // and `out` may be the same buffer, as Decrypt uses them.
    if (n > 0 && EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1) return false;
    // Opening needs the expected tag before the final step, which compares it; sealing has a tag
    // to fetch only after that step. On a mismatch `out` already holds text, which the caller must
    // not use.
    if (!encrypt_ && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) return false;
    if (EVP_CipherFinal_ex(ctx_, out + n, &len) != 1) return false;
    return !encrypt_ || EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  bool encrypt_;
  bool ok_ = false;
};

// Reads errno, so call it right after the failed system call.
Error SysError(std::string_view step, const std::filesystem::path& path) {
  return Error::Msg(fmt::format("storage: {} {}: {}", step, path.string(), std::strerror(errno)));
}

// Reads a record's tag and its ciphertext into their own places in one
// pass; fewer bytes only at the end of the file.
Result<size_t> ReadRecord(int fd, int64_t offset, std::span<unsigned char, kTagSize> tag, std::span<char> out) {
  const size_t total = tag.size() + out.size();
  size_t done = 0;
  while (done < total) {
    // Resumes after a partial read. With 10 bytes done, the next read asks for the 6 tag bytes
    // left and all of `out`; with 20 done, the tag is skipped and reading goes on at out[4].
    iovec parts[2];
    int count = 0;
    if (done < tag.size()) parts[count++] = {tag.data() + done, tag.size() - done};
    size_t out_from = done < tag.size() ? 0 : done - tag.size();
    if (out_from < out.size()) parts[count++] = {out.data() + out_from, out.size() - out_from};
    ssize_t n = ::preadv(fd, parts, count, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Msg(fmt::format("storage: read: {}", std::strerror(errno))));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Keeps the last partly read chunk in plain_, so small reads in sequence decrypt it once. Reads
// change the cipher context and that cache, so calls on one object must not overlap.
class DecryptingContent final : public PositionedContent {
 public:
  DecryptingContent(UniqueFd file, const DataKey& key, const Header& header)
      : file_(std::move(file)),
        cipher_(key, false),
        header_(header),
        length_(static_cast<int64_t>(GetUint64(header.data() + 8))),
        chunks_(ChunkCount(length_)) {}

  bool ok() const { return cipher_.ok(); }
  int64_t Size() const override { return length_; }

  // Goes chunk by chunk until the buffer or the content ends; at or past the end it gives 0. For
  // 200 bytes at 65436, chunk 0 gives its last 100 and chunk 1 its first 100. If a later chunk
  // fails the whole call fails, though the buffer may already be partly filled.
  Result<size_t> ReadAt(int64_t offset, std::span<char> buffer) override {
    if (offset < 0) return Fail(Error::Msg("storage: negative offset"));
    size_t copied = 0;
    while (copied < buffer.size() && offset < length_) {
      const int64_t k = offset / kChunkSize;
      const auto from = static_cast<size_t>(offset % kChunkSize);
      const auto chunk_length = static_cast<size_t>(PlainLengthOf(length_, k));
      auto rest = buffer.subspan(copied);
      size_t n = 0;
      if (from == 0 && k != cached_ && rest.size() >= chunk_length) {
        // A whole chunk wanted: decrypt straight into the caller's buffer.
        TRY(Decrypt(k, rest.first(chunk_length)));
        n = chunk_length;
      } else {
        // The loop condition keeps `from` below the chunk's length, so n is at least 1 and the
        // loop moves on.
        TRY(Load(k));
        n = std::min(rest.size(), plain_.size() - from);
        std::memcpy(rest.data(), plain_.data() + from, n);
      }
      copied += n;
      offset += static_cast<int64_t>(n);
    }
    return copied;
  }

  Status Close() override {
    // Released before closing, so that the destructor does not close the descriptor again.
    int fd = file_.Release();
    if (fd >= 0 && ::close(fd) != 0) return Fail(Error::Msg(fmt::format("storage: close: {}", std::strerror(errno))));
    return {};
  }

 private:
  Status Load(int64_t k) {
    if (k == cached_) return {};
    // Forgotten before plain_ is overwritten: if Decrypt fails, no later read takes the broken
    // bytes for a cached chunk.
    cached_ = -1;
    plain_.resize(static_cast<size_t>(PlainLengthOf(length_, k)));
    TRY(Decrypt(k, plain_));
    cached_ = k;
    return {};
  }

  // Reads record k and opens it into `out`, which holds exactly its plain
  // length.
  // Reads record k with its ciphertext straight into `out`, which holds
  // exactly its plain length, and opens it there.
  Status Decrypt(int64_t k, std::span<char> out) {
    std::array<unsigned char, kTagSize> tag{};
    // Every record before k is full, so its place is a plain product: record 2 starts at 16 + 2 *
    // 65552 = 131120.
    auto got = ReadRecord(file_.get(), kHeaderSize + kRecordSize * k, tag, out);
    // A read error is reported the same way as a file that ends early.
    if (!got || *got < tag.size() + out.size()) {
      return Fail(Error(ErrBlobAuth).WithDetail(fmt::format("chunk {} short", k)));
    }
    auto* text = reinterpret_cast<unsigned char*>(out.data());
    if (!cipher_.Run(header_, k, chunks_, text, out.size(), text, tag.data())) {
      return Fail(Error(ErrBlobAuth).WithDetail(fmt::format("chunk {}", k)));
    }
    return {};
  }

  UniqueFd file_;
  ChunkCipher cipher_;
  Header header_;
  int64_t length_;
  int64_t chunks_;
  std::vector<char> plain_;
  int64_t cached_ = -1;
};

}  // namespace

// Rounds up: 65536 gives 1 and 65537 gives 2. Empty content still gets one chunk, so that there is
// a tag to vouch for the header.
int64_t ChunkCount(int64_t plain_length) { return std::max<int64_t>(1, (plain_length + kChunkSize - 1) / kChunkSize); }

// For 65537 bytes: 16 + 65537 + 2 * 16 = 65585.
int64_t FileLength(int64_t plain_length) { return kHeaderSize + plain_length + kTagSize * ChunkCount(plain_length); }

bool HasMagic(std::string_view first_bytes) { return first_bytes.starts_with(kMagic); }

Result<Written> Encrypt(const std::filesystem::path& plain, const std::filesystem::path& out, const DataKey& key) {
  UniqueFd in(::open(plain.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(SysError("open", plain));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Fail(SysError("stat", plain));
  // The length is settled here. Bytes appended to `plain` later are ignored, and a file that has
  // shrunk fails in the loop.
  const int64_t length = st.st_size;
  ChunkCipher cipher(key, true);
  if (!cipher.ok()) return Fail(Error::Msg("storage: cipher set-up failed"));
  // An existing file is emptied and reused, keeping its own mode, but a symbolic link at `out` is
  // refused.
  UniqueFd file(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return Fail(SysError("create", out));
  Sha256 hash;
  FlushBehind flusher(file.get());
  int64_t written = 0;
  // All output passes through here, so the hash covers exactly the bytes written, in file order.
  auto write = [&](std::string_view bytes) -> Status {
    hash.Update(bytes);
    TRY(WriteAll(file.get(), bytes, out));
    written += static_cast<int64_t>(bytes.size());
    flusher.Wrote(written);
    return {};
  };
  const Header header = MakeHeader(length);
  TRY(write({reinterpret_cast<const char*>(header.data()), header.size()}));
  const int64_t chunks = ChunkCount(length);
  std::vector<char> buffer(kChunkSize);
  std::vector<char> record(kRecordSize);
  for (int64_t k = 0; k < chunks; ++k) {
    auto n = static_cast<size_t>(PlainLengthOf(length, k));
    auto got = TRY(PreadFull(in.get(), kChunkSize * k, std::span<char>(buffer).first(n)));
    if (got < n) return Fail(Error::Msg(fmt::format("storage: read {}: file shrank while encrypting", plain.string())));
    auto* sealed = reinterpret_cast<unsigned char*>(record.data());
    // The tag goes to the front of the record and the ciphertext after it, the order ReadRecord
    // expects.
    if (!cipher.Run(header, k, chunks, reinterpret_cast<unsigned char*>(buffer.data()), n, sealed + kTagSize, sealed)) {
      return Fail(Error::Msg("storage: encrypt chunk failed"));
    }
    TRY(write({record.data(), n + kTagSize}));
  }
  TRY(flusher.Finish(out));
  // Must follow the last write and succeed before the result is returned, since the caller may
  // take the new file as durable.
  if (::fsync(file.get()) != 0) return Fail(SysError("fsync", out));
  if (::close(file.Release()) != 0) return Fail(SysError("close", out));
  return Written{.sha256 = hash.Hex(), .size = FileLength(length)};
}

Result<std::unique_ptr<Content>> OpenDecrypting(UniqueFd file, const DataKey& key) {
  Header header{};
  auto got = PreadFull(file.get(), 0, {reinterpret_cast<char*>(header.data()), header.size()});
  if (!got || *got < header.size()) return Fail(Error(ErrBlobAuth).WithDetail("header"));
  // Bytes 4 to 7 must be 00 01 00 00, the one chunk size the reader's arithmetic can handle.
  if (!HasMagic({reinterpret_cast<const char*>(header.data()), 4}) || header[4] != 0 || header[5] != 1 ||
      header[6] != 0 || header[7] != 0) {
    return Fail(Error(ErrBlobAuth).WithDetail("bad header"));
  }
  auto content = std::make_unique<DecryptingContent>(std::move(file), key, header);
  if (!content->ok()) return Fail(Error::Msg("storage: cipher set-up failed"));
  return std::unique_ptr<Content>(std::move(content));
}

}  // namespace tallowmere::blobs::tmb1
