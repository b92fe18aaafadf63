// Share links: a URL that gives anyone who holds it a bounded set of rights
// on one file or folder, through an ACL entry whose subject is the link.
//
//   auto link = TRY(links.Create(ip, agent, {.subject = s, .node_id = id, .capabilities = authz::kView}));
//   // a visitor, later:
//   auto found = TRY(links.Resolve(url_token));
//   auto opened = TRY(links.Open(found, password, "", "", ip, agent));
//   auto session = TRY(links.ValidateSession(found, opened.token));
//
// The URL token is stored only as its digest and sealed under the key ring,
// so the owner can be shown the URL again. Viewer sessions and handoff codes
// are stored as digests only.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/password.h"
#include "authz/capability.h"
#include "authz/engine.h"
#include "db/db.h"
#include "files/files.h"
#include "kernel/error.h"
#include "keys/keys.h"
#include "kernel/gate.h"

namespace tallowmere::links {

inline const ErrorKind ErrNotFound{"links: not found"};
inline const ErrorKind ErrCannotGrantMore{"links: cannot grant more than you hold"};
inline const ErrorKind ErrNotAllowedByPolicy{"links: not allowed by server policy"};
inline const ErrorKind ErrInvalidInput{"links: invalid input"};
inline const ErrorKind ErrExpired{"links: expired"};
inline const ErrorKind ErrRevoked{"links: revoked"};
inline const ErrorKind ErrUseLimitReached{"links: use limit reached"};
inline const ErrorKind ErrDownloadLimitReached{"links: download limit reached"};
inline const ErrorKind ErrPasswordRequired{"links: password required"};
inline const ErrorKind ErrSignInRequired{"links: sign-in required"};
inline const ErrorKind ErrWrongRecipient{"links: this link is for a different recipient"};
inline const ErrorKind ErrWrongPassword{"links: wrong password"};
inline const ErrorKind ErrTooManyAttempts{"links: too many attempts"};
inline const ErrorKind ErrBusy{"links: too many password checks at once"};
inline const ErrorKind ErrViewerSessionInvalid{"links: viewer session invalid"};

// Server rules for links.
struct Policy {
  bool public_links_enabled = true;
  int64_t max_link_days = 0;  // 0: no cap on a link's life
  bool password_required = false;
  bool allow_upload_links = true;
};

struct Link {
  std::string id{};
  std::string node_id{};
  std::string node_name{};
  std::string node_kind{};  // "file" or "folder"
  std::string created_by{};
  std::string created_by_name{};
  std::string token{};  // only for a caller who may manage the link
  std::string capabilities{};
  bool upload_only = false;
  std::string label{};
  bool has_password = false;
  bool require_login = false;
  std::string recipient_email{};
  std::string expires_at{};  // time text, empty: none
  int64_t max_uses = 0;      // 0: unlimited
  int64_t use_count = 0;
  int64_t max_downloads = 0;
  int64_t download_count = 0;
  bool notify = false;
  std::string state{};  // "active", "expired", "revoked" or "exhausted"
  std::string revoked_at{};
  std::string created_at{};
  std::string last_access_at{};

  // Not in the JSON form.
  authz::Capability caps{};
  std::string password_hash{};
  std::string token_enc{};
  db::Instant expires{};  // zero: none
  bool revoked = false;
  bool creator_active = false;
  std::string node_owner{};
  // What the creator holds on the node now, for a link that Resolve gave.
  authz::Capability creator_holds{};
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Link& link);

// The use limit is reached: the link gives no new viewer sessions.
bool OutOfUses(const Link& link);

// One row of a link's access history.
struct Access {
  std::string time{};
  std::string action{};
  std::string node_id{};
  std::string ip{};
  std::string user_agent{};
  std::string user_id{};
  std::string detail{};
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Access& access);

struct CreateInput {
  authz::Subject subject{};
  std::string node_id{};
  authz::Capability capabilities{};
  std::string label{};
  std::string password{};  // empty: none
  bool require_login = false;
  std::string recipient_email{};
  db::Instant expires_at{};  // zero: no expiry
  int64_t max_uses = 0;      // 0: unlimited
  int64_t max_downloads = 0;
  bool notify = false;
};

// Absent fields stay as they are.
struct UpdateInput {
  authz::Subject subject{};
  std::optional<authz::Capability> capabilities{};
  std::optional<std::string> label{};
  std::optional<std::string> password{};     // empty: remove
  std::optional<db::Instant> expires_at{};   // zero: remove
  std::optional<int64_t> max_uses{};         // 0: remove the limit
  std::optional<int64_t> max_downloads{};
  std::optional<bool> require_login{};
  std::optional<bool> notify{};
};

// A visitor's unlocked session on one link; its token lives only in the
// visitor's cookie.
struct ViewerSession {
  std::string id{};
  std::string link_id{};
  std::string user_id{};  // for a link that requires sign-in
  db::Instant expires_at{};
};

struct Opened {
  ViewerSession session{};
  std::string token{};
};

// Who acts through a link, for its counts and history.
struct Visitor {
  std::string session_id{};  // empty: before a viewer session
  std::string ip{};
  std::string user_agent{};
  std::string user_id{};
};

class Service {
 public:
  using Clock = std::function<db::Instant()>;

