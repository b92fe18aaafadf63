// A file's versions, a folder's past, the duplicate report and the sync
// change feed of the signed-in user; the administrators' storage volumes,
// drive candidates and user quotas. The services decide; the handlers read
// the request and answer the result or its error row.
#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <array>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <string>

#include "auth/records.h"
#include "blobs/blobs.h"
#include "blobs/disk.h"
#include "files/files.h"
#include "http/serve_content.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/content_headers.h"
#include "httpapi/file_requests.h"
#include "httpapi/json.h"
#include "httpapi/server.h"
#include "users/users.h"

namespace tallowmere::httpapi {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

struct RestoreToRequest {
  std::string at;
  // False unless the body sets it, so applying the plan has to be asked for explicitly.
  bool apply = false;
};
// Boost.Describe knows only the members listed here; a field added to the struct must be added to
// this list as well, or code that works from the description will not see it.
BOOST_DESCRIBE_STRUCT(RestoreToRequest, (), (at, apply))

struct AddVolumeRequest {
  std::string path;
  std::string label;
  int64_t allocation_gib = 0;
  int64_t reserve_mib = 0;
  bool allow_system_drive = false;
};
BOOST_DESCRIBE_STRUCT(AddVolumeRequest, (), (path, label, allocation_gib, reserve_mib, allow_system_drive))

struct QuotaRequest {
  // Optional so that a missing limit can be told from an explicit 0: the first is passed on as -1,
  // the second as 0.
  std::optional<int64_t> limit_bytes;
};
BOOST_DESCRIBE_STRUCT(QuotaRequest, (), (limit_bytes))

const std::array<ErrorRow, 1> kVersionErrors{{
    {&files::ErrNoSuchVersion, 404, "not_found", "No such version."},
}};

// These kinds have no row in kFileErrors, so without this table they would be answered as internal
// errors. The empty detail of the first row lets the administrator read the error's own message.
const std::array<ErrorRow, 2> kVolumeErrors{{
    {&blobs::ErrInvalidRoot, 400, "invalid_volume", ""},
    {&blobs::ErrVolumeExists, 409, "duplicate_volume", "That path is already a volume."},
}};

// The allocation is in GiB and the reserve in MiB; 0 or less asks the
// store for its default.
Result<blobs::Volume> AddVolume(blobs::Store& store, const AddVolumeRequest& body) {
  // This is 8589934591, or 2^33 - 1. One more, multiplied by 2^30, would be 2^63, just past what
  // int64_t holds. The MiB limit follows the same way as 2^43 - 1.
  constexpr int64_t kMaxGiB = std::numeric_limits<int64_t>::max() / kGiB;
  constexpr int64_t kMiB = int64_t{1} << 20;
  constexpr int64_t kMaxMiB = std::numeric_limits<int64_t>::max() / kMiB;
  // Both upper limits are checked before the multiplications below, because signed overflow is
  // undefined behaviour and could not be detected reliably afterwards.
  if (body.allocation_gib > kMaxGiB) {
    return Fail(Error(blobs::ErrInvalidRoot).WithDetail(fmt::format("allocation_gib must be at most {}", kMaxGiB)));
  }
  if (body.reserve_mib > kMaxMiB) {
    return Fail(Error(blobs::ErrInvalidRoot).WithDetail(fmt::format("reserve_mib must be at most {}", kMaxMiB)));
  }
  // The store takes bytes: an allocation of 500 GiB becomes 536870912000, and a reserve of 512 MiB
  // becomes 536870912.
  return store.AddVolume({.root = body.path,
                          .label = body.label,
                          .allocation_cap = body.allocation_gib * kGiB,
                          .reserved = body.reserve_mib * kMiB,
                          .allow_system_drive = body.allow_system_drive});
}

// A page limit as the feed takes it: anything outside 1 to 1000 gives its
// default page.
int FeedLimit(int64_t asked) { return asked >= 1 && asked <= 1000 ? static_cast<int>(asked) : 0; }

// Makes a browser save the content instead of showing it: the disposition is an attachment, active
// types are sent as plain bytes, and nosniff stops the browser from guessing another type. Call it
// before any of the body is written, since headers cannot change after that.
void SetVersionHeaders(http::ResponseWriter& w, const files::Version& version) {
  const std::string type = version.mime.empty() ? "application/octet-stream" : version.mime;
  http::Headers& h = w.Header();
  h.Set("Content-Type", IsActiveContent(type) ? "application/octet-stream" : type);
  h.Set("Content-Disposition", ContentDisposition("attachment", version.name));
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", "private, no-store");
}

}  // namespace

