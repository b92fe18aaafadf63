#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blobs/layout.h"
#include "uploads/internal.h"
#include "uploads/uploads.h"

namespace tallowmere::uploads {

namespace {

// Whether a completion the tree refused may succeed later: the parent is
// still there and open to the user, and the chunks' file shares its bytes
// with no blob that a commit placed.
bool Retryable(const Error& refusal, const std::filesystem::path& chunks) {
  for (const ErrorKind* final : {&files::ErrNotFound, &files::ErrNotFolder, &files::ErrDenied, &files::ErrInvalidName}) {
    if (refusal.Is(*final)) return false;
  }
  struct stat st {};
  return ::lstat(chunks.c_str(), &st) == 0 && st.st_nlink == 1;
}

std::filesystem::path AdoptedPath(const std::filesystem::path& chunks) { return chunks.string() + ".completing"; }

// Gives the file bytes of its own: after a crash its other link may be a
// blob's file, which a chunk sent again must never write into.
Status Unshare(const std::filesystem::path& chunks) {
  const std::filesystem::path copy = chunks.string() + ".private";
  std::error_code ec;
  std::filesystem::remove(copy, ec);
  if (!std::filesystem::copy_file(chunks, copy, ec)) return Fail(SystemError("uploads: copy chunks", ec.value()));
  if (auto synced = blobs::SyncFile(copy); !synced) {
    std::filesystem::remove(copy, ec);
    return Fail(synced.error());
  }
  if (::rename(copy.c_str(), chunks.c_str()) != 0) {
    Error renamed = SystemError("uploads: keep chunks");
    std::filesystem::remove(copy, ec);
    return Fail(std::move(renamed));
  }
  return {};
}

}  // namespace

class Service::RunningMark {
 public:
  explicit RunningMark(Service& service) : service_(service) {}
  ~RunningMark() {
    if (id_.empty()) return;
    std::lock_guard lock(service_.running_mu_);
    service_.running_.erase(id_);
  }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

  void Mark(std::string_view session_id) {
    std::lock_guard lock(service_.running_mu_);
    id_ = *service_.running_.emplace(session_id).first;
  }

