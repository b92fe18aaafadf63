// How the phone and TV apps find this server: the public identity with its
// signed proof, the connect view of a signed-in user, and the owner's
// switch for publishing the addresses to the app directory.
#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include "auth/records.h"
#include "http/blocking.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/json.h"
#include "httpapi/server.h"
#include "identity/directory.h"
#include "identity/identity.h"
#include "kernel/base64.h"

namespace tallowmere::httpapi {
namespace {

// The switch defaults to false, so the body "{}" turns publishing off.
struct ConnectRequest {
  bool directory = false;
};
BOOST_DESCRIBE_STRUCT(ConnectRequest, (), (directory))

constexpr size_t kMinNonce = 16;
constexpr size_t kMaxNonce = 128;

// Both bounds are included and count bytes: 16 and 128 pass, 15 and 129 do not. Line breaks are
// refused because the nonce is the last line of the signed message, and a break in it would add
// further lines to that message.
bool GoodNonce(std::string_view nonce) {
  return nonce.size() >= kMinNonce && nonce.size() <= kMaxNonce && nonce.find_first_of("\r\n") == std::string_view::npos;
}

// Empty fields are left out, so a status with nothing else set is just {"enabled":false}.
boost::json::object StatusJSON(const identity::DirectoryStatus& status) {
  boost::json::object o{{"enabled", status.enabled}};
  if (!status.last_published.empty()) o["last_published"] = status.last_published;
  if (!status.last_error.empty()) o["last_error"] = status.last_error;
  if (!status.published.empty()) o["published"] = boost::json::value_from(status.published);
  return o;
}

}  // namespace

Status Server::ConnectRoutes() {
  TRY(mux_.Handle("GET /api/v1/system/identity", PublicLimited(Bind(&Server::HandleIdentity))));
  TRY(mux_.Handle("GET /api/v1/me/connect", Authenticated(Bind(&Server::HandleConnectInfo))));
  // Switching reaches the directory over the network: off the loop.
  TRY(mux_.Handle("PUT /api/v1/admin/connect",
                  http::Blocking(Authenticated(RequireAdmin(Bind(&Server::HandleConnectPut))))));
  return {};
}

// No value means there is no network service, which ConnectView shows as null; a service that
// knows no address gives an empty list, shown as [].
std::optional<std::vector<std::string>> Server::ConnectAddresses() const {
  if (!deps_.network) return std::nullopt;
  return deps_.network->AppAddresses();
}

boost::json::object Server::ConnectView() const {
  const identity::Identity& id = *deps_.identity;
  std::string base = deps_.config.apps.directory_url;
  // One trailing slash is dropped so that the joined link does not get two: "base/" and "base"
  // both give "base/c/" followed by the id.
  if (base.ends_with('/')) base.pop_back();
  boost::json::object view{{"cloud_id", id.CloudID()}};
  std::optional<std::vector<std::string>> addresses = ConnectAddresses();
  view["addresses"] = addresses ? boost::json::value_from(*addresses) : boost::json::value(nullptr);
  view["connect_url"] = base + "/c/" + id.CloudID();
  if (deps_.directory) view["directory"] = StatusJSON(deps_.directory->CurrentStatus());
  return view;
}

void Server::HandleIdentity(http::Request& req, http::ResponseWriter& w) const {
  const identity::Identity& id = *deps_.identity;
  boost::json::object body{{"cloud_id", id.CloudID()},
                           {"public_key", id.PublicKeyB64()},
                           {"product_name", deps_.config.branding.product_name},
                           {"version", deps_.version}};
  const std::string nonce = req.Query("nonce").value_or("");
  // A nonce that is absent or empty gets the plain identity without a signature.
  if (!nonce.empty()) {
    if (!GoodNonce(nonce)) return WriteProblem(w, 400, "bad_nonce", "The nonce must be 16 to 128 characters.");
    // The signed bytes are the label, the id, a line feed and the nonce. A client has to rebuild
    // exactly these to verify the proof, so changing their content or order breaks existing
    // clients.
    Result<std::string> signature =
        id.Sign(std::string(identity::kProofLabel) + id.CloudID() + "\n" + nonce);
    if (!signature) return InternalError(w, "identity proof", signature.error());
    body["signature"] = EncodeBase64(*signature);
  }
  w.Header().Set("Cache-Control", "no-store");
  WriteJSON(w, 200, body);
}

void Server::HandleConnectInfo(http::Request&, http::ResponseWriter& w) const { WriteJSON(w, 200, ConnectView()); }

void Server::HandleConnectPut(http::Request& req, http::ResponseWriter& w) const {
  // RequireAdmin has run before, so the principal is not null here. Administrators who are not the
  // owner stop at this check, before the body is read.
  if (!PrincipalOf(req)->user.is_owner) {
    return WriteProblem(w, 403, "forbidden", "Only the owner can change how apps find this cloud.");
  }
  ConnectRequest body;
  // When DecodeJSON returns false it has already answered the client.
  if (!DecodeJSON(w, req, body)) return;
  if (!deps_.directory) return WriteProblem(w, 501, "unavailable", "The app directory is not available on this server.");
  Status changed = deps_.directory->SetEnabled(req.StopToken(), body.directory,
                                               ConnectAddresses().value_or(std::vector<std::string>{}));
  if (!changed) {
    Audit(req, "connect.directory_failed", "server", "",
          {{"enabled", boost::json::value(body.directory)}, {"error", boost::json::value(changed.error().Message())}});
    return WriteProblem(w, 502, "directory_failed",
                        "The setting was saved, but the directory could not be reached: " + changed.error().Message() +
                            ". It is retried automatically every 30 minutes.");
  }
  Audit(req, "connect.directory_changed", "server", "", {{"enabled", boost::json::value(body.directory)}});
  // The view is built after the change, so the answer carries the new directory status.
  WriteJSON(w, 200, ConnectView());
}

}  // namespace tallowmere::httpapi
