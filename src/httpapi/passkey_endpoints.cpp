// Passkey sign-in, and the signed-in user's own passkeys. The finish
// endpoints take the browser's WebAuthn answer as the whole body; the
// challenge id and the new passkey's name travel in headers.
#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "auth/service.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/json.h"
#include "httpapi/server.h"
#include "kernel/io.h"
#include "kernel/text.h"

namespace tallowmere::httpapi {
namespace {

// The body of a step-up endpoint.
struct PasswordConfirmation {
  // An empty object decodes and leaves this empty; StepUp, not the decoder, is what then refuses
  // the request.
  std::string password;
};
BOOST_DESCRIBE_STRUCT(PasswordConfirmation, (), (password))

constexpr size_t kMaxAnswerBytes = 65536;

// Header octets that are not UTF-8 are read as ISO 8859-1, as HTTP
// historically defined them, so that no stored name is broken text.
std::string HeaderText(std::string_view octets) {
  // Plain ASCII and proper UTF-8 leave here unchanged. Otherwise the whole text is converted octet
  // by octet, so one bad octet also turns the proper sequences around it into separate characters.
  if (ValidUTF8(octets)) return std::string(octets);
  std::string text;
  // The octet has to be unsigned: where char is signed, 0xe9 would be negative, pass the test
  // below and be copied as it is.
  for (unsigned char c : octets) {
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      // The top two bits go into the first octet and the low six into the second. For 0xe9, 0xc0 |
      // 3 gives 0xc3 and 0x80 | 0x29 gives 0xa9.
      text += static_cast<char>(0xc0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return text;
}

// Both begin endpoints answer every failure this way, whatever the cause; the cause itself goes
// only to the log.
void PasskeysUnavailable(http::ResponseWriter& w) {
  WriteProblem(w, 503, "passkeys_unavailable", "Passkeys are not available on this server right now.");
}

// The caller picks the status: 401 where the passkey was to sign somebody in, 400 where a
// signed-in user was registering one.
void PasskeyFailed(http::ResponseWriter& w, int status) {
  WriteProblem(w, status, "passkey_failed", "The passkey could not be verified.");
}

}  // namespace

// Nobody is identified yet, so the request is not looked at. The finish endpoint needs the
// challenge id from this reply in X-Passkey-Challenge.
void Server::HandlePasskeyLoginBegin(http::Request&, http::ResponseWriter& w) const {
  Result<auth::PasskeyBegin> begun = deps_.auth->BeginPasskeyLogin();
  if (!begun) {
    deps_.logger->Error("passkey login begin", {{"err", begun.error()}});
    return PasskeysUnavailable(w);
  }
  WriteJSON(w, 200, begun->ToJSON());
}

void Server::HandlePasskeyLoginFinish(http::Request& req, http::ResponseWriter& w) const {
  // Keeps the real error in the log and gives the caller one general answer.
  auto refuse = [&](const Error& error) {
    deps_.logger->Error("passkey login finish", {{"err", error}});
    WriteProblem(w, 400, "bad_request", "The request could not be processed.");
  };
  Result<std::string> answer = ReadAll(req.Body(), kMaxAnswerBytes);
  if (!answer) return refuse(answer.error());
  const std::string_view profile = req.Header().Get("X-Client-Profile");
  const auth::Client client = ClientOf(req);
  // The passkey takes the place of login and password, so both stay empty. A missing or empty
  // profile header means "web"; an unknown one comes back as an error and ends in refuse.
  Result<auth::IssuedSession> issued =
      deps_.auth->FinishPasskeyLogin(req.Header().Get("X-Passkey-Challenge"), *answer,
                                     {.login = {},
                                      .password = {},
                                      .client_profile = profile.empty() ? "web" : std::string(profile),
                                      .ip = client.ip,
                                      .user_agent = client.user_agent});
  if (!issued) {
    const Error& error = issued.error();
    // These four share one answer, so a caller cannot tell a locked or disabled account from a bad
    // signature or a spent challenge.
    if (error.Is(auth::ErrPasskeyChallenge) || error.Is(auth::ErrPasskeyVerify) || error.Is(auth::ErrAccountLocked) ||
        error.Is(auth::ErrAccountDisabled)) {
      return PasskeyFailed(w, 401);
    }
    return refuse(error);
  }
  IssueSession(req, w, *issued);
}

void Server::HandlePasskeyList(http::Request& req, http::ResponseWriter& w) const {
  // The id comes from the signed-in principal and not from the request, so a user can list only
  // their own passkeys. The principal must already be set when this runs.
  Result<std::vector<auth::PasskeyInfo>> passkeys = deps_.auth->ListPasskeys(PrincipalOf(req)->user.id);
  if (!passkeys) return InternalError(w, "passkey list", passkeys.error());
  boost::json::array list;
  for (const auth::PasskeyInfo& passkey : *passkeys) list.push_back(passkey.ToJSON());
  WriteJSON(w, 200, boost::json::object{{"passkeys", std::move(list)}});
}

void Server::HandlePasskeyRegisterBegin(http::Request& req, http::ResponseWriter& w) const {
  PasswordConfirmation body;
  // The order matters. Each check writes its own refusal before it returns false, StepUp needs the
  // decoded password, and a session that may not add a sign-in method is turned away before its
  // password is tried.
  if (!DecodeJSON(w, req, body) || !MayAddSignInMethod(req, w) || !StepUp(req, w, body.password)) return;
  Result<auth::PasskeyBegin> begun = deps_.auth->BeginPasskeyRegistration(PrincipalOf(req)->user);
  if (!begun) {
    deps_.logger->Error("passkey register begin", {{"err", begun.error()}});
    return PasskeysUnavailable(w);
  }
  WriteJSON(w, 200, begun->ToJSON());
}

void Server::HandlePasskeyRegisterFinish(http::Request& req, http::ResponseWriter& w) const {
  // Asked again although begin asked it: a challenge begun in one session can be presented by
  // another session of the same user. The password is not asked again, since the body here is the
  // browser's answer.
  if (!MayAddSignInMethod(req, w)) return;
  Result<std::string> answer = ReadAll(req.Body(), kMaxAnswerBytes);
  if (!answer) return InternalError(w, "passkey register finish", answer.error());
  Result<auth::PasskeyInfo> created = deps_.auth->FinishPasskeyRegistration(
      PrincipalOf(req)->user, req.Header().Get("X-Passkey-Challenge"), HeaderText(req.Header().Get("X-Passkey-Name")),
      *answer, ClientOf(req));
  if (!created) {
    const Error& error = created.error();
    // A lost challenge can be cured by starting over, so it gets its own code and text, unlike at
    // sign-in.
    if (error.Is(auth::ErrPasskeyChallenge)) {
      return WriteProblem(w, 400, "passkey_challenge", "The registration timed out. Start again.");
    }
    if (error.Is(auth::ErrPasskeyVerify)) return PasskeyFailed(w, 400);
    return InternalError(w, "passkey register finish", error);
  }
  WriteJSON(w, 201, created->ToJSON());
}

void Server::HandlePasskeyDelete(http::Request& req, http::ResponseWriter& w) const {
  PasswordConfirmation body;
  if (!DecodeJSON(w, req, body) || !StepUp(req, w, body.password)) return;
  // The principal goes along with the id, so another user's passkey is answered 404, just like an
  // id that does not exist.
  Status deleted = deps_.auth->DeletePasskey(*PrincipalOf(req), req.PathValue("id"), ClientOf(req));
  if (!deleted) {
    if (deleted.error().Is(auth::ErrPasskeyNotFound)) return WriteProblem(w, 404, "not_found", "No such passkey.");
    return InternalError(w, "passkey delete", deleted.error());
  }
  w.WriteHeader(204);
}

}  // namespace tallowmere::httpapi
