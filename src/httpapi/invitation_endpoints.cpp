// Accounts without an administrator typing a password: invitations by link
// (optionally mailed), joining through one, and open registration when the
// owner allows it.
#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "auth/service.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/json.h"
#include "httpapi/server.h"
#include "mail/mail.h"
#include "settings/settings.h"
#include "users/users.h"

namespace tallowmere::httpapi {
namespace {

struct InvitationRequest {
  std::string email;
  std::string role;
  std::string note;
};
// Boost.Describe knows only the members named here, so a new field has to be added to this list as
// well.
BOOST_DESCRIBE_STRUCT(InvitationRequest, (), (email, role, note))

struct RegistrationPolicy {
  // A body decoded without setting this leaves it false, which would be stored as "off".
  bool open = false;
};
BOOST_DESCRIBE_STRUCT(RegistrationPolicy, (), (open))

// For accepting an invitation, whose address wins over `email`, and for
// registering.
struct JoinRequest {
  std::string username;
  std::string display_name;
  // Used for registering only. HandleJoinAccept does not pass it on, but a join body that carries
  // the key is still accepted.
  std::string email;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(JoinRequest, (), (username, display_name, email, password))

constexpr std::string_view kRegistrationSetting = "registration.open";
// One text for every token that fails, so the answer does not tell an expired invitation from a
// revoked or unknown one.
constexpr std::string_view kInviteInvalid = "This invitation is not valid any more. Ask for a new one.";

// The refusals of the accounts service that are meant for the person typing.
bool IsInputRefusal(const Error& error) {
  // The text of these errors reaches the client through RefusalText, even one who is not signed
  // in. Add a kind only if its wording may be shown to anyone.
  return error.Is(auth::ErrInvalidInput) || error.Is(users::ErrTaken) || error.Is(users::ErrNotUTF8);
}

}  // namespace

bool Server::RegistrationOpen() const {
  // Only the exact word "on" opens registration. A setting that was never stored falls back to a
  // value that counts as closed.
  return settings::GetOr(*deps_.db, kRegistrationSetting, "") == "on";
}

bool Server::MailInvitation(std::string_view email, std::string_view link, std::string_view note) const {
  // The pointer is tested before Configured is called on it, since a server may run without a mail
  // service.
  if (email.empty() || !deps_.mail || !deps_.mail->Configured()) return false;
  const std::string& product = deps_.config.branding.product_name;
  // The 7 days are fixed text and are not taken from expires_at, so a change of the lifetime has
  // to be made here too.
  const std::string body = "You have been invited to join " + product +
                           ".\n\nOpen this link within 7 days to create your account:\n" + std::string(link) +
                           "\n\n" + std::string(note) + "\n";
  Status sent = deps_.mail->Send({std::string(email)}, "You are invited to " + product, body);
  // The administrator still has the link to pass on by hand.
  if (!sent) deps_.logger->Warn("invitation mail", {{"err", sent.error()}});
  // False does not fail the request: HandleInvitationCreate still answers 201 with the link and
  // reports "emailed" as false.
  return sent.has_value();
}

void Server::NewAccountRefused(http::ResponseWriter& w, std::string_view message, const Error& error) const {
  // Has its own code, so a client can tell a weak password from the other refusals, which share
  // "bad_request".
  if (error.Is(auth::ErrWeakPassword)) {
    return WriteProblem(w, 400, "weak_password",
                        "Choose a longer password: at least 12 characters, not a common one.");
  }
  if (IsInputRefusal(error)) return WriteProblem(w, 400, "bad_request", RefusalText(error));
  // Anything else (the database, the key ring) is not for an anonymous client.
  InternalError(w, message, error);
}

void Server::HandleInvitationsList(http::Request&, http::ResponseWriter& w) const {
  Result<std::vector<auth::Invitation>> invitations = deps_.auth->ListInvitations();
  if (!invitations) return InternalError(w, "invitations", invitations.error());
  boost::json::array list;
  for (const auth::Invitation& invitation : *invitations) list.push_back(invitation.ToJSON());
  WriteJSON(w, 200, boost::json::object{{"invitations", std::move(list)}});
}

void Server::HandleInvitationCreate(http::Request& req, http::ResponseWriter& w) const {
  InvitationRequest body;
  // DecodeJSON has already written the refusal when it returns false, so nothing more may be
  // written.
  if (!DecodeJSON(w, req, body)) return;
  // The principal is dereferenced without a check, so the route must only be reached by a
  // signed-in caller. The service decides which roles that caller may invite: an administrator who
  // is not the owner is refused for "admin".
  Result<auth::CreatedInvitation> created =
      deps_.auth->CreateInvitation(*PrincipalOf(req), body.email, body.role, body.note, ClientOf(req));
  if (!created) {
    if (IsInputRefusal(created.error())) {
      return WriteProblem(w, 400, "bad_request", RefusalText(created.error()));
    }
    return InternalError(w, "invitation create", created.error());
  }
  const auth::Invitation& invitation = created->invitation;
  // The token leaves the server in this link only, here and in the mail; the list of invitations
  // does not repeat it.
  const std::string link = PublicBase(req) + "/join/" + created->token;
  const bool emailed = MailInvitation(invitation.email, link, invitation.note);
  WriteJSON(w, 201, boost::json::object{{"invitation", invitation.ToJSON()}, {"link", link}, {"emailed", emailed}});
}

void Server::HandleInvitationRevoke(http::Request& req, http::ResponseWriter& w) const {
  // Revoking the same invitation a second time also ends here, because it is no longer pending.
  if (!deps_.auth->RevokeInvitation(*PrincipalOf(req), req.PathValue("id"), ClientOf(req))) {
    return WriteProblem(w, 404, "not_found", "No pending invitation with that id.");
  }
  w.WriteHeader(204);
}

void Server::HandleRegistrationGet(http::Request&, http::ResponseWriter& w) const {
  WriteJSON(w, 200, boost::json::object{{"open", RegistrationOpen()}});
}

void Server::HandleRegistrationPut(http::Request& req, http::ResponseWriter& w) const {
  RegistrationPolicy body;
  if (!DecodeJSON(w, req, body)) return;
  // Checked after decoding, so a malformed body is answered with 400 whoever sent it.
  if (!PrincipalOf(req)->user.is_owner) {
    return WriteProblem(w, 403, "forbidden", "Only the owner can change the registration policy.");
  }
  // These must stay the words that RegistrationOpen compares with.
  if (Status stored = settings::Set(*deps_.db, kRegistrationSetting, body.open ? "on" : "off"); !stored) {
    return InternalError(w, "registration policy", stored.error());
  }
  // Written only once the setting is stored, so a failed write leaves no event.
  Audit(req, "registration.policy_changed", "server", "", {{"open", body.open}});
  WriteJSON(w, 200, boost::json::object{{"open", body.open}});
}

void Server::HandleRegistrationPublic(http::Request&, http::ResponseWriter& w) const {
  WriteJSON(w, 200,
            boost::json::object{{"open", RegistrationOpen()}, {"product_name", deps_.config.branding.product_name}});
}

// Looking an invitation up does not use it up; it can still be accepted afterwards.
void Server::HandleJoinInfo(http::Request& req, http::ResponseWriter& w) const {
  Result<auth::Invitation> invitation = deps_.auth->LookupInvitation(req.PathValue("token"));
  if (!invitation) return WriteProblem(w, 404, "invite_invalid", kInviteInvalid);
  WriteJSON(w, 200,
            boost::json::object{{"email", invitation->email},
                                {"role", invitation->role},
                                {"expires_at", db::FormatTime(invitation->expires_at)},
                                {"note", invitation->note},
                                {"product_name", deps_.config.branding.product_name}});
}

void Server::HandleJoinAccept(http::Request& req, http::ResponseWriter& w) const {
  JoinRequest body;
  if (!DecodeJSON(w, req, body)) return;
  Result<users::User> user = deps_.auth->AcceptInvitation(req.PathValue("token"), body.username, body.display_name,
                                                          body.password, ClientOf(req));
  if (!user) {
    // Has to come before NewAccountRefused, which does not know this error and would answer it as
    // an internal failure.
    if (user.error().Is(auth::ErrInvitationInvalid)) return WriteProblem(w, 404, "invite_invalid", kInviteInvalid);
    return NewAccountRefused(w, "join", user.error());
  }
  // The new user is returned without a session; signing in is a separate step.
  WriteJSON(w, 201, boost::json::object{{"user", user->Public()}});
}

void Server::HandleRegister(http::Request& req, http::ResponseWriter& w) const {
  // Tested before the body is read, so a closed server gives the same 403 even to a body that is
  // not JSON.
  if (!RegistrationOpen()) {
    return WriteProblem(w, 403, "registration_closed",
                        "This server does not accept open registration. Ask the owner for an invitation.");
  }
  JoinRequest body;
  if (!DecodeJSON(w, req, body)) return;
  Result<users::User> user =
      deps_.auth->RegisterOpen(body.username, body.display_name, body.email, body.password, ClientOf(req));
  if (!user) return NewAccountRefused(w, "register", user.error());
  WriteJSON(w, 201, boost::json::object{{"user", user->Public()}});
}

}  // namespace tallowmere::httpapi
