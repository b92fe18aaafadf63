// Resumable uploads: a client declares a file, sends it in numbered chunks
// over as many requests as it likes (in parallel, again after a broken
// connection), asks which chunks arrived, and completes it into a file node.
//
//   auto session = TRY(uploads.Create({.parent_id = folder, .name = "film.mkv", .size = size, .subject = s}));
//   TRY(uploads.PutChunk(s.user_id, session.id, 0, body));   // any order, any thread
//   auto node = TRY(uploads.Complete(session.id, s, ip, user_agent));
//
// The bytes go straight to their offset in one temporary file of the final
// size on the volume chosen at creation, so completion hashes it once and
// moves it into the blob store without a copy. A session is always looked
// up together with its user: nobody sees or touches another user's session.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "authz/engine.h"
#include "blobs/blobs.h"
#include "db/db.h"
#include "files/files.h"
#include "kernel/error.h"
#include "kernel/io.h"
#include "uploads/session_locks.h"

namespace tallowmere::uploads {

inline const ErrorKind ErrNotFound{"uploads: session not found"};
inline const ErrorKind ErrBadChunk{"uploads: chunk index or size is not valid"};
inline const ErrorKind ErrIncomplete{"uploads: not all chunks have been received"};
inline const ErrorKind ErrSizeMismatch{"uploads: received size does not match the declared size"};
inline const ErrorKind ErrTooLarge{"uploads: file exceeds the maximum upload size"};
inline const ErrorKind ErrClosed{"uploads: session is no longer open"};

inline constexpr int64_t kMiB = int64_t{1} << 20;
inline constexpr int64_t kDefaultChunkSize = 8 * kMiB;
inline constexpr int64_t kMinChunkSize = 1 * kMiB;
inline constexpr int64_t kMaxChunkSize = 64 * kMiB;

// The request to open a session.
struct CreateInput {
  std::string parent_id{};
  std::string name{};
  int64_t size = 0;        // declared bytes
  int64_t chunk_size = 0;  // 0: kDefaultChunkSize
  std::string sha256{};    // expected hex digest of the whole file; may be empty
  bool replace = false;    // replace a same-named file instead of taking a free name
  std::string ip{};
  std::string user_agent{};
  authz::Subject subject{};
  std::optional<db::Instant> taken_at{};
  std::optional<db::Instant> modified_at{};
};

struct Session {
  std::string id{};
  std::string parent_id{};
  std::string name{};
  int64_t size = 0;
  int64_t chunk_size = 0;
  int64_t chunk_count = 0;         // 0 for an empty file
  std::vector<int64_t> received{};  // indexes, ascending
  int64_t received_bytes = 0;
  std::string state{};  // "open", "completing", "done", "aborted"
  std::string node_id{};
  db::Instant expires_at{};
  // Not written to JSON.
  std::string user_id{};
  std::string volume_id{};
  std::string temp_name{};        // inside the volume's tmp folder
  std::string expected_sha256{};  // empty: none
  bool replace = false;
  std::string taken_at{};  // time text, empty when not given
  std::string modified_at{};

  // Chunk k covers [k * chunk_size, min((k + 1) * chunk_size, size)).
  int64_t ChunkLength(int64_t k) const;
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Session& session);

// Open sessions reserve their declared size in the quota of the folder's
// owner; give it to the tree with files::Service::SetReservations.
class Service final : public files::Reservations {
 public:
  using Clock = std::function<db::Instant()>;

  // max_size 0 or less: no limit.
  Service(db::Pool& db, blobs::Store& store, files::Service& tree, int64_t max_size, Clock clock = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Result<Session> Create(const CreateInput& input);
  Result<Session> Get(std::string_view user_id, std::string_view session_id);
  // Stores chunk `index` from `body`, which must hold exactly its length.
  Result<Session> PutChunk(std::string_view user_id, std::string_view session_id, int64_t index, Reader& body);
  // Turns a session whose chunks all arrived into a file node. A session
  // left "completing" by a completion that no longer runs is reopened first.
  Result<files::Node> Complete(std::string_view session_id, const authz::Subject& s, std::string_view ip,
                               std::string_view user_agent);
  // Removes the session in any state, with its temporary file.
  Status Abort(std::string_view user_id, std::string_view session_id);
  // Removes sessions past their expiry, and finished ones idle for an hour;
  // gives how many went.
  Result<int64_t> Expire();
  // Reopens, chunks and all, the sessions a stopped process left
  // "completing"; for start-up, before any request. Gives how many.
  Result<int64_t> ReopenInterrupted();

  Result<int64_t> ReservedFor(db::Querier& q, std::string_view owner_id) override;

 private:
  // The row alone, without its chunk list.
  Result<Session> Load(std::string_view user_id, std::string_view session_id);
  Result<std::filesystem::path> TempFile(const Session& session);
  Status Record(const Session& session, int64_t index, int64_t length, const std::string& sha256);
  // A claimed completion, marked as running in this process until it ends.
  class RunningMark;
  Result<blobs::Pending> ClaimAndAdopt(std::string_view session_id, const authz::Subject& s, Session* out,
                                       std::filesystem::path* chunks, RunningMark& running);
  Result<blobs::Pending> AdoptTemp(const Session& session, const std::filesystem::path& chunks);
  void SetState(std::string_view session_id, std::string_view state);
  Status Reopen(const Session& session);
  // Whether a completion of the session runs in this process.
  bool Running(std::string_view session_id);
  files::Node WithClientTimes(const Session& session, files::Node node, const authz::Subject& s);
  std::string NowText() const { return db::FormatTime(clock_()); }

  db::Pool& db_;
  blobs::Store& store_;
  files::Service& tree_;
  int64_t max_size_;
  Clock clock_;
  // Chunk writes hold their session shared, completion exclusively, so no
  // chunk ever writes into a file that is being hashed and moved.
  SessionLocks locks_;
  std::mutex running_mu_;
  std::set<std::string, std::less<>> running_;
};

}  // namespace tallowmere::uploads
