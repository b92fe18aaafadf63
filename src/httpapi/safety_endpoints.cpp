// What users and administrators do about the safety features: the guard's
// incidents and the two answers to a suspended session, the user's own
// activity, and administrators' time-limited access to a user's files.
#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include "audit/audit.h"
#include "auth/service.h"
#include "files/files.h"
#include "guard/guard.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/json.h"
#include "httpapi/server.h"
#include "mail/mail.h"
#include "users/users.h"

namespace tallowmere::httpapi {
namespace {

struct ThisWasMeRequest {
  std::string password;
};
// Boost.Describe needs the members listed by hand: a field added to the struct stays invisible to
// code that reads this description until it is named here too.
BOOST_DESCRIBE_STRUCT(ThisWasMeRequest, (), (password))

struct GrantRequest {
  std::string user_id;
  std::string node_id;
  std::string reason;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(GrantRequest, (), (user_id, node_id, reason, password))

constexpr int kListedEvents = 100;
constexpr std::string_view kWrongPassword = "The password is incorrect.";

// A list that failed changed nothing; it is answered without a log line.
void ListFailed(http::ResponseWriter& w) { WriteProblem(w, 500, "internal_error", "Something went wrong."); }

// Whether an administrator was acting under an access grant to the caller's
// files; anyone else who touched a shared node is not "by admin".
bool ByAdmin(const audit::StoredEvent& event, const std::vector<auth::AccessGrant>& grants) {
  // An event without an actor can match no grant, so its time is not even parsed. Otherwise the
  // grant is tested at the moment of the event, not now: an act done under a grant that has since
  // ended can still be marked, if the list passed in holds that grant.
  if (event.actor_user_id.empty()) return false;
  const db::Instant at = db::ParseTime(event.at);
  return std::ranges::any_of(grants,
                             [&](const auth::AccessGrant& grant) { return grant.Covers(event.actor_user_id, at); });
}

// Object type, object id and ip are left out when empty, while actor is written even then, so a
// client must allow for absent keys and for an empty actor.
boost::json::object EventJSON(const audit::StoredEvent& event, bool by_admin) {
  boost::json::object out;
  out["at"] = event.at;
  out["actor"] = event.actor_user_id;
  out["action"] = event.action;
  if (!event.object_type.empty()) out["object_type"] = event.object_type;
  if (!event.object_id.empty()) out["object_id"] = event.object_id;
  if (!event.ip.empty()) out["ip"] = event.ip;
  out["result"] = event.result;
  out["details"] = event.details;
  out["by_admin"] = by_admin;
  return out;
}

}  // namespace

// Shared by the user's and the administrator's list. Without a guard the answer is a 200 with an
// empty list, which looks the same to a client as having no incidents.
void Server::AnswerIncidents(http::ResponseWriter& w, std::string_view user_id, bool open_only) const {
  if (!deps_.guard) return WriteJSON(w, 200, boost::json::object{{"incidents", boost::json::array{}}});
  Result<std::vector<guard::Incident>> incidents = deps_.guard->Incidents(user_id, open_only);
  if (!incidents) return ListFailed(w);
  boost::json::array list;
  for (const guard::Incident& incident : *incidents) list.push_back(boost::json::value_from(incident));
  WriteJSON(w, 200, boost::json::object{{"incidents", std::move(list)}});
}

void Server::HandleMyIncidents(http::Request& req, http::ResponseWriter& w) const {
  AnswerIncidents(w, PrincipalOf(req)->user.id, false);
}

void Server::HandleAdminIncidents(http::Request& req, http::ResponseWriter& w) const {
  // Only the exact value 1 asks for open incidents alone; open=true or no parameter at all leaves
  // open_only false.
  AnswerIncidents(w, "", req.Query("open") == "1");
}

// Both callers come here only after their change to the session succeeded, and they answer 204
// whatever Resolve returns.
void Server::ResolveIncidents(const http::Request& req, std::string_view resolution) const {
  if (!deps_.guard) return;
  // The session's state has changed already; a stale incident is only a
  // line in a list.
  (void)deps_.guard->Resolve(PrincipalOf(req)->user.id, req.PathValue("id"), resolution);
}

// Lifts the suspension first and resolves the incidents only once that succeeded, so a wrong
// password leaves them as they were. The three expected errors become 401, 404 and 400; any other
// goes to InternalError.
void Server::HandleThisWasMe(http::Request& req, http::ResponseWriter& w) const {
  ThisWasMeRequest body;
  if (!DecodeJSON(w, req, body)) return;
  Status lifted = deps_.auth->LiftSuspension(*PrincipalOf(req), req.PathValue("id"), body.password, ClientOf(req));
  if (!lifted) {
    const Error& error = lifted.error();
    if (error.Is(auth::ErrInvalidCredentials)) return WriteProblem(w, 401, "invalid_credentials", kWrongPassword);
    if (error.Is(auth::ErrSessionInvalid)) {
      return WriteProblem(w, 404, "not_found", "No suspended session with that id.");
    }
    if (error.Is(auth::ErrInvalidInput)) return WriteProblem(w, 400, "bad_request", RefusalText(error));
    return InternalError(w, "lift suspension", error);
  }
  ResolveIncidents(req, guard::kThisWasMe);
  w.WriteHeader(204);
}

void Server::HandleBlockSession(http::Request& req, http::ResponseWriter& w) const {
  // A refusal returns before ResolveIncidents, so this handler marks incidents as blocked only
  // once the session has been revoked.
  if (!deps_.auth->RevokeSession(*PrincipalOf(req), req.PathValue("id"), ClientOf(req))) {
    return WriteProblem(w, 404, "not_found", "No such session.");
  }
  ResolveIncidents(req, guard::kBlocked);
  w.WriteHeader(204);
}

// The events are required, and failing to read them ends in a 500. The grants are not: without
// them the events still go out, each with by_admin false, and admin_access is null. So a false
// by_admin says nothing while admin_access is null.
void Server::HandleActivity(http::Request& req, http::ResponseWriter& w) const {
  const std::string& me = PrincipalOf(req)->user.id;
  Result<std::vector<audit::StoredEvent>> events = audit::AboutUser(*deps_.db, me, kListedEvents);
  if (!events) return ListFailed(w);
  // Without the grants the notice is unknown (null), not empty.
  Result<std::vector<auth::AccessGrant>> grants = deps_.auth->ListAccessGrants(me);
  // Static and empty, so that known can be a reference in both cases and the grants are not
  // copied.
  static const std::vector<auth::AccessGrant> kNone;
  const std::vector<auth::AccessGrant>& known = grants ? *grants : kNone;

  boost::json::array list;
  for (const audit::StoredEvent& event : *events) list.push_back(EventJSON(event, ByAdmin(event, known)));
  boost::json::value admin_access = nullptr;
  if (grants) {
    boost::json::array notice;
    for (const auth::AccessGrant& grant : *grants) notice.push_back(grant.ToJSON());
    admin_access = std::move(notice);
  }
  WriteJSON(w, 200, boost::json::object{{"events", std::move(list)}, {"admin_access", std::move(admin_access)}});
}

void Server::HandleGrantsList(http::Request&, http::ResponseWriter& w) const {
  Result<std::vector<auth::AccessGrant>> grants = deps_.auth->ListAccessGrants("");
  if (!grants) return ListFailed(w);
  boost::json::array list;
  for (const auth::AccessGrant& grant : *grants) list.push_back(grant.ToJSON());
  WriteJSON(w, 200, boost::json::object{{"grants", std::move(list)}});
}

void Server::HandleGrantCreate(http::Request& req, http::ResponseWriter& w) const {
  GrantRequest body;
  if (!DecodeJSON(w, req, body)) return;
  Result<auth::AccessGrant> grant = deps_.auth->CreateAccessGrant(*PrincipalOf(req), body.user_id, body.node_id,
                                                                  body.reason, body.password, ClientOf(req));
  if (!grant) {
    const Error& error = grant.error();
    if (error.Is(auth::ErrInvalidCredentials)) return WriteProblem(w, 401, "invalid_credentials", kWrongPassword);
    // An unknown user is a 400 here, not a 404: the user id is part of the body, not of the path.
    if (error.Is(auth::ErrInvalidInput) || error.Is(users::ErrNotFound)) {
      return WriteProblem(w, 400, "bad_request", RefusalText(error));
    }
    return InternalError(w, "access grant", error);
  }
  // Runs once the grant exists and returns nothing, so a mail that fails cannot change the 201
  // below.
  MailGrantNotice(*grant);
  WriteJSON(w, 201, grant->ToJSON());
}

void Server::MailGrantNotice(const auth::AccessGrant& grant) const {
  if (!deps_.mail || !deps_.mail->Configured()) return;
  // COALESCE turns a NULL address into an empty one, so one check below covers both; a failed
  // query also ends the notice, without a log line.
  Result<db::Row> email = deps_.db->QueryRow("SELECT COALESCE(email,'') FROM users WHERE id = ?", grant.user_id);
  if (!email || email->Text(0).empty()) return;
  const std::string subject =
      "[" + deps_.config.branding.product_name + "] An administrator accessed your files";
  // The hour is fixed text, not read from the grant, so it has to be kept in step with how long a
  // grant lasts.
  const std::string body =
      "An administrator opened read access to your files for one hour.\n\nReason given: " + grant.reason +
      "\n\nThis is recorded in your account's activity (Account \u2192 Activity). If you did not expect it, "
      "contact the server owner.\n";
  // The grant stands either way; the activity list still shows it.
  if (Status sent = deps_.mail->Send({email->Text(0)}, subject, body); !sent) {
    deps_.logger->Warn("access grant mail", {{"err", sent.error()}});
  }
}

void Server::HandleGrantRevoke(http::Request& req, http::ResponseWriter& w) const {
  if (!deps_.auth->RevokeAccessGrant(*PrincipalOf(req), req.PathValue("id"), ClientOf(req))) {
    return WriteProblem(w, 404, "not_found", "No such grant.");
  }
  w.WriteHeader(204);
}

void Server::HandleAdminUserRoot(http::Request& req, http::ResponseWriter& w) const {
  const std::string user_id(req.PathValue("id"));
  Result<std::optional<auth::AccessGrant>> grant = deps_.auth->ActiveGrant(PrincipalOf(req)->user.id, user_id);
  // The lookup has two layers: the Result may hold an error, and the optional inside it may be
  // empty. Both end in a 403, so a failed lookup never counts as a grant. The check stands before
  // EnsureRoot because that call may create the user's root.
  if (!grant || !*grant) return WriteProblem(w, 403, "forbidden", "No active access grant for that user.");
  Result<files::Node> root = deps_.files->EnsureRoot(user_id);
  if (!root) return FileError(w, root.error());
  WriteJSON(w, 200, boost::json::object{{"root_id", root->id}, {"grant", (*grant)->ToJSON()}});
}

}  // namespace tallowmere::httpapi