// Tries the version table first and then the general one. ErrNoSuchVersion is absent from
// kFileErrors, so handlers that take a version id must report through here to answer 404.
void Server::VersionError(http::ResponseWriter& w, const Error& error) const {
  if (!WriteErrorRow(w, kVersionErrors, error)) FileError(w, error);
}

void Server::HandleVersions(http::Request& req, http::ResponseWriter& w) const {
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  Result<std::vector<files::Version>> versions = deps_.files->ListVersions(req.PathValue("id"), *subject);
  if (!versions) return FileError(w, versions.error());
  const config::StorageConfig& storage = deps_.config.storage;
  // The configured retention settings go along with the list, so a client can show how long
  // versions are kept without a second request.
  WriteJSON(w, 200,
            boost::json::object{{"versions", boost::json::value_from(*versions)},
                                {"policy", {{"keep", storage.versions_keep}, {"days", storage.versions_days}}}});
}

void Server::HandleVersionContent(http::Request& req, http::ResponseWriter& w) const {
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  Result<files::OpenedVersion> opened =
      deps_.files->OpenVersion(req.PathValue("id"), req.PathValue("vid"), *subject);
  if (!opened) return VersionError(w, opened.error());
  // Refers into `opened`, which also holds the content, so `opened` has to live until ServeContent
  // has returned.
  const files::Version& version = opened->version;
  SetVersionHeaders(w, version);
  // Without an end of validity the content has no known modification time.
  const auto modified = version.valid_until.empty() ? std::chrono::system_clock::time_point{}
                                                    : TimePoint(db::ParseTime(version.valid_until));
  http::ServeContent(req, w, version.name, modified, *opened->content, "");
}

void Server::HandleVersionRestore(http::Request& req, http::ResponseWriter& w) const {
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  const auth::Client client = ClientOf(req);
  // The subject decides what may be restored; the address and user agent only accompany the call.
  // On success the answer is the file's node, not the version.
  Result<files::Node> node = deps_.files->RestoreVersion(req.PathValue("id"), req.PathValue("vid"), *subject,
                                                         client.ip, client.user_agent);
  if (!node) return VersionError(w, node.error());
  WriteJSON(w, 200, boost::json::value_from(*node));
}

void Server::HandleDuplicates(http::Request& req, http::ResponseWriter& w) const {
  // Only the user id is passed, so the caller's groups and roles play no part in the report.
  Result<std::vector<files::DuplicateGroup>> groups = deps_.files->Duplicates(UserIdOf(req));
  if (!groups) return FileError(w, groups.error());
  WriteJSON(w, 200, boost::json::object{{"groups", boost::json::value_from(*groups)}});
}

void Server::HandleRestoreTo(http::Request& req, http::ResponseWriter& w) const {
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  RestoreToRequest body;
  // Decoding comes after the subject check, so a refused caller gets that refusal whatever the
  // body holds. DecodeJSON receives the writer and answers a bad body itself, hence the bare
  // return.
  if (!DecodeJSON(w, req, body)) return;
  // Unreadable text parses as the zero instant, which no RFC 3339 time is.
  const db::Instant at = db::ParseTime(body.at);
  // Only the zero instant is turned away here. Unlike ClientTime, this sets no range, so a time
  // before 1970 or in the future goes on to the service.
  if (at.IsZero()) return WriteProblem(w, 400, "bad_request", "`at` must be an RFC 3339 time.");
  const auth::Client client = ClientOf(req);
  Result<files::RestorePlan> plan =
      deps_.files->RestoreFolderTo(req.PathValue("id"), at, body.apply, *subject, client.ip, client.user_agent);
  if (!plan) return FileError(w, plan.error());
  // The plan is the answer in both cases, whether `apply` was set or not.
  WriteJSON(w, 200, boost::json::value_from(*plan));
}