 private:
  Service& service_;
  std::string id_{};
};

bool Service::Running(std::string_view session_id) {
  std::lock_guard lock(running_mu_);
  return running_.contains(session_id);
}

Status Service::Reopen(const Session& session) {
  const std::filesystem::path chunks = TRY(TempFile(session));
  ::unlink(AdoptedPath(chunks).c_str());
  struct stat st {};
  if (::lstat(chunks.c_str(), &st) == 0 && st.st_nlink > 1) TRY(Unshare(chunks));
  TRY(db_.Exec("UPDATE upload_sessions SET state = 'open', updated_at = ? WHERE id = ? AND state = 'completing'",
               NowText(), session.id));
  return {};
}

Result<int64_t> Service::ReopenInterrupted() {
  auto rows = TRY(db_.QueryAll("SELECT user_id, id FROM upload_sessions WHERE state = 'completing'"));
  int64_t reopened = 0;
  for (const auto& r : rows) {
    auto hold = locks_.Exclusive(r.Text(1));
    if (Running(r.Text(1))) continue;
    auto session = Load(r.Text(0), r.Text(1));
    if (session && Reopen(*session)) ++reopened;
  }
  return reopened;
}

Result<files::Node> Service::Complete(std::string_view session_id, const authz::Subject& s, std::string_view ip,
                                      std::string_view user_agent) {
  Session session;
  std::filesystem::path chunks;
  RunningMark running(*this);
  blobs::Pending pending = TRY(ClaimAndAdopt(session_id, s, &session, &chunks, running));
  auto node = tree_.CreateFile(session.parent_id, session.name, pending, session.replace, s, ip, user_agent);
  if (!node) {
    pending.Abort();
    // A full quota, the trash, a suspended session or a busy database can
    // be mended: the session stays, chunks and all, until it expires.
    if (Retryable(node.error(), chunks)) {
      SetState(session.id, "open");
    } else {
      ::unlink(chunks.c_str());
      SetState(session.id, "aborted");
    }
    return Fail(node.error());
  }
  // The blob holds the content under its own name now.
  ::unlink(chunks.c_str());
  (void)db_.Exec("UPDATE upload_sessions SET state = 'done', node_id = ?, updated_at = ? WHERE id = ?", node->id,
                 NowText(), session.id);
  files::Node answer = WithClientTimes(session, std::move(*node), s);
  (void)db_.Exec("DELETE FROM upload_chunks WHERE session_id = ?", session.id);
  return answer;
}

// The times the client gave are kept as the file's metadata; failing to
// keep them never fails the upload.
files::Node Service::WithClientTimes(const Session& session, files::Node node, const authz::Subject& s) {
  if (session.taken_at.empty() && session.modified_at.empty()) return node;
  files::Meta meta{.source = "upload"};
  if (!session.taken_at.empty()) meta.taken_at = db::ParseTime(session.taken_at);
  if (!session.modified_at.empty()) meta.modified_at = db::ParseTime(session.modified_at);
  (void)tree_.SetMeta(node.id, meta);
  auto again = tree_.Get(node.id, s);
  return again ? std::move(*again) : std::move(node);
}

// Exclusive from the state check through adoption: chunk writes in flight
// finish first, and none starts until the content is hashed and claimed.
Result<blobs::Pending> Service::ClaimAndAdopt(std::string_view session_id, const authz::Subject& s, Session* out,
                                              std::filesystem::path* chunks, RunningMark& running) {
  auto hold = locks_.Exclusive(session_id);
  Session session = TRY(Get(s.user_id, session_id));
  if (session.state == "completing" && !Running(session.id)) {
    TRY(Reopen(session));
    session.state = "open";
  }
  if (session.state != "open") return Fail(ErrClosed);
  const auto received = static_cast<int64_t>(session.received.size());
  if (received != session.chunk_count || session.received_bytes != session.size) {
    return Fail(Error(ErrIncomplete).WithDetail(fmt::format("{} of {} chunks", received, session.chunk_count)));
  }
  auto claimed = TRY(db_.Exec("UPDATE upload_sessions SET state = 'completing', updated_at = ? WHERE id = ? AND "
                              "state = 'open'",
                              NowText(), session.id));
  // Another completion, or a removal, came first.
  if (claimed.rows_affected != 1) return Fail(ErrClosed);
  running.Mark(session.id);
  *out = session;
  *chunks = TRY(TempFile(session));
  return AdoptTemp(session, *chunks);
}

// A missing or short file, or a failed adoption, reopens the session so the
// client can send chunks again; content that does not match the expected
// hash ends it for good. The store adopts a second link of the file, so
// that a refusal of the tree, which removes what it adopted, leaves the
// chunks in place.
Result<blobs::Pending> Service::AdoptTemp(const Session& session, const std::filesystem::path& chunks) {
  struct stat st {};
  if (::lstat(chunks.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != session.size) {
    SetState(session.id, "open");
    return Fail(ErrSizeMismatch);
  }
  const auto adopted = AdoptedPath(chunks);
  ::unlink(adopted.c_str());
  if (::link(chunks.c_str(), adopted.c_str()) != 0) {
    Error linked = SystemError("uploads: adopt");
    SetState(session.id, "open");
    return Fail(std::move(linked));
  }
  auto pending = store_.Adopt(session.volume_id, adopted, session.expected_sha256);
  if (pending) return pending;
  ::unlink(adopted.c_str());
  if (pending.error().Is(blobs::ErrHashMismatch)) {
    ::unlink(chunks.c_str());
    SetState(session.id, "aborted");
    (void)db_.Exec("DELETE FROM upload_chunks WHERE session_id = ?", session.id);
  } else {
    SetState(session.id, "open");
  }
  return Fail(pending.error());
}

}  // namespace tallowmere::uploads
