// File bytes in: the one-request upload of a whole file, and the routes of
// resumable uploads.
#include <boost/describe/class.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include <array>
#include <charconv>

#include "auth/records.h"
#include "blobs/blobs.h"
#include "files/files.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/file_requests.h"
#include "httpapi/json.h"
#include "httpapi/server.h"
#include "kernel/text.h"
#include "uploads/uploads.h"

namespace tallowmere::httpapi {

// The JSON body that opens a resumable upload. Both times stay text here and are parsed by
// ClientTime in the handler, where an absent one is passed as an empty string.
struct CreateUploadRequest {
  std::string parent_id;
  std::string name;
  int64_t size = 0;
  int64_t chunk_size = 0;
  std::string sha256;
  bool replace = false;
  std::optional<std::string> taken_at;
  std::optional<std::string> modified_at;
};
// Code that reads the struct through Boost.Describe sees only the members listed here, so a new
// member must be added to both.
BOOST_DESCRIBE_STRUCT(CreateUploadRequest, (),
                      (parent_id, name, size, chunk_size, sha256, replace, taken_at, modified_at))

namespace {

// One byte above the largest chunk a session may have: the service's own
// size check always decides first.
constexpr int64_t kChunkBodyCap = uploads::kMaxChunkSize + 1;

// A row with an empty text lets the error's own message through, which is how a client learns that
// chunk 0 must be 1048576 bytes. The other rows send their fixed text instead.
const std::array<ErrorRow, 6> kUploadErrors{{
    {&uploads::ErrNotFound, 404, "not_found", "No such upload session."},
    {&uploads::ErrBadChunk, 400, "bad_chunk", ""},
    {&uploads::ErrIncomplete, 409, "upload_incomplete", ""},
    {&uploads::ErrSizeMismatch, 409, "size_mismatch",
     "The assembled file does not match the declared size. Start the upload again."},
    {&uploads::ErrTooLarge, 413, "too_large", "The file is larger than this server allows."},
    {&uploads::ErrClosed, 409, "upload_closed", "This upload session is already finished."},
}};

// The whole text must be a number: "12x" stops before the end and gives nullopt, as do an empty
// text and a value too large for int64_t. A minus sign is accepted, so "-1" comes out as -1 and
// the range check is left to the caller.
std::optional<int64_t> ParseIndex(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// "If-Match" as the version the client last saw: quotes trimmed, then a
// decimal integer; anything else is 0, which checks nothing (an entity tag
// of the content route among them).
int64_t ExpectedVersion(std::string_view header) {
  header = Trim(header, "\"");
  // from_chars reads a minus sign but not a plus, so one plus is taken off first.
  if (header.starts_with('+')) header.remove_prefix(1);
  int64_t version = 0;
  auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), version);
  // For "7" in quotes the result is 7. A tag such as "1-ab" stops at the dash, short of the end,
  // and gives 0; so does a number that overflows.
  if (ec != std::errc() || end != header.data() + header.size()) return 0;
  return version;
}

}  // namespace

// Works in three stages: the checks that need no body, the bytes into a pending blob, then the
// node made from that blob. A failure in either of the first two ends the request before
// CreateFileV is reached.
void Server::HandleUploadSimple(http::Request& req, http::ResponseWriter& w) const {
  const std::string parent = req.Query("parent").value_or("");
  const std::string name = req.Query("name").value_or("");
  if (parent.empty() || name.empty()) {
    return WriteProblem(w, 400, "bad_request", "parent and name query parameters are required.");
  }
  Result<authz::Subject> subject = Subject(req);
  if (!subject) return FileError(w, subject.error());
  // Both refusals come before a byte of the body is read.
  if (!deps_.files->Engine().Check(authz::kUpload, *subject, "node", parent)) {
    // The client sees 404 not_found, the same answer as for a parent id that does not exist.
    return FileError(w, Error(authz::ErrDenied));
  }
  Result<blobs::Pending> pending = ReceiveWhole(req);
  if (!pending) return FileError(w, pending.error());
  const auth::Client client = ClientOf(req);
  // Only the exact value "1" replaces a file of that name; with "true" the upload is stored beside
  // it under a new name. The version from If-Match guards the replacement, and 0 leaves it
  // unguarded.
  Result<files::Node> node =
      deps_.files->CreateFileV(parent, name, *pending, req.Query("replace") == "1", *subject,
                               ExpectedVersion(req.Header().Get("If-Match")), client.ip, client.user_agent);
  if (!node) return FileError(w, node.error());

  files::Meta meta{.taken_at = ClientTime(req.Query("taken_at").value_or("")),
                   .modified_at = ClientTime(req.Query("modified_at").value_or("")),
                   .source = "upload"};
  // The file is stored; times that do not stick cost the client nothing.
  if ((meta.taken_at || meta.modified_at) && deps_.files->SetMeta(node->id, meta)) {
    // The node in hand was made before the times were set, so it is read again. If that read
    // fails, the earlier node is sent, still with 201.
    if (Result<files::Node> again = deps_.files->Get(node->id, *subject)) node = std::move(again);
  }
  WriteJSON(w, 201, boost::json::value_from(*node));
}