void Server::HandleSyncCursor(http::Request& req, http::ResponseWriter& w) const {
  Result<int64_t> cursor = deps_.files->LatestCursor(UserIdOf(req));
  if (!cursor) return FileError(w, cursor.error());
  WriteJSON(w, 200, boost::json::object{{"cursor", *cursor}});
}

void Server::HandleSyncChanges(http::Request& req, http::ResponseWriter& w) const {
  // A missing or unreadable cursor reads as 0.
  const int64_t cursor = IntegerQuery<int64_t>(req, "cursor");
  // A limit out of range is not clamped: 5000 becomes 0 and so gives the default page, not 1000
  // entries.
  const int limit = FeedLimit(IntegerQuery<int64_t>(req, "limit"));
  Result<files::ChangePage> page = deps_.files->Changes(UserIdOf(req), cursor, limit);
  if (!page) return FileError(w, page.error());
  // Only a page that moved the cursor asks for another, so a follower ends
  // on one empty page.
  const bool more = !page->changes.empty() && page->next_cursor > cursor;
  // Asked from cursor 40, a page with changes up to 43 answers `more` as true; asked again from
  // 43, an empty page answers false. Requiring the cursor to advance keeps a client from
  // requesting the same page forever.
  WriteJSON(w, 200,
            boost::json::object{{"changes", boost::json::value_from(page->changes)},
                                {"next_cursor", page->next_cursor},
                                {"more", more}});
}

void Server::HandleAdminVolumes(http::Request&, http::ResponseWriter& w) const {
  Result<std::vector<blobs::Volume>> volumes = deps_.files->Store().CheckHealth();
  if (!volumes) return FileError(w, volumes.error());
  WriteJSON(w, 200, boost::json::object{{"volumes", boost::json::value_from(*volumes)}});
}

void Server::HandleAdminVolumeAdd(http::Request& req, http::ResponseWriter& w) const {
  AddVolumeRequest body;
  if (!DecodeJSON(w, req, body)) return;
  Result<blobs::Volume> volume = AddVolume(deps_.files->Store(), body);
  if (!volume) {
    // The volume table is tried first; other failures, such as a read-only drive, still get their
    // usual answer from FileError.
    if (!WriteErrorRow(w, kVolumeErrors, volume.error())) FileError(w, volume.error());
    return;
  }
  WriteJSON(w, 201, boost::json::value_from(*volume));
}

void Server::HandleAdminStorageCandidates(http::Request&, http::ResponseWriter& w) const {
  WriteJSON(w, 200, boost::json::object{{"candidates", boost::json::value_from(blobs::Detect())}});
}

void Server::HandleAdminUserQuota(http::Request& req, http::ResponseWriter& w) const {
  QuotaRequest body;
  if (!DecodeJSON(w, req, body)) return;
  const std::string user_id(req.PathValue("id"));
  // Checked before the quota is set, so an unknown id gets a 404 that names the user and nothing
  // is changed. The loaded account itself is not used further.
  if (Result<users::User> user = users::GetByID(*deps_.db, user_id); !user) {
    if (user.error().Is(users::ErrNotFound)) return WriteProblem(w, 404, "not_found", "No such user.");
    return FileError(w, user.error());
  }
  const auth::Client client = ClientOf(req);
  // No limit returns the user to the default quota.
  Status set =
      deps_.files->SetQuota(UserIdOf(req), user_id, body.limit_bytes.value_or(-1), client.ip, client.user_agent);
  if (!set) return FileError(w, set.error());
  // Usage is read after the change, so it reflects the new quota. By now the quota is set, so a
  // failed read answers an empty Usage with 200 instead of reporting the whole request as failed.
  WriteJSON(w, 200, boost::json::value_from(deps_.files->GetUsage(user_id).value_or(files::Usage{})));
}

}  // namespace tallowmere::httpapi
