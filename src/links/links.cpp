/*
 * Carries out the owner's side of share links: creating, reading, changing, revoking and listing
 * them, with the checks that decide whether a link still serves visitors. Single links and lists
 * are read through one query, turned into a Link by Scan and given a state from the clock; the URL
 * token is unsealed only after MayManage accepts the caller. Changes are checked against policy
 * and the caller's rights first, then written in one transaction that keeps the link's row and its
 * ACL entry in step and adds an audit row. The JSON forms of links and history rows come last.
 */
#include "links/links.h"

#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <thread>

#include "audit/audit.h"
#include "ids/ids.h"
#include "kernel/text.h"
#include "links/internal.h"
#include "users/users.h"
#include "users/fold.h"

namespace tallowmere::links {
namespace {

using namespace std::chrono_literals;

// The widest set a link may carry. Rights outside it, such as kShare and kManage, cannot be handed
// on through a link.
constexpr authz::Capability kGrantable =
    authz::kView | authz::kPreview | authz::kPlay | authz::kDownload | authz::kUpload;

// Stored bits, before any implication.
bool UploadOnly(authz::Capability caps) { return caps.Has(authz::kUpload) && !caps.Has(authz::kView); }

// Taking away the permitted bits must leave nothing: view with manage leaves manage and is
// refused. An empty set is refused as well.
bool Grantable(authz::Capability caps) { return caps.bits != 0 && (caps - kGrantable).bits == 0; }

// Under the "tv" profile an owner or administrator gets no special power here and falls back to
// the ordinary rules.
bool PrivilegedAdmin(const authz::Subject& s) { return (s.is_owner || s.is_admin) && s.profile != "tv"; }

// Reads columns by position, so the indexes 0 to 22 must follow the order of kLinkQuery; a column
// added in its middle shifts those after it.
Link Scan(const db::Row& r) {
  Link l;
  l.id = r.Text(0);
  l.node_id = r.Text(1);
  l.node_name = r.Text(2);
  l.node_kind = r.Text(3);
  l.created_by = r.Text(4);
  l.created_by_name = r.Text(5);
  l.token_enc = r.Bytes(6);
  // `caps` keeps the bits as stored. Usable later narrows only the text in `capabilities`.
  l.caps = authz::Capability{static_cast<uint16_t>(r.Int(7))};
  l.capabilities = l.caps.String();
  l.upload_only = UploadOnly(l.caps);
  l.label = r.Text(8);
  l.password_hash = r.Text(9);
  l.has_password = !l.password_hash.empty();
  l.require_login = r.Int(10) == 1;
  l.recipient_email = r.Text(11);
  l.expires_at = r.Text(12);
  l.expires = db::ParseTime(l.expires_at);
  l.max_uses = r.Int(13);
  l.use_count = r.Int(14);
  l.max_downloads = r.Int(15);
  l.download_count = r.Int(16);
  l.notify = r.Int(17) == 1;
  l.revoked_at = r.Text(18);
  l.revoked = !l.revoked_at.empty();
  l.created_at = r.Text(19);
  l.last_access_at = r.Text(20);
  // Taken from the creator's current row, so a creator who leaves this status cuts the link off at
  // its next load.
  l.creator_active = r.Text(21) == users::kStatusActive;
  l.node_owner = r.Text(22);
  return l;
}

// Zero means no limit in the code and NULL in the table; the query's COALESCE turns it back into
// 0.
std::optional<int64_t> NullIfZero(int64_t n) {
  if (n == 0) return std::nullopt;
  return n;
}

// Callers pass their open transaction as `q`, so the row is kept only if the change itself
// commits.
void Audit(db::Querier& q, std::string_view action, std::string_view user_id, std::string_view link_id,
           std::string_view ip, std::string_view user_agent, std::map<std::string, boost::json::value> details) {
  // A lost audit row must not undo the change it describes.
  (void)audit::Record(q, {.actor_user_id = std::string(user_id), .action = std::string(action),
                          .object_type = "share_link", .object_id = std::string(link_id), .ip = std::string(ip),
                          .user_agent = std::string(user_agent), .result = audit::kSuccess,
                          .details = std::move(details)});
}

// Reached only with a non-empty password: in Create an empty one means none, in Update it means
// removal.
Result<std::string> HashLinkPassword(std::string_view password, const auth::Argon2Params& argon) {
  if (password.size() < 6) return Fail(Reason(ErrInvalidInput, "link password must be at least 6 characters"));
  return auth::HashPassword(password, argon);
}

}  // namespace

// For example, ErrInvalidInput with "recipient email" reads "links: invalid input: recipient
// email". The kind is kept, so callers can still test it with Is.
Error Reason(const ErrorKind& kind, std::string_view reason) {
  return Error(kind, fmt::format("{}: {}", kind.text, reason));
}

Service::Service(db::Pool& db, files::Service& files, const keys::Ring& ring, auth::Argon2Params argon, Clock clock)
    : db_(db),
      files_(files),
      ring_(ring),
      argon_(argon),
      now_(std::move(clock)),
      password_checks_(std::max<std::ptrdiff_t>(1, std::thread::hardware_concurrency() / 2)) {
  // Tests the member, not the parameter, which has been moved from by now.
  if (!now_) now_ = [] { return db::Instant(std::chrono::system_clock::now()); };
}

// The order decides which state shows when several hold: a revoked link stays "revoked" after its
// expiry, and an expired one does not read "exhausted". A link is expired from the exact instant
// of its expiry.
std::string Service::StateOf(const Link& l) const {
  if (l.revoked) return "revoked";
  if (!l.expires.IsZero() && !(l.expires > now_())) return "expired";
  if ((l.max_uses > 0 && l.use_count >= l.max_uses) || (l.max_downloads > 0 && l.download_count >= l.max_downloads)) {
    return "exhausted";
  }
  return "active";
}

// `where` becomes part of the SQL, so it must be fixed text; the caller's value goes in `arg`,
// which is bound. Only a missing row becomes ErrNotFound, other database errors pass through. The
// state is as of this load and is not refreshed later.
Result<Link> Service::Load(std::string_view where, std::string_view arg) {
  auto row = db_.QueryRow(fmt::format("{} {}", kLinkQuery, where), arg);
  if (!row) return row.error().Is(db::ErrNoRows) ? Fail(ErrNotFound) : Fail(row.error());
  Link l = Scan(*row);
  l.state = StateOf(l);
  return l;
}

// Looks at uses alone, while StateOf also calls a link "exhausted" for its downloads.
bool OutOfUses(const Link& l) { return l.max_uses > 0 && l.use_count >= l.max_uses; }

bool Service::MayManage(const Link& l, const authz::Subject& s) const {
  // Comes before the administrator test, so a subject acting through a link manages nothing,
  // whatever else it carries.
  if (!s.link_id.empty()) return false;
  if (PrivilegedAdmin(s)) return true;
  // The creator manages the link only while still holding something there.
  Result<authz::Capability> held = files_.Engine().Effective("node", l.node_id, s);
  // If the rights cannot be worked out, the answer is no.
  if (!held) return false;
  // The test for an empty user id keeps a subject without an account from matching an empty
  // created_by.
  return held->Has(authz::kManage) || (!s.user_id.empty() && s.user_id == l.created_by && held->bits != 0);
}

// A creator who is inactive or whose node is gone holds an empty set, which is not an error;
// Usable turns that into ErrNotFound. Errors are left for real failures.
Result<authz::Capability> Service::CreatorHolds(const Link& l) const {
  if (!l.creator_active) return authz::Capability{};
  // An owner's own link, the common case, needs no walk of the tree.
  if (l.created_by == l.node_owner) return authz::kAll;
  // Only the id and the groups are filled in; the subject's other fields keep their defaults.
  authz::Subject creator;
  creator.user_id = l.created_by;
  creator.groups = TRY(files_.GroupsOf(l.created_by));
  Result<authz::Capability> held = files_.Engine().Effective("node", l.node_id, creator);
  if (!held && held.error().Is(authz::ErrObjectNotFound)) return authz::Capability{};
  return held;
}

// Relies on the state that Load set. "exhausted" passes on purpose, since sessions already open on
// such a link keep working.
Result<Link> Service::Usable(Link l) const {
  if (l.state == "expired") return Fail(ErrExpired);
  if (l.state == "revoked") return Fail(ErrRevoked);
  l.creator_holds = TRY(CreatorHolds(l));
  if (l.creator_holds.bits == 0) return Fail(ErrNotFound);
  // A link for view and download whose creator is down to view now shows view alone. The stored
  // bits in `caps` stay, so the rest returns if the creator regains it.
  l.capabilities = (l.caps & l.creator_holds).String();
  return l;
}

Link Service::WithToken(Link l) const {
  // If the envelope cannot be opened the token stays empty and the link is still returned, so its
  // owner can go on to see or revoke it.
  if (auto token = ring_.Decrypt(keys::kPurposeShareLinkToken, l.token_enc)) l.token = std::move(*token);
  return l;
}

Status Service::CheckGrant(authz::Capability requested, authz::Capability held) const {
  const authz::Capability needed = authz::Expand(UploadOnly(requested) ? authz::kUpload : requested);
  if (!held.Has(needed)) return Fail(ErrCannotGrantMore);
  return {};
}

// A link the caller may not manage gives the same error as a missing one, so the answer does not
// reveal that the id exists. Update, Revoke and History rely on this as their permission check.
Result<Link> Service::GetForOwner(std::string_view id, const authz::Subject& s) {
  Link l = TRY(Load("WHERE l.id = ?", id));
  if (!MayManage(l, s)) return Fail(ErrNotFound);
  return WithToken(std::move(l));
}

// Every refusal comes before the transaction begins, and the costly password hash waits until the
// policy, rights and limit checks have passed.
Result<Link> Service::Create(std::string_view ip, std::string_view user_agent, CreateInput in) {
  if (!policy.public_links_enabled) return Fail(ErrNotAllowedByPolicy);
  if (!Grantable(in.capabilities)) {
    return Fail(Reason(ErrCannotGrantMore, "links may grant view, preview, play, download and upload only"));
  }
  const bool upload_only = UploadOnly(in.capabilities);
  if (upload_only && !policy.allow_upload_links) return Fail(ErrNotAllowedByPolicy);
  auto held = files_.Engine().Effective("node", in.node_id, in.subject);
  // A failed lookup and a missing share right give the same denial.
  if (!held || !held->Has(authz::kShare)) return Fail(files::ErrDenied);
  TRY(CheckGrant(in.capabilities, *held));
  if (policy.password_required && in.password.empty()) {
    return Fail(Reason(ErrNotAllowedByPolicy, "a password is required on this server"));
  }
  // One reading of the clock serves the cap, the check for a past expiry and the stored times, so
  // they agree with each other.
  const db::Instant now = now_();
  if (policy.max_link_days > 0) {
    const db::Instant cap = now + std::chrono::hours(24) * policy.max_link_days;
    // With a cap of 30 days, a link asked for without expiry or for 45 days gets 30, and one for
    // 10 days keeps its 10.
    if (in.expires_at.IsZero() || in.expires_at > cap) in.expires_at = cap;
  }
  if (!in.expires_at.IsZero() && !(in.expires_at > now)) return Fail(Reason(ErrInvalidInput, "expiry is in the past"));
  if (in.max_uses < 0 || in.max_downloads < 0) return Fail(ErrInvalidInput);
  const std::string recipient = users::Lower(Trim(in.recipient_email, " \t\r\n"));
  if (!recipient.empty()) {
    if (recipient.find('@') == std::string::npos) return Fail(Reason(ErrInvalidInput, "recipient email"));
    // Naming a recipient forces sign-in, whatever the caller asked for; Update refuses to switch
    // it off again.
    in.require_login = true;
  }
  std::string password_hash;
  if (!in.password.empty()) password_hash = TRY(HashLinkPassword(in.password, argon_));
  const files::Node node = TRY(files_.Get(in.node_id, in.subject));
  if (upload_only && node.kind != "folder") return Fail(Reason(ErrInvalidInput, "upload-only links need a folder"));
  const std::string token = ids::Secret(32);
  // Sealed before the transaction opens, so a failure of the key ring leaves nothing half written.
  const std::string sealed = TRY(ring_.Encrypt(keys::kPurposeShareLinkToken, token));

  const std::string id = ids::New();
  const std::optional<db::Instant> expires =
      in.expires_at.IsZero() ? std::nullopt : std::optional<db::Instant>(in.expires_at);
  auto tx = TRY(db_.Begin());
  TRY(tx.Exec("INSERT INTO share_links (id, node_id, created_by, token_hash, token_enc, capabilities, label, "
              "password_hash, require_login, recipient_email, expires_at, max_uses, max_downloads, notify, "
              "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              id, in.node_id, in.subject.user_id, ids::Hash(token), db::Blob{sealed}, in.capabilities.bits,
              NullIfEmpty(in.label), NullIfEmpty(password_hash), in.require_login, NullIfEmpty(recipient), expires,
              NullIfZero(in.max_uses), NullIfZero(in.max_downloads), in.notify, now, now));
  // This entry is what gives the link its rights on the node. It repeats the row's capabilities
  // and expiry, so Update must change both and Revoke must delete it.
  TRY(tx.Exec("INSERT INTO acl_entries (id, object_type, object_id, subject_type, subject_id, capabilities, effect, "
              "granted_by, created_at, expires_at) VALUES (?, 'node', ?, 'link', ?, ?, 'allow', ?, ?, ?)",
              ids::New(), in.node_id, id, in.capabilities.bits, in.subject.user_id, now, expires));
  // Records that a password was set, never the password or its hash.
  Audit(tx, "link.create", in.subject.user_id, id, ip, user_agent,
        {{"node", boost::json::value(in.node_id)},
         {"capabilities", boost::json::value(in.capabilities.String())},
         {"password", boost::json::value(!password_hash.empty())},
         {"require_login", boost::json::value(in.require_login)},
         {"expires_at", expires ? boost::json::value(db::FormatTime(*expires)) : boost::json::value(nullptr)},
         {"max_uses", boost::json::value(in.max_uses)},
         {"max_downloads", boost::json::value(in.max_downloads)}});
  TRY(tx.Commit());
  // Reads the link back for its joined names, state and token. The commit is already done, so an
  // error here does not mean that no link was created.
  return GetForOwner(id, in.subject);
}

// Each field given adds one clause and one argument; both lists must grow in the same order,
// because the placeholders are matched by position.
Result<Link> Service::Update(std::string_view id, std::string_view ip, std::string_view user_agent, UpdateInput in) {
  const Link l = TRY(GetForOwner(id, in.subject));
  std::vector<std::string_view> clauses;
  std::vector<db::Value> args;
  std::map<std::string, boost::json::value> details;
  // Starts from the stored bits, as `expires` does below, because the ACL update writes both
  // columns even when only one of them was changed.
  authz::Capability caps = l.caps;
  if (in.capabilities) {
    if (!Grantable(*in.capabilities)) return Fail(ErrCannotGrantMore);
    const authz::Capability held = TRY(files_.Engine().Effective("node", l.node_id, in.subject));
    TRY(CheckGrant(*in.capabilities, held));
    if (UploadOnly(*in.capabilities)) {
      if (!policy.allow_upload_links) return Fail(ErrNotAllowedByPolicy);
      if (l.node_kind != "folder") return Fail(Reason(ErrInvalidInput, "upload-only links need a folder"));
    }
    caps = *in.capabilities;
    clauses.push_back("capabilities = ?");
    args.emplace_back(caps.bits);
    details["capabilities"] = caps.String();
  }
  if (in.label) {
    clauses.push_back("label = ?");
    args.emplace_back(NullIfEmpty(*in.label));
  }
  // Lives until the function returns, so an argument that merely views the hash would stay valid
  // through ExecValues.
  std::string password_hash;
  if (in.password) {
    if (!in.password->empty()) {
      password_hash = TRY(HashLinkPassword(*in.password, argon_));
      args.emplace_back(password_hash);
    } else if (policy.password_required) {
      return Fail(ErrNotAllowedByPolicy);
    } else {
      args.emplace_back(nullptr);
    }
    // The two branches that get here have each pushed exactly one argument, the hash or a null, to
    // go with this clause.
    clauses.push_back("password_hash = ?");
    details["password_changed"] = true;
  }
  std::optional<db::Instant> expires = l.expires_at.empty() ? std::nullopt : std::optional<db::Instant>(l.expires);
  if (in.expires_at) {
    if (in.expires_at->IsZero()) {
      if (policy.max_link_days > 0) return Fail(ErrNotAllowedByPolicy);
      expires = std::nullopt;
    } else {
      if (!(*in.expires_at > now_())) return Fail(Reason(ErrInvalidInput, "expiry is in the past"));
      expires = *in.expires_at;
    }
    clauses.push_back("expires_at = ?");
    args.emplace_back(expires);
    details["expires_at"] = db::FormatTime(*in.expires_at);
  }
  // Both limits follow one rule: absent leaves the column alone, 0 clears it and a negative number
  // is refused. A limit may be set below the current count: with 5 uses counted, a limit of 3
  // makes the link "exhausted".
  for (auto [limit, clause] : {std::pair{in.max_uses, "max_uses = ?"}, std::pair{in.max_downloads, "max_downloads = ?"}}) {
    if (!limit) continue;
    if (*limit < 0) return Fail(ErrInvalidInput);
    clauses.push_back(clause);
    args.emplace_back(NullIfZero(*limit));
  }
  if (in.require_login) {
    if (!*in.require_login && !l.recipient_email.empty()) {
      return Fail(Reason(ErrInvalidInput, "a link with a recipient must require sign-in"));
    }
    clauses.push_back("require_login = ?");
    args.emplace_back(*in.require_login);
  }
  if (in.notify) {
    clauses.push_back("notify = ?");
    args.emplace_back(*in.notify);
  }
  // With nothing to change there is no write, no new updated_at and no audit row.
  if (clauses.empty()) return l;

  clauses.push_back("updated_at = ?");
  args.emplace_back(now_());
  // The id must be the last argument, since the WHERE placeholder comes last.
  args.emplace_back(l.id);
  std::string sql = "UPDATE share_links SET ";
  // A new label and notify give "label = ?, notify = ?, updated_at = ?". The clauses are fixed
  // texts from above; the caller's values travel only as arguments.
  for (size_t i = 0; i < clauses.size(); ++i) sql += (i ? ", " : "") + std::string(clauses[i]);
  sql += " WHERE id = ?";
  auto tx = TRY(db_.Begin());
  TRY(tx.ExecValues(sql, args));
  // A revoked link has no ACL entry left, so this matches no row and does not bring its rights
  // back.
  if (in.capabilities || in.expires_at) {
    TRY(tx.Exec("UPDATE acl_entries SET capabilities = ?, expires_at = ? WHERE subject_type = 'link' AND subject_id = ?",
                caps.bits, expires, l.id));
  }
  Audit(tx, "link.update", in.subject.user_id, l.id, ip, user_agent, std::move(details));
  TRY(tx.Commit());
  return GetForOwner(l.id, in.subject);
}

Status Service::Revoke(std::string_view id, std::string_view ip, std::string_view user_agent,
                       const authz::Subject& s) {
  const Link l = TRY(GetForOwner(id, s));
  // Returning here keeps the time and the user of the first revocation.
  if (l.revoked) return {};
  const db::Instant now = now_();
  auto tx = TRY(db_.Begin());
  // The row itself stays, so the link can still be listed and its history read; what ends access
  // is the two deletes after it.
  TRY(tx.Exec("UPDATE share_links SET revoked_at = ?, revoked_by = ?, updated_at = ? WHERE id = ?", now,
              NullIfEmpty(s.user_id), now, l.id));
  TRY(tx.Exec("DELETE FROM acl_entries WHERE subject_type = 'link' AND subject_id = ?", l.id));
  TRY(tx.Exec("DELETE FROM share_link_sessions WHERE link_id = ?", l.id));
  // True for anyone but the creator, so also for a user who holds kManage there without being an
  // administrator.
  Audit(tx, "link.revoke", s.user_id, l.id, ip, user_agent, {{"by_admin", boost::json::value(s.user_id != l.created_by)}});
  return tx.Commit();
}

Result<std::vector<Link>> Service::List(std::string_view suffix, std::string_view arg, const authz::Subject& s) {
  const std::string sql = fmt::format("{} {}", kLinkQuery, suffix);
  // An empty `arg` means that `suffix` has no placeholder. A caller whose suffix has one must not
  // pass an empty value; the early return in ListMine keeps to this.
  auto rows = TRY(arg.empty() ? db_.Query(sql) : db_.Query(sql, arg));
  std::vector<Link> out;
  while (auto row = TRY(rows.Next())) {
    Link l = Scan(*row);
    l.state = StateOf(l);
    // Links the caller may see but not manage are listed without their token. The question is
    // asked for each row, as rights differ from node to node.
    out.push_back(MayManage(l, s) ? WithToken(std::move(l)) : std::move(l));
  }
  return out;
}

Result<std::vector<Link>> Service::ListForNode(std::string_view node_id, const authz::Subject& s) {
  TRY(files_.Engine().Check(authz::kShare, s, "node", node_id));
  return List("WHERE l.node_id = ? ORDER BY l.created_at DESC", node_id, s);
}

Result<std::vector<Link>> Service::ListMine(const authz::Subject& s) {
  if (s.user_id.empty()) return std::vector<Link>{};
  return List("WHERE l.created_by = ? ORDER BY l.created_at DESC", s.user_id, s);
}

Result<std::vector<Link>> Service::ListAll(std::string_view state, const authz::Subject& s) {
  if (!PrivilegedAdmin(s)) return Fail(files::ErrDenied);
  std::vector<Link> all = TRY(List("ORDER BY l.created_at DESC LIMIT 1000", "", s));
  if (state.empty()) return all;
  // The state is worked out by StateOf and is no column, so the filter can run only after the rows
  // are read.
  std::erase_if(all, [&](const Link& l) { return l.state != state; });
  return all;
}

Result<std::vector<Access>> Service::History(std::string_view id, int limit, const authz::Subject& s) {
  // Called only for its check; the link it returns is dropped.
  TRY(GetForOwner(id, s));
  // A limit out of range is replaced, not clamped: 501 reads 200 rows, not 500.
  if (limit < 1 || limit > 500) limit = 200;
  auto rows = TRY(db_.QueryAll(
      "SELECT ts, action, COALESCE(node_id,''), COALESCE(ip,''), COALESCE(user_agent,''), COALESCE(user_id,''), "
      "COALESCE(detail,'') FROM share_link_access WHERE link_id = ? ORDER BY ts DESC, id DESC LIMIT ?",
      id, limit));
  std::vector<Access> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // Filled by position, so the SELECT list must keep the order of the fields in Access.
    out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6)});
  }
  return out;
}