// The limit is applied twice: a declared length above it is refused unread, and Receive gets the
// same limit for bodies that declare none. A length that is not known is passed as 0.
Result<blobs::Pending> Server::ReceiveWhole(http::Request& req) const {
  const int64_t limit = deps_.config.storage.max_simple_upload_bytes;
  const std::optional<int64_t> declared = req.ContentLength();
  if (declared && *declared > limit) return Fail(blobs::ErrTooLarge);
  return deps_.files->Store().Receive(req.Body(), limit, declared.value_or(0), req.Header().Get("X-Content-SHA256"));
}

// Errors without a row in the table go on to FileError, which answers those that uploads share
// with the file routes, such as a full volume.
void Server::UploadError(http::ResponseWriter& w, const Error& error) const {
  if (!WriteErrorRow(w, kUploadErrors, error)) FileError(w, error);
}

void Server::HandleUploadCreate(http::Request& req, http::ResponseWriter& w) const {
  CreateUploadRequest body;
  // On failure DecodeJSON has already written the answer, so nothing more may be sent.
  if (!DecodeJSON(w, req, body)) return;
  Result<authz::Subject> subject = Subject(req);
  if (!subject) return FileError(w, subject.error());
  const auth::Client client = ClientOf(req);
  Result<uploads::Session> session = deps_.uploads->Create({.parent_id = body.parent_id,
                                                            .name = body.name,
                                                            .size = body.size,
                                                            .chunk_size = body.chunk_size,
                                                            .sha256 = body.sha256,
                                                            .replace = body.replace,
                                                            .ip = client.ip,
                                                            .user_agent = client.user_agent,
                                                            .subject = *subject,
                                                            .taken_at = ClientTime(body.taken_at.value_or("")),
                                                            .modified_at = ClientTime(body.modified_at.value_or(""))});
  if (!session) return UploadError(w, session.error());
  WriteJSON(w, 201, boost::json::value_from(*session));
}

// The lookup goes by user id as well as session id, so another user's session answers 404. The
// principal is used without a null check: the route needs a signed-in caller.
void Server::HandleUploadStatus(http::Request& req, http::ResponseWriter& w) const {
  Result<uploads::Session> session = deps_.uploads->Get(PrincipalOf(req)->user.id, req.PathValue("id"));
  if (!session) return UploadError(w, session.error());
  WriteJSON(w, 200, boost::json::value_from(*session));
}

// A chunk with a declared length is measured against the session before PutChunk runs. One without
// a length goes straight to PutChunk under the body cap.
void Server::HandleUploadChunk(http::Request& req, http::ResponseWriter& w) const {
  const std::optional<int64_t> index = ParseIndex(req.PathValue("n"));
  if (!index) return WriteProblem(w, 400, "bad_chunk", "Chunk index must be a number.");
  const std::string& user_id = PrincipalOf(req)->user.id;
  const std::string session_id(req.PathValue("id"));
  // A declared length that cannot be the chunk's is refused before a byte
  // is written: a wrong body would otherwise overwrite a chunk that arrived.
  if (const std::optional<int64_t> declared = req.ContentLength()) {
    if (*declared > kChunkBodyCap) {
      return WriteProblem(w, 413, "too_large", "The chunk is larger than this server takes.");
    }
    Result<uploads::Session> session = deps_.uploads->Get(user_id, session_id);
    if (!session) return UploadError(w, session.error());
    // ChunkLength is asked only for an index in range; any other goes on to PutChunk, which
    // refuses it as bad_chunk. The last chunk may be shorter: a file of 2109497 bytes in chunks of
    // 1048576 has a chunk 2 of 12345.
    if (*index >= 0 && *index < session->chunk_count && *declared != session->ChunkLength(*index)) {
      return UploadError(w, Error(uploads::ErrBadChunk)
                                .WithDetail(fmt::format("chunk {} must be {} bytes, got {}", *index,
                                                        session->ChunkLength(*index), *declared)));
    }
  }
  // Bounds the body that declared no length and so skipped the checks above.
  req.LimitBody(kChunkBodyCap);
  Result<uploads::Session> session = deps_.uploads->PutChunk(user_id, session_id, *index, req.Body());
  if (!session) return UploadError(w, session.error());
  WriteJSON(w, 200, boost::json::value_from(*session));
}

// Answers with the new file, not the session. A second call for the same session gets 409
// upload_closed.
void Server::HandleUploadComplete(http::Request& req, http::ResponseWriter& w) const {
  Result<authz::Subject> subject = Subject(req);
  if (!subject) return FileError(w, subject.error());
  const auth::Client client = ClientOf(req);
  Result<files::Node> node = deps_.uploads->Complete(req.PathValue("id"), *subject, client.ip, client.user_agent);
  if (!node) return UploadError(w, node.error());
  WriteJSON(w, 201, boost::json::value_from(*node));
}

// After a successful abort the session is gone, and asking for its status gives 404.
void Server::HandleUploadAbort(http::Request& req, http::ResponseWriter& w) const {
  Status aborted = deps_.uploads->Abort(PrincipalOf(req)->user.id, req.PathValue("id"));
  if (!aborted) return UploadError(w, aborted.error());
  w.WriteHeader(204);
}

}  // namespace tallowmere::httpapi
