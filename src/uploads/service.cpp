/*
 * Keeps the life of an upload session, from its creation to its removal. Creating one checks the
 * target folder, rights, quota and chunk size, then makes a sparse temp file of the full size and
 * a database row that names it. Later calls load the row by session and user together and work out
 * the chunk count from the sizes. Expiry goes through the same removal as an abort, which deletes
 * the file and then the row. Open sessions also count as reserved space for the owner of the
 * parent folder.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cerrno>
#include <cstring>

#include "audit/audit.h"
#include "ids/ids.h"
#include "kernel/fs.h"
#include "kernel/text.h"
#include "uploads/internal.h"
#include "uploads/uploads.h"

namespace tallowmere::uploads {
namespace {

// ScanSession reads these columns by position, so a change in their order or number must be made
// there too.
constexpr std::string_view kSessionColumns =
    "id, user_id, parent_id, name, size, chunk_size, expected_sha256, volume_id, temp_path, replace, "
    "received_bytes, state, node_id, expires_at, taken_at, modified_at";

Session ScanSession(const db::Row& r) {
  Session s{.id = r.Text(0),
            .parent_id = r.Text(2),
            .name = r.Text(3),
            .size = r.Int(4),
            .chunk_size = r.Int(5),
            .received_bytes = r.Int(10),
            .state = r.Text(11),
            .node_id = r.Text(12),
            .expires_at = r.Time(13),
            .user_id = r.Text(1),
            .volume_id = r.Text(7),
            .temp_name = r.Text(8),
            .expected_sha256 = r.Text(6),
            .replace = r.Bool(9),
            .taken_at = r.Text(14),
            .modified_at = r.Text(15)};
  // Rounds up for a shorter last chunk: size 25 with chunks of 10 gives (25 + 9) / 10 = 3. An
  // empty file has no chunks, so it can be completed at once.
  s.chunk_count = s.size == 0 ? 0 : (s.size + s.chunk_size - 1) / s.chunk_size;
  return s;
}

std::optional<std::string> TimeText(const std::optional<db::Instant>& t) {
  if (!t || t->IsZero()) return std::nullopt;
  return db::FormatTime(*t);
}

// A request of 0 takes the default; any other value outside the limits is refused rather than
// clamped.
Result<int64_t> ChunkSizeOf(int64_t requested) {
  const int64_t size = requested == 0 ? kDefaultChunkSize : requested;
  if (size < kMinChunkSize || size > kMaxChunkSize) return Fail(ErrBadChunk);
  return size;
}

// A new file of `size` bytes that takes no room until written.
Status CreateSparse(const std::filesystem::path& path, int64_t size) {
  // O_EXCL makes an existing file an error, so a session never starts on another's bytes.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail(SystemError("uploads: create temp"));
  if (size > 0 && ::ftruncate(fd.get(), size) != 0) {
    // The error is built before the unlink, which could overwrite errno.
    Error reserve = SystemError("uploads: reserve");
    ::unlink(path.c_str());
    return Fail(std::move(reserve));
  }
  if (::close(fd.Release()) != 0) {
    Error closed = SystemError("uploads: create temp");
    ::unlink(path.c_str());
    return Fail(std::move(closed));
  }
  return {};
}

}  // namespace

// The default for `err` is evaluated where the call is written, so it picks up errno at that
// moment; any call that may change errno must come after.
Error SystemError(std::string_view context, int err) {
  return WithErrno(Error::Msg(std::strerror(err)), err).Wrap(context);
}

// With size 25 and chunks of 10, chunk 2 gives min(30, 25) - 20 = 5. Past the last chunk the
// result turns negative, so PutChunk checks the index first.
int64_t Session::ChunkLength(int64_t k) const { return std::min((k + 1) * chunk_size, size) - k * chunk_size; }

Service::Service(db::Pool& db, blobs::Store& store, files::Service& tree, int64_t max_size, Clock clock)
    : db_(db),
      store_(store),
      tree_(tree),
      max_size_(max_size),
      clock_(clock ? std::move(clock) : Clock([] { return db::Instant(std::chrono::system_clock::now()); })) {}

// The row holds only the file's name; the directory is looked up from the volume on each call,
// which can fail.
Result<std::filesystem::path> Service::TempFile(const Session& session) {
  return TRY(store_.TempDir(session.volume_id)) / session.temp_name;
}

Result<Session> Service::Create(const CreateInput& in) {
  const std::string name = TRY(files::CleanName(in.name));
  // A limit of 0 or below means no limit; a negative size gets the same error as one too large.
  if (in.size < 0 || (max_size_ > 0 && in.size > max_size_)) return Fail(ErrTooLarge);
  TRY(tree_.CheckCap(authz::kUpload, in.parent_id, in.subject));
  const files::Node parent = TRY(tree_.Get(in.parent_id, in.subject));
  if (parent.kind != "folder") return Fail(files::ErrNotFolder);
  // What completion would refuse anyway is refused before a byte is sent.
  if (parent.trashed) return Fail(files::ErrInTrash);
  if (in.replace) {
    // Only an existing file of that name needs the edit right; a missing name or a folder passes
    // this check.
    auto target = tree_.ChildByName(in.parent_id, name);
    if (target && target->kind == "file") TRY(tree_.CheckCap(authz::kEdit, target->id, in.subject));
  }
  // Quota is that of the folder's owner, who need not be the user uploading.
  TRY(tree_.CheckQuotaHeadroom(parent.owner_id, in.size));
  const int64_t chunk_size = TRY(ChunkSizeOf(in.chunk_size));
  const blobs::Volume volume = TRY(store_.ChooseVolume(in.size));

  const std::string id = ids::New();
  const std::string temp_name = "resumable-" + id;
  const auto path = TRY(store_.TempDir(volume.id)) / temp_name;
  // The file comes before the row, so a stored session has had its file made; a failed insert
  // removes the file again.
  TRY(CreateSparse(path, in.size));
  const db::Instant now = clock_();
  auto inserted = db_.Exec(
      "INSERT INTO upload_sessions (id, user_id, parent_id, name, size, chunk_size, expected_sha256, volume_id, "
      "temp_path, replace, received_bytes, state, created_at, updated_at, expires_at, taken_at, modified_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 'open', ?, ?, ?, ?, ?)",
      id, in.subject.user_id, in.parent_id, name, in.size, chunk_size,
      in.sha256.empty() ? std::optional<std::string>() : AsciiLower(in.sha256), volume.id, temp_name,
      in.replace ? 1 : 0, now, now, now + kIdleLifetime, TimeText(in.taken_at), TimeText(in.modified_at));
  if (!inserted) {
    ::unlink(path.c_str());
    return Fail(inserted.error());
  }
  (void)audit::Record(db_, {.actor_user_id = in.subject.user_id,
                            .action = "upload.session_create",
                            .object_type = "upload",
                            .object_id = id,
                            .ip = in.ip,
                            .user_agent = in.user_agent,
                            .result = audit::kSuccess,
                            .details = {{"parent", boost::json::string(in.parent_id)}, {"size", in.size}}});
  return Get(in.subject.user_id, id);
}

Result<Session> Service::Load(std::string_view user_id, std::string_view session_id) {
  auto row = db_.QueryRow(fmt::format("SELECT {} FROM upload_sessions WHERE id = ? AND user_id = ?", kSessionColumns),
                          session_id, user_id);
  // Another user's session gives the same answer as one that does not exist.
  if (!row) return Fail(row.error().Is(db::ErrNoRows) ? Error(ErrNotFound) : row.error());
  return ScanSession(*row);
}

Result<Session> Service::Get(std::string_view user_id, std::string_view session_id) {
  Session session = TRY(Load(user_id, session_id));
  // Load leaves `received` empty. Completion counts this list against chunk_count, so it has to
  // use Get.
  auto rows = TRY(db_.QueryAll("SELECT idx FROM upload_chunks WHERE session_id = ? ORDER BY idx", session.id));
  for (const auto& r : rows) session.received.push_back(r.Int(0));
  return session;
}

Status Service::Abort(std::string_view user_id, std::string_view session_id) {
  const Session session = TRY(Load(user_id, session_id));
  // A volume that no longer resolves leaves nothing of ours to remove.
  if (auto file = TempFile(session)) ::unlink(file->c_str());
  TRY(db_.Exec("DELETE FROM upload_sessions WHERE id = ?", session.id));
  return {};
}

Result<int64_t> Service::Expire() {
  const db::Instant now = clock_();
  const db::Instant idle_since = now - kFinishedLifetime;
  // Time text sorts wrongly within one second, so the query takes a second
  // more and the instants decide.
  auto rows = TRY(db_.QueryAll(
      "SELECT id, user_id, state, expires_at, updated_at FROM upload_sessions "
      "WHERE expires_at < ? OR (state IN ('done', 'aborted') AND updated_at < ?)",
      now + std::chrono::seconds(1), idle_since + std::chrono::seconds(1)));
  int64_t removed = 0;
  for (const auto& r : rows) {
    const bool finished = r.Text(2) == "done" || r.Text(2) == "aborted";
    // The exact test the query only approximates: at 12:00 a finished session last updated at
    // 10:59 is due, one updated at 11:00 is not.
    const bool due = r.Time(3) < now || (finished && r.Time(4) < idle_since);
    // A failed removal is skipped without stopping the rest; if its row is still there, a later
    // run finds it again.
    if (due && Abort(r.Text(1), r.Text(0))) ++removed;
  }
  return removed;
}

// A completing session is no longer counted: its file is charged instead.
Result<int64_t> Service::ReservedFor(db::Querier& q, std::string_view owner_id) {
  // Counts the whole declared size, not the bytes received so far. SUM over no rows is NULL, which
  // COALESCE turns into 0.
  auto row = TRY(q.QueryRow(
      "SELECT COALESCE(SUM(s.size), 0) FROM upload_sessions s JOIN nodes n ON n.id = s.parent_id "
      "WHERE n.owner_id = ? AND s.state = 'open' AND s.expires_at > ?",
      owner_id, clock_()));
  return row.Int(0);
}

// A failed write is ignored, as callers are already returning an error of their own. A session
// left in 'completing' this way is reopened by the next completion or by ReopenInterrupted.
void Service::SetState(std::string_view session_id, std::string_view state) {
  (void)db_.Exec("UPDATE upload_sessions SET state = ?, updated_at = ? WHERE id = ?", state, NowText(), session_id);
}

// The client's view of a session: user, volume, temp name and expected hash are left out, and
// node_id appears only once it is set.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Session& s) {
  boost::json::object o;
  o["id"] = s.id;
  o["parent_id"] = s.parent_id;
  o["name"] = s.name;
  o["size"] = s.size;
  o["chunk_size"] = s.chunk_size;
  o["chunk_count"] = s.chunk_count;
  boost::json::array received;
  for (int64_t k : s.received) received.push_back(k);
  o["received_chunks"] = std::move(received);
  o["received_bytes"] = s.received_bytes;
  o["state"] = s.state;
  if (!s.node_id.empty()) o["node_id"] = s.node_id;
  o["expires_at"] = db::FormatTime(s.expires_at);
  out = std::move(o);
}

}  // namespace tallowmere::uploads