  // `argon` is the accounts' password cost; no clock: the system clock.
  Service(db::Pool& db, files::Service& files, const keys::Ring& ring, auth::Argon2Params argon, Clock clock = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Policy policy{};

  // ---- the owner's side ----
  Result<Link> Create(std::string_view ip, std::string_view user_agent, CreateInput in);
  // ErrNotFound also when `s` may not manage the link.
  Result<Link> GetForOwner(std::string_view id, const authz::Subject& s);
  // Newest first; needs the share right on the node.
  Result<std::vector<Link>> ListForNode(std::string_view node_id, const authz::Subject& s);
  Result<std::vector<Link>> ListMine(const authz::Subject& s);
  // The 1,000 newest links, then those of `state` when it is not empty; for
  // owners and administrators.
  Result<std::vector<Link>> ListAll(std::string_view state, const authz::Subject& s);
  Result<Link> Update(std::string_view id, std::string_view ip, std::string_view user_agent, UpdateInput in);
  // Ends every viewer session of the link; a second revoke changes nothing.
  Status Revoke(std::string_view id, std::string_view ip, std::string_view user_agent, const authz::Subject& s);
  // Newest first; a limit outside 1 to 500 reads 200 rows.
  Result<std::vector<Access>> History(std::string_view id, int limit, const authz::Subject& s);
  // Failed unlocks and denials; 0 when it cannot be read.
  int64_t FailedAttempts(std::string_view id);

  // ---- the visitor's side ----
  // The link of a URL token, without its token, unless its node is in the
  // trash, it expired or was revoked, or its creator holds nothing on its
  // node any more. Its capabilities are those its creator still holds. A
  // link at its use or download limit is returned: its viewer sessions
  // keep working.
  Result<Link> Resolve(std::string_view token);
  // Unlocks the link for one visitor and counts one use, within the limit;
  // ErrBusy when too many link passwords are being checked. The user id and
  // e-mail are the signed-in visitor's, or empty.
  Result<Opened> Open(const Link& link, std::string_view password, std::string_view user_id,
                      std::string_view user_email, std::string_view ip, std::string_view user_agent);
  Result<ViewerSession> ValidateSession(const Link& link, std::string_view token);
  // Counts a file's download once per viewer session within the limit, so
  // a resumed or ranged download costs one; ErrDownloadLimitReached.
  Status CountDownload(const Link& link, std::string_view node_id, const Visitor& visitor);
  // Appends one history row and touches the link's last access in one
  // write, unless the visitor's session did the same to the item within
  // the minute; never fails.
  void Record(const Link& link, std::string_view action, std::string_view node_id, const Visitor& visitor,
              std::string_view detail);
  // A single-use code that a native app exchanges for the link's URL token;
  // a viewer session's live code is given again. `session_token` is the
  // session's cookie, which the code is derived from.
  Result<std::string> IssueHandoff(const Link& link, const ViewerSession& session, std::string_view session_token);
  Result<std::string> ExchangeHandoff(std::string_view code);
  // Removes expired viewer sessions, handoff codes, idle attempt rows and
  // history older than `access_retention`; gives the number of viewer
  // sessions removed.
  Result<int64_t> ExpireSessions();

  std::chrono::hours access_retention{24 * 90};

 private:
  Result<Link> Load(std::string_view where, std::string_view arg);
  Result<std::vector<Link>> List(std::string_view suffix, std::string_view arg, const authz::Subject& s);
  std::string StateOf(const Link& link) const;
  bool MayManage(const Link& link, const authz::Subject& s) const;
  // Refuses a link that serves nobody now; fills what its creator holds.
  Result<Link> Usable(Link link) const;
  Result<authz::Capability> CreatorHolds(const Link& link) const;
  Link WithToken(Link link) const;
  Status CheckGrant(authz::Capability requested, authz::Capability held) const;
  Result<bool> Throttled(std::string_view link_id, std::string_view ip, db::Instant now);
  void Failure(std::string_view link_id, std::string_view ip, db::Instant now);
  static Status RecordAccess(db::Querier& q, std::string_view link_id, std::string_view action,
                             std::string_view node_id, const Visitor& visitor, std::string_view detail, db::Instant now);
  // `select` gives (key, time) of candidate rows; each whose time is before
  // `cutoff` goes through `remove` by its key.
  Result<int64_t> DeleteBefore(std::string_view select, std::string_view remove, db::Instant cutoff);

  db::Pool& db_;
  files::Service& files_;
  const keys::Ring& ring_;
  auth::Argon2Params argon_;
  Clock now_;
  // Guessing a link's password costs the guesser, not the household's own
  // sign-ins: link passwords get half the cores' hashes.
  Gate password_checks_;
};

}  // namespace tallowmere::links
