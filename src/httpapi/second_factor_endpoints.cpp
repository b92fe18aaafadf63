// Completing a second-factor challenge, and the signed-in user's own TOTP
// and recovery codes.
#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "auth/service.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/json.h"
#include "httpapi/server.h"

namespace tallowmere::httpapi {
namespace {

struct MFARequest {
  std::string mfa_token;
  std::string code;
};
// Describing the members makes their names available for reading the JSON body. A key that is not
// listed is answered with 400.
BOOST_DESCRIBE_STRUCT(MFARequest, (), (mfa_token, code))

struct CodeRequest {
  std::string code;
};
BOOST_DESCRIBE_STRUCT(CodeRequest, (), (code))

struct StepUpRequest {
  // Stays empty when the body lacks the key, which StepUp treats as a password not given.
  std::string password;
};
BOOST_DESCRIBE_STRUCT(StepUpRequest, (), (password))

void WriteRecoveryCodes(http::ResponseWriter& w, const std::vector<std::string>& codes) {
  WriteJSON(w, 200, boost::json::object{{"recovery_codes", boost::json::array(codes.begin(), codes.end())}});
}

}  // namespace

// Returns true only after the password was verified. On false the answer has already been written,
// so the caller must return without writing to w.
bool Server::StepUp(const http::Request& req, http::ResponseWriter& w, std::string_view password) const {
  // Answered before the auth service is asked, so a request that merely lacks the password does
  // not count as a failed attempt.
  if (password.empty()) {
    WriteProblem(w, 403, "step_up_required", "Confirm your password to continue.");
    return false;
  }
  Status verified = deps_.auth->VerifyPasswordForStepUp(*PrincipalOf(req), password, ClientOf(req));
  if (verified) return true;
  // A locked account ends up here too, with the same text as a wrong password. The status is 403
  // and not 401 because the session itself is still valid.
  if (verified.error().Is(auth::ErrInvalidCredentials)) {
    WriteProblem(w, 403, "step_up_failed", "The password is incorrect.");
  } else {
    InternalError(w, "step up", verified.error());
  }
  return false;
}

bool Server::MayAddSignInMethod(const http::Request& req, http::ResponseWriter& w) const {
  // A TV is the device most easily left signed in where others can use it.
  if (PrincipalOf(req)->session.client_profile != "tv") return true;
  WriteProblem(w, 403, "forbidden", "A TV session cannot add a way to sign in.");
  return false;
}

// The caller has no session yet, so the challenge token from the password sign-in stands in for
// one and PrincipalOf is not used.
void Server::HandleMFA(http::Request& req, http::ResponseWriter& w) const {
  MFARequest body;
  if (!DecodeJSON(w, req, body)) return;
  Result<auth::IssuedSession> issued = deps_.auth->CompleteMFA(body.mfa_token, body.code, ClientOf(req));
  if (!issued) {
    const Error& error = issued.error();
    if (error.Is(auth::ErrSecondFactorInvalid)) return WriteProblem(w, 401, "mfa_invalid", "That code is not valid.");
    // A used-up challenge and a locked account get the same answer.
    if (error.Is(auth::ErrTooManyAttempts) || error.Is(auth::ErrAccountLocked)) {
      return WriteProblem(w, 401, "mfa_locked", "Too many attempts. Sign in again with your password.");
    }
    return InternalError(w, "mfa", error);
  }
  // Writes the answer: a web sign-in gets a cookie, a phone gets the token in the body.
  IssueSession(req, w, *issued);
}

void Server::HandleMFAStatus(http::Request& req, http::ResponseWriter& w) const {
  Result<auth::SecondFactorStatus> status = deps_.auth->MFAStatus(PrincipalOf(req)->user.id);
  if (!status) return InternalError(w, "mfa status", status.error());
  WriteJSON(w, 200, status->ToJSON());
}

void Server::HandleTOTPBegin(http::Request& req, http::ResponseWriter& w) const {
  StepUpRequest body;
  // The checks run left to right and stop at the first failure, which has then written its answer.
  // The TV check comes before the password, so a TV session is refused without the password being
  // tried.
  if (!DecodeJSON(w, req, body) || !MayAddSignInMethod(req, w) || !StepUp(req, w, body.password)) return;
  Result<auth::TOTPEnrollment> enrollment =
      deps_.auth->BeginTOTP(PrincipalOf(req)->user, deps_.config.branding.product_name);
  if (!enrollment) {
    if (enrollment.error().Is(auth::ErrAlreadyEnabled)) {
      return WriteProblem(w, 409, "mfa_already_enabled", "An authenticator app is already enabled. Disable it first.");
    }
    return InternalError(w, "totp begin", enrollment.error());
  }
  WriteJSON(w, 200, enrollment->ToJSON());
}

void Server::HandleTOTPConfirm(http::Request& req, http::ResponseWriter& w) const {
  CodeRequest body;
  // No password is asked for, because beginning the enrolment required it and confirming without a
  // begun enrolment gives ErrNotEnrolled.
  if (!DecodeJSON(w, req, body) || !MayAddSignInMethod(req, w)) return;
  Result<std::vector<std::string>> codes = deps_.auth->ConfirmTOTP(*PrincipalOf(req), body.code, ClientOf(req));
  if (!codes) {
    const Error& error = codes.error();
    if (error.Is(auth::ErrSecondFactorInvalid)) {
      return WriteProblem(w, 400, "mfa_invalid", "That code is not valid. Check the time on your phone and try again.");
    }
    if (error.Is(auth::ErrNotEnrolled)) return WriteProblem(w, 409, "mfa_not_enrolled", "Start enrolment first.");
    return InternalError(w, "totp confirm", error);
  }
  WriteRecoveryCodes(w, *codes);
}

void Server::HandleTOTPDisable(http::Request& req, http::ResponseWriter& w) const {
  StepUpRequest body;
  // Disabling adds no way to sign in, so there is no TV check, but the password is still required.
  if (!DecodeJSON(w, req, body) || !StepUp(req, w, body.password)) return;
  if (Status disabled = deps_.auth->DisableTOTP(*PrincipalOf(req), ClientOf(req)); !disabled) {
    return InternalError(w, "totp disable", disabled.error());
  }
  w.WriteHeader(204);
}

void Server::HandleRecoveryCodes(http::Request& req, http::ResponseWriter& w) const {
  StepUpRequest body;
  if (!DecodeJSON(w, req, body) || !StepUp(req, w, body.password)) return;
  Result<std::vector<std::string>> codes = deps_.auth->RegenerateRecoveryCodes(PrincipalOf(req)->user, ClientOf(req));
  if (!codes) {
    if (codes.error().Is(auth::ErrNotEnrolled)) {
      return WriteProblem(w, 409, "mfa_not_enrolled", "Enable an authenticator app first.");
    }
    return InternalError(w, "recovery codes", codes.error());
  }
  // The new codes take the place of the earlier ones and are handed out in this answer.
  WriteRecoveryCodes(w, *codes);
}

}  // namespace tallowmere::httpapi
