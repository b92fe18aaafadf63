/*
 * Turns who is asking and what went wrong into the forms that file endpoints share. A handler
 * calls SubjectOrAnswer, which has Server::Subject build an authz::Subject from the request's link
 * context or, without one, from its signed-in principal and that user's groups; a failure there is
 * answered at once. Service errors go to FileError, which looks them up in kFileErrors and leaves
 * unmatched ones to InternalError. The link context is request state: SetLinkContext has to run
 * before the subject is asked for, or the request counts as its principal's.
 */
#include "httpapi/file_requests.h"

#include <array>

#include "authz/engine.h"
#include "blobs/blobs.h"
#include "files/files.h"
#include "guard/guard.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/json.h"
#include "httpapi/server.h"
#include "kernel/fs.h"

namespace tallowmere::httpapi {
namespace {

using namespace std::chrono_literals;

const http::Key<LinkContext> kLinkContext{"link"};

// Shared by the denied and the not-found rows, so that an answer does not reveal whether an item
// exists.
constexpr std::string_view kNoAccess = "No such item, or you do not have access to it.";
constexpr std::string_view kNoRoom = "No storage volume has room for this upload. Ask the administrator.";
constexpr std::string_view kReadOnly =
    "The storage volume is read-only, so nothing can be saved right now. Ask the administrator to check the drive.";

// Order matters, since WriteErrorRow stops at the first match. Keep the array size equal to the
// number of rows: a size that is too large compiles, but fills the end with rows whose null kind
// WriteErrorRow would dereference.
const std::array<ErrorRow, 25> kFileErrors{{
    {&authz::ErrDenied, 404, "not_found", kNoAccess},
    {&files::ErrNotFound, 404, "not_found", kNoAccess},
    {&files::ErrShareNotFound, 404, "not_found", kNoAccess},
    {&files::ErrVersionMismatch, 409, "version_mismatch",
     "The file changed on the server since you last saw it. Fetch it again and keep both copies if yours differs."},
    {&guard::ErrSuspended, 403, "session_suspended",
     "This session was paused because of unusual activity. Confirm it was you from another signed-in device."},
    {&files::ErrQuarantined, 423, "quarantined",
     "This file was flagged by the malware scanner and is quarantined. An administrator can release or delete it."},
    {&files::ErrInvalidName, 400, "invalid_name", ""},
    {&files::ErrNameExists, 409, "conflict", "An item with that name already exists here."},
    {&files::ErrNotFolder, 400, "not_a_folder", "The target is not a folder."},
    {&files::ErrCycle, 400, "cycle", "A folder cannot be moved into itself."},
    {&files::ErrQuotaExceeded, 507, "quota_exceeded", "Your storage quota is full."},
    {&files::ErrRootImmutable, 400, "root_immutable", "The root folder cannot be changed."},
    {&files::ErrCrossOwner, 400, "cross_owner", "Items can only be moved within their owner's files. Copy it instead."},
    {&files::ErrInTrash, 409, "in_trash", "The item is in the trash. Restore it first."},
    {&files::ErrNotInTrash, 409, "not_in_trash", "Only items in the trash can be deleted permanently."},
    {&files::ErrShareSelf, 400, "share_self", "You already own this item."},
    {&files::ErrShareTooWide, 400, "share_too_wide", "You cannot grant more than you hold on this item."},
    {&files::ErrNoSuchUser, 400, "no_such_user", "No account or group with that name."},
    {&blobs::ErrNoOnlineVolume, 507, "no_volume", kNoRoom},
    // The drive filled while the content was being written.
    {&ErrNoSpace, 507, "no_volume", kNoRoom},
    {&ErrReadOnlyDrive, 507, "read_only", kReadOnly},
    {&http::ErrMalformedRequest, 400, "bad_request", "The request body could not be read."},
    {&blobs::ErrTooLarge, 413, "too_large", "The file is larger than the server allows for a single upload."},
    {&blobs::ErrHashMismatch, 400, "hash_mismatch", "The uploaded content did not match the declared hash."},
    {&blobs::ErrBlobMissing, 503, "content_unavailable", "The storage holding this file is not available right now."},
}};

}  // namespace

const LinkContext* LinkFromContext(const http::Request& req) { return req.Get(kLinkContext); }

void SetLinkContext(http::Request& req, LinkContext context) { req.Set(kLinkContext, std::move(context)); }

std::optional<db::Instant> ClientTime(std::string_view text, db::Instant now) {
  if (text.empty()) return std::nullopt;
  // Unreadable text parses as the zero instant, which lies before the epoch.
  const db::Instant time = db::ParseTime(text);
  // Both bounds are themselves accepted: with `now` at noon on 1 March, noon on 2 March passes and
  // one nanosecond later does not.
  if (time < db::Instant::FromUnix(0) || time > now + 24h) return std::nullopt;
  return time;
}

// When this returns nothing the response is already written, so the caller must return without
// writing another.
std::optional<authz::Subject> SubjectOrAnswer(const Server& server, const http::Request& req,
                                              http::ResponseWriter& w) {
  Result<authz::Subject> subject = server.Subject(req);
  if (subject) return std::move(*subject);
  server.FileError(w, subject.error());
  return std::nullopt;
}

Result<authz::Subject> Server::Subject(const http::Request& req) const {
  authz::Subject subject = TRY(PresentedSubject(req));
  // A link visitor has no account and so no groups; returning here also means that link requests
  // do not need `deps_.files` at this point.
  if (!subject.link_id.empty()) return subject;
  if (!deps_.files) return Fail(Error::Msg("httpapi: group membership needs the file tree"));
  subject.groups = TRY(deps_.files->GroupsOf(subject.user_id));
  return subject;
}

Result<authz::Subject> Server::PresentedSubject(const http::Request& req) const {
  authz::Subject subject;
  // A visitor of a public link route is a link visitor whatever else the
  // request carries.
  if (const LinkContext* link = LinkFromContext(req)) {
    // User, session and role fields keep their defaults, so an administrator who opens a link
    // brings none of their own rights along. The ceiling comes from what the link's creator holds.
    subject.profile = "web";
    subject.link_id = link->link.id;
    subject.ceiling = link->link.creator_holds;
    return subject;
  }
  const auth::Principal* principal = PrincipalOf(req);
  // ErrDenied has a 404 row, so a request without identity gets the same answer as one for a
  // missing item.
  if (!principal) return Fail(authz::ErrDenied);
  subject.user_id = principal->user.id;
  subject.is_owner = principal->user.is_owner;
  subject.is_admin = principal->user.IsAdmin();
  subject.profile = principal->session.client_profile;
  subject.session_id = principal->session.id;
  return subject;
}

bool WriteErrorRow(http::ResponseWriter& w, std::span<const ErrorRow> rows, const Error& error) {
  for (const ErrorRow& row : rows) {
    if (!error.Is(*row.kind)) continue;
    // The error's own message includes the context added by wrapping, so leave a detail empty only
    // for kinds whose whole message may be shown to the client.
    WriteProblem(w, row.status, row.code, row.detail.empty() ? error.Message() : row.detail);
    return true;
  }
  return false;
}

void Server::FileError(http::ResponseWriter& w, const Error& error) const {
  if (!WriteErrorRow(w, kFileErrors, error)) InternalError(w, "files", error);
}

}  // namespace tallowmere::httpapi
