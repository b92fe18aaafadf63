/*
 * Receives one chunk of an upload and writes it at its place in the session's temp file, hashing
 * the bytes as they pass. A first send goes straight into the file, while a re-sent chunk is
 * staged beside it and copied over once its length is right. Only after the data is synced is the
 * chunk recorded in the database, so a recorded chunk has its bytes in the file. A shared lock on
 * the session lets different chunks arrive together, and an exclusive one per chunk orders
 * repeats.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "blobs/sha256.h"
#include "kernel/fs.h"
#include "uploads/internal.h"
#include "uploads/uploads.h"

namespace tallowmere::uploads {
namespace {

constexpr size_t kBufferSize = 256 * 1024;

struct Written {
  int64_t received = 0;  // at most one byte over the chunk's length
  std::string sha256{};
};

// Copies `body` into the file at `offset`, never past `length` bytes; one
// byte more is read only to tell an over-long body.
Result<Written> WriteRange(int fd, Reader& body, int64_t offset, int64_t length, const std::filesystem::path& path) {
  if (::lseek(fd, offset, SEEK_SET) != offset) return Fail(SystemError("uploads: write chunk"));
  std::vector<char> buffer(kBufferSize);
  blobs::Sha256 hash;
  Written out;
  while (out.received <= length) {
    // With a length of 300000 the first read asks for 262144 bytes and the next for up to 37857,
    // one more than belongs to the chunk. If that extra byte comes, received ends at 300001 and
    // CheckLength refuses the chunk.
    const auto want = static_cast<size_t>(std::min<int64_t>(kBufferSize, length + 1 - out.received));
    const size_t n = TRY_CTX(body.Read(std::span<char>(buffer).first(want)), "uploads: write chunk");
    if (n == 0) break;
    // Cuts the extra byte off before hashing and writing, so the neighbouring chunk is not
    // touched; this is 0 when the extra byte arrives alone.
    const auto inside = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length - out.received));
    const std::string_view bytes(buffer.data(), inside);
    hash.Update(bytes);
    TRY_CTX(WriteAll(fd, bytes, path), "uploads: write chunk");
    out.received += static_cast<int64_t>(n);
  }
  out.sha256 = hash.Hex();
  return out;
}

// Refuses short and over-long bodies alike. For an over-long one the reported count is length + 1,
// not the body's true size, because reading stopped there.
Status CheckLength(const Written& written, int64_t index, int64_t length) {
  if (written.received == length) return {};
  return Fail(Error(ErrBadChunk)
                  .WithDetail(fmt::format("chunk {} must be {} bytes, got {}", index, length, written.received)));
}

Status CopyRange(int from, int to, int64_t offset, int64_t length, const std::filesystem::path& path) {
  std::vector<char> buffer(kBufferSize);
  for (int64_t done = 0; done < length;) {
    const auto want = static_cast<size_t>(std::min<int64_t>(kBufferSize, length - done));
    // Reads at an explicit position, so it does not matter that WriteRange left the stage's own
    // offset at its end.
    const ssize_t n = ::pread(from, buffer.data(), want, done);
    if (n < 0 && errno == EINTR) continue;
    // End of file before `length` bytes sets no errno, so EIO is given instead.
    if (n <= 0) return Fail(SystemError("uploads: write chunk", n == 0 ? EIO : errno));
    if (::lseek(to, offset + done, SEEK_SET) != offset + done) return Fail(SystemError("uploads: write chunk"));
    TRY_CTX(WriteAll(to, std::string_view(buffer.data(), static_cast<size_t>(n)), path), "uploads: write chunk");
    done += n;
  }
  return {};
}

// A chunk received before keeps its bytes until the new one has arrived in
// full: the new one waits beside the file first.
Result<Written> WriteStaged(int fd, Reader& body, int64_t index, int64_t offset, int64_t length,
                            const std::filesystem::path& path) {
  // The index in the name keeps different chunks re-sent at the same time apart; the chunk lock
  // keeps two sends of the same one apart.
  const std::filesystem::path staged = path.string() + ".chunk-" + std::to_string(index);
  UniqueFd stage(::open(staged.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (stage.get() < 0) return Fail(SystemError("uploads: stage chunk"));
  // Wrapped in a lambda so that a failing TRY leaves only the lambda, and the staged file is
  // removed on every outcome.
  auto written = [&]() -> Result<Written> {
    const Written w = TRY(WriteRange(stage.get(), body, 0, length, staged));
    TRY(CheckLength(w, index, length));
    TRY(CopyRange(stage.get(), fd, offset, length, path));
    return w;
  }();
  ::unlink(staged.c_str());
  return written;
}

// Bytes may already be in the file when the length check fails. No row is recorded then, so the
// chunk still counts as missing and the next send overwrites the range.
Result<Written> WriteInPlace(int fd, Reader& body, int64_t index, int64_t offset, int64_t length,
                             const std::filesystem::path& path) {
  const Written w = TRY(WriteRange(fd, body, offset, length, path));
  TRY(CheckLength(w, index, length));
  return w;
}

std::string ChunkKey(std::string_view session_id, int64_t index) {
  return fmt::format("{}/{}", session_id, index);
}

}  // namespace

Result<Session> Service::PutChunk(std::string_view user_id, std::string_view session_id, int64_t index,
                                  Reader& body) {
  {
    // Held from the state check until the chunk is recorded: a completion
    // waits for this write, and a chunk that comes after its claim sees
    // the session closed. Two sends of one chunk take turns.
    auto hold = locks_.Shared(session_id);
    auto chunk_hold = locks_.Exclusive(ChunkKey(session_id, index));
    const Session session = TRY(Load(user_id, session_id));
    if (session.state != "open") return Fail(ErrClosed);
    if (index < 0 || index >= session.chunk_count) return Fail(ErrBadChunk);
    const int64_t length = session.ChunkLength(index);
    TRY(store_.CheckReserve(session.volume_id, length));
    // Asked under the chunk lock, so another send of this chunk cannot record it between this
    // answer and the write.
    const bool resent = TRY(db_.QueryAll("SELECT 1 FROM upload_chunks WHERE session_id = ? AND idx = ?", session.id,
                                         index)).size() == 1;

    const auto path = TRY(TempFile(session));
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return Fail(SystemError("uploads: open temp"));
    const int64_t offset = index * session.chunk_size;
    const Written written = TRY(resent ? WriteStaged(fd.get(), body, index, offset, length, path)
                                       : WriteInPlace(fd.get(), body, index, offset, length, path));
    if (::fdatasync(fd.get()) != 0) return Fail(SystemError("uploads: write chunk"));
    // Release hands the descriptor over, so a close error is seen here and the destructor does not
    // close it again.
    if (::close(fd.Release()) != 0) return Fail(SystemError("uploads: write chunk"));
    TRY(Record(session, index, length, written.sha256));
  }
  return Get(user_id, session_id);
}

// A new chunk counts its bytes and moves the expiry; a re-sent one only
// replaces its digest.
Status Service::Record(const Session& session, int64_t index, int64_t length, const std::string& sha256) {
  const db::Instant now = clock_();
  auto tx = TRY(db_.BeginWrite());
  // The affected row count tells a new chunk from a re-sent one within the same transaction. That
  // way received_bytes grows once per chunk, and completion can compare it with the session's
  // size.
  auto inserted = TRY(tx.Exec(
      "INSERT OR IGNORE INTO upload_chunks (session_id, idx, size, sha256, received_at) VALUES (?, ?, ?, ?, ?)",
      session.id, index, length, sha256, now));
  if (inserted.rows_affected == 1) {
    TRY(tx.Exec("UPDATE upload_sessions SET received_bytes = received_bytes + ?, updated_at = ?, expires_at = ? "
                "WHERE id = ?",
                length, now, now + kIdleLifetime, session.id));
  } else {
    TRY(tx.Exec("UPDATE upload_chunks SET sha256 = ?, received_at = ? WHERE session_id = ? AND idx = ?", sha256, now,
                session.id, index));
  }
  return tx.Commit();
}

}  // namespace tallowmere::uploads
