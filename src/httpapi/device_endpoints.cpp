// Device-code sign-in on the wire: a device starts and polls without
// credentials; a signed-in person looks the request up and approves or
// denies it, normally on the web client's "/activate" page.
#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <chrono>

#include "auth/service.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/json.h"
#include "httpapi/server.h"

namespace tallowmere::httpapi {
namespace {

// A key missing from the body leaves its member empty: without a client_profile the body still
// decodes, and it is the sign-in service that refuses the empty profile.
struct DeviceStartRequest {
  std::string client_profile;
  std::string device_name;
};
// Lists the members that may appear as JSON keys. A new member has to be added here too, since a
// key that is not described makes the whole body invalid.
BOOST_DESCRIBE_STRUCT(DeviceStartRequest, (), (client_profile, device_name))

struct DevicePollRequest {
  std::string device_code;
};
BOOST_DESCRIBE_STRUCT(DevicePollRequest, (), (device_code))

struct UserCodeRequest {
  std::string code;
};
BOOST_DESCRIBE_STRUCT(UserCodeRequest, (), (code))

constexpr std::string_view kNoSuchRequest = "No sign-in request matches that code.";

}  // namespace

// The first address that is not empty wins: the one the network publishes, then the configured
// one, then the scheme and host of the request itself. The network is optional and may be null.
std::string Server::PublicBase(const http::Request& req) const {
  if (deps_.network) {
    if (std::string published = deps_.network->EffectivePublicURL(); !published.empty()) return published;
  }
  std::string configured = deps_.config.public_url;
  if (configured.ends_with('/')) configured.pop_back();
  if (!configured.empty()) return configured;
  return std::string(req.Tls() ? "https" : "http") + "://" + req.Host();
}

void Server::HandleDeviceStart(http::Request& req, http::ResponseWriter& w) const {
  DeviceStartRequest body;
  // On failure DecodeJSON has already written the answer, so the handler must return without
  // writing another.
  if (!DecodeJSON(w, req, body)) return;
  Result<auth::DeviceCodes> codes = deps_.auth->DeviceStart(body.client_profile, body.device_name, ClientOf(req));
  if (!codes) {
    if (codes.error().Is(auth::ErrDeviceProfile)) {
      return WriteProblem(w, 400, "invalid_profile", "Device sign-in is for tv, desktop, tablet and phone clients.");
    }
    return InternalError(w, "device start", codes.error());
  }
  const std::string activate = PublicBase(req) + "/activate";
  // Rounds down, so the device is never told more time than is left: 599.98 seconds become 599.
  const auto left = std::chrono::floor<std::chrono::seconds>(codes->expires_at -
                                                             db::Instant(std::chrono::system_clock::now()));
  WriteJSON(w, 200,
            boost::json::object{{"device_code", codes->device_code},
                                {"user_code", codes->user_code},
                                {"verification_url", activate},
                                {"verification_url_complete", activate + "?code=" + codes->user_code},
                                {"expires_in", left.count()},
                                {"interval", codes->interval.count()}});
}

void Server::HandleDevicePoll(http::Request& req, http::ResponseWriter& w) const {
  DevicePollRequest body;
  if (!DecodeJSON(w, req, body)) return;
  Result<auth::IssuedSession> issued = deps_.auth->DevicePoll(body.device_code, ClientIP(req));
  // Success means that the code was approved and its session is being collected. The other states
  // of a code arrive as errors and are told apart below.
  if (issued) return IssueSession(req, w, *issued);  // device profiles get the token in the body
  const Error& error = issued.error();
  // A pending code and a poll that came too early are answered with a bare status, not a problem
  // document, because the device is meant to go on polling. The answers after these two end the
  // attempt.
  if (error.Is(auth::ErrDevicePending)) return WriteJSON(w, 202, boost::json::object{{"status", "authorization_pending"}});
  if (error.Is(auth::ErrPollingTooFast)) {
    // Written out by hand and separate from the interval that the start answer announces, so the
    // two have to be changed together.
    w.Header().Set("Retry-After", "5");
    return WriteJSON(w, 429, boost::json::object{{"status", "slow_down"}});
  }
  if (error.Is(auth::ErrDeviceDenied)) return WriteProblem(w, 403, "access_denied", "The sign-in was declined.");
  if (error.Is(auth::ErrDeviceExpired)) {
    return WriteProblem(w, 410, "expired_token", "The code expired. Ask for a new one.");
  }
  // A code that was already collected looks the same as one that never existed.
  if (error.Is(auth::ErrDeviceCodeUsed) || error.Is(auth::ErrUnknownDeviceCode)) {
    return WriteProblem(w, 404, "not_found", "Unknown code.");
  }
  InternalError(w, "device poll", error);
}

void Server::HandleDeviceLookup(http::Request& req, http::ResponseWriter& w) const {
  // A missing code is looked up as an empty one, and a failed lookup of whatever kind gives the
  // same 404.
  Result<auth::DeviceRequest> request = deps_.auth->DeviceLookup(req.Query("code").value_or(""));
  if (!request) {
    return WriteProblem(w, 404, "not_found",
                        "No sign-in request matches that code. Codes expire after ten minutes.");
  }
  WriteJSON(w, 200, request->ToJSON());
}

void Server::HandleDeviceApprove(http::Request& req, http::ResponseWriter& w) const {
  UserCodeRequest body;
  if (!DecodeJSON(w, req, body)) return;
  // The principal is used without a check, so this route must stay behind the authentication that
  // sets it. The same holds for denying.
  Result<auth::DeviceRequest> approved = deps_.auth->DeviceApprove(*PrincipalOf(req), body.code, ClientOf(req));
  if (!approved) {
    const Error& error = approved.error();
    if (error.Is(auth::ErrUnknownDeviceCode)) return WriteProblem(w, 404, "not_found", kNoSuchRequest);
    // Here the profile at fault is that of the approving session, not of the waiting device, hence
    // a 403 and not the 400 of the start request.
    if (error.Is(auth::ErrDeviceProfile)) {
      return WriteProblem(w, 403, "forbidden", "A TV session cannot approve other devices.");
    }
    return InternalError(w, "device approve", error);
  }
  WriteJSON(w, 200, approved->ToJSON());
}

void Server::HandleDeviceDeny(http::Request& req, http::ResponseWriter& w) const {
  UserCodeRequest body;
  if (!DecodeJSON(w, req, body)) return;
  if (!deps_.auth->DeviceDeny(*PrincipalOf(req), body.code, ClientOf(req))) {
    return WriteProblem(w, 404, "not_found", kNoSuchRequest);
  }
  // Denying has nothing to report, so success is an empty answer, unlike approval, which returns
  // the request.
  w.WriteHeader(204);
}

}  // namespace tallowmere::httpapi