int64_t Service::FailedAttempts(std::string_view id) {
  auto row = db_.QueryRow(
      "SELECT COUNT(*) FROM share_link_access WHERE link_id = ? AND action IN ('unlock_failed','denied')", id);
  return row ? row->Int(0) : 0;
}

// Boost.JSON finds this through argument-dependent lookup, so it must stay in Link's namespace.
// Empty texts and zero limits are left out, so a missing "max_uses" means unlimited, while the
// counts are written even when 0.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Link& l) {
  boost::json::object o;
  auto text_if = [&o](std::string_view key, const std::string& value) {
    if (!value.empty()) o[key] = value;
  };
  auto int_if = [&o](std::string_view key, int64_t value) {
    if (value != 0) o[key] = value;
  };
  o["id"] = l.id;
  o["node_id"] = l.node_id;
  o["node_name"] = l.node_name;
  o["node_kind"] = l.node_kind;
  o["created_by"] = l.created_by;
  o["created_by_name"] = l.created_by_name;
  // Missing when the caller may not manage the link or the token could not be unsealed.
  text_if("token", l.token);
  o["capabilities"] = l.capabilities;
  o["upload_only"] = l.upload_only;
  text_if("label", l.label);
  o["has_password"] = l.has_password;
  o["require_login"] = l.require_login;
  text_if("recipient_email", l.recipient_email);
  text_if("expires_at", l.expires_at);
  int_if("max_uses", l.max_uses);
  o["use_count"] = l.use_count;
  int_if("max_downloads", l.max_downloads);
  o["download_count"] = l.download_count;
  o["notify"] = l.notify;
  o["state"] = l.state;
  text_if("revoked_at", l.revoked_at);
  o["created_at"] = l.created_at;
  text_if("last_access_at", l.last_access_at);
  out = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Access& a) {
  boost::json::object o;
  o["time"] = a.time;
  o["action"] = a.action;
  // The pairs hold pointers, so the texts are not copied just to be tested; empty ones get no key.
  for (auto [key, value] : {std::pair{"node_id", &a.node_id}, std::pair{"ip", &a.ip},
                            std::pair{"user_agent", &a.user_agent}, std::pair{"user_id", &a.user_id},
                            std::pair{"detail", &a.detail}}) {
    if (!value->empty()) o[key] = *value;
  }
  out = std::move(o);
}

}  // namespace tallowmere::links
