// How the server is reached: the network settings with their exposure
// check and reach test, and the local authority's root for every device.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <chrono>

#include "db/time.h"
#include "exposure/exposure.h"
#include "httpapi/json.h"
#include "httpapi/network_admin.h"
#include "httpapi/server.h"
#include "kernel/text.h"
#include "netmgr/netmgr.h"
#include "outbound/outbound.h"
#include "tlsca/tlsca.h"
#include "tlsca/x509.h"

namespace tallowmere::httpapi {
namespace {

using namespace std::chrono_literals;

struct CheckBody {
  std::string domain;
};
// Lists the field for code that walks described types, which is how the JSON key gets its name; a
// field added to the struct has to be added here too.
BOOST_DESCRIBE_STRUCT(CheckBody, (), (domain))

constexpr auto kReachLimit = 12s;
constexpr std::string_view kInvalidPrefix = "network settings invalid: ";

// The verdicts that stop a change to direct HTTPS. Others pass, "unverifiable" among them, since a
// server often cannot reach its own public address from inside its network.
bool Refuses(const exposure::Report& report) {
  return report.verdict == "dns" || report.verdict == "ports" || report.verdict == "error";
}

// Builds the problem by hand because it carries the whole report beside the usual members. The
// "status" in the body repeats the 409 of the answer, so the two must change together.
void WriteExposureRefusal(http::ResponseWriter& w, const exposure::Report& report) {
  boost::json::object body{
      {"type", "urn:tallowmere:error:exposure_check_failed"},
      {"title", "Not enabled"},
      {"status", 409},
      {"detail", fmt::format("Direct HTTPS was not enabled: {}", fmt::join(report.reasons, " "))},
      {"report", exposure::ToJSON(report)},
  };
  WriteJSON(w, 409, body);
}

// A change the server could not listen for; what is in force stays.
void WriteListenersRefusal(http::ResponseWriter& w, const Error& error) {
  std::string cause = error.Message();
  if (const std::string prefix = std::string(netmgr::ErrListenersUnavailable.text) + ": "; cause.starts_with(prefix)) {
    cause.erase(0, prefix.size());
  }
  WriteProblem(w, 409, "listener_unavailable",
               "The server cannot listen there, so nothing was changed: " + cause + ".");
}

std::string ValidationDetail(std::string message) {
  if (message.starts_with(kInvalidPrefix)) message.erase(0, kInvalidPrefix.size());
  return message;
}

// An IPv6 host goes back into brackets, or the address would read as a port.
std::string URLHost(const std::string& host) { return host.find(':') == std::string::npos ? host : "[" + host + "]"; }

// Words the three outcomes of the reach test: no answer at all, the health answer, and an answer
// from something else. The error is looked at first because `*status` exists only on success.
std::string ReachDetail(const std::string& url, const Result<long>& status, std::chrono::nanoseconds elapsed) {
  if (!status) {
    return "Not reachable yet: " + status.error().Message() +
           ". Check that the tunnel or proxy is running and points at this server.";
  }
  if (*status == 200) {
    const auto rounded = std::chrono::round<std::chrono::milliseconds>(elapsed);
    return fmt::format("Your cloud answers at {} ({}).", url, FormatDuration(rounded));
  }
  const int code = static_cast<int>(*status);
  return fmt::format(
      "The address answered with status {} {}, which is not this server. Check where the tunnel or proxy forwards to.",
      code, http::StatusText(code));
}

}  // namespace

// "[::1]:8080" is cut into "[::1]" and "8080", then the brackets are trimmed to leave "::1". An
// IPv6 address without a port is cut inside the address, so HostName takes the bracketed form out
// before it calls this.
HostPort SplitHostPortLenient(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {std::string(text), ""};
  std::string_view host = text.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return {std::string(host), std::string(text.substr(colon + 1))};
}

namespace {

// The name in a Host header; a bracketed IPv6 address without a port
// has colons but none before a port.
std::string HostName(std::string_view request_host) {
  // More than two characters, so that "[]" is not taken for a bracketed empty name.
  if (request_host.size() > 2 && request_host.front() == '[' && request_host.back() == ']') {
    return std::string(request_host.substr(1, request_host.size() - 2));
  }
  std::string host = SplitHostPortLenient(request_host).host;
  return host.empty() ? std::string(request_host) : host;
}

}  // namespace

Destination RedirectTarget(const netcfg::Effective& eff, std::string_view request_host) {
  std::string host = HostName(request_host);
  // The ".local" name need not resolve where the browser is: the name it
  // used reaches this server already, and the certificate covers both.
  if (eff.mode == netcfg::kModeHTTPSLocal && !host.empty()) {
    // Only the port of the listen address matters here, as its host may be empty: ":8443" gives
    // "8443". The default port 443 is left out of the URL.
    const std::string port = SplitHostPortLenient(eff.https_listen).port;
    std::string url = "https://" + URLHost(host) + (port == "443" ? "" : ":" + port) + "/";
    std::string alternative = eff.public_url + "/";
    // A browser that already used the ".local" name would be offered the same URL twice.
    if (alternative == url) alternative.clear();
    return {std::move(url), std::move(alternative)};
  }
  // Also reached in "https-local" without a Host, where the public URL is the one name left to
  // offer. In mode "proxy" it is passed over in favour of the name the browser used.
  if (eff.mode != netcfg::kModeProxy && !eff.public_url.empty()) return {eff.public_url + "/", ""};
  // Without any Host the browser's own name is unknown; it is on this machine.
  if (host.empty()) host = "localhost";
  const std::string port = SplitHostPortLenient(eff.http_listen).port;
  if (port == "80") return {"http://" + URLHost(host) + "/", ""};
  return {"http://" + URLHost(host) + ":" + port + "/", ""};
}

// The mode is looked at first, so that no anonymous request outside
// "https-local" ever makes the authority's key.
void Server::HandleCACert(http::Request& req, http::ResponseWriter& w) const {
  if (deps_.network->EffectiveMode() != netcfg::kModeHTTPSLocal) {
    return WriteProblem(w, 404, "not_found", "Local HTTPS is not enabled on this server.");
  }
  // This may create the authority, unlike ExistingCA() in NetworkView, hence the mode check before
  // it.
  Result<std::shared_ptr<tlsca::CA>> ca = deps_.network->CA();
  if (!ca) {
    deps_.logger->Error("local certificate authority", {{"err", ca.error()}});
    return WriteProblem(w, 503, "unavailable", "The local certificate authority is not available.");
  }
  // One handler serves both downloads; a path that does not end in ".pem" gets the binary DER
  // form.
  const bool pem = req.Path().ends_with(".pem");
  const std::string& product = deps_.config.branding.product_name;
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Type", pem ? "application/x-pem-file" : "application/x-x509-ca-cert");
  w.Header().Set("Content-Disposition",
                 fmt::format("attachment; filename=\"{} root.{}\"", product, pem ? "pem" : "crt"));
  w.WriteHeader(200);
  (void)w.Write(pem ? (*ca)->CertPEM() : (*ca)->CertDER());
}

void Server::HandleTrustInfo(http::Request& req, http::ResponseWriter& w) const {
  const netcfg::Effective eff = deps_.network->Effective();
  boost::json::object body{{"mode", eff.mode},
                           {"https", req.Tls()},
                           {"public_url", eff.public_url},
                           {"product_name", deps_.config.branding.product_name},
                           {"hostname", eff.hostname}};
  if (eff.mode == netcfg::kModeHTTPSLocal) {
    // Without an authority the four members below are left out and the answer is still 200, so a
    // client has to test for them.
    if (Result<std::shared_ptr<tlsca::CA>> ca = deps_.network->CA()) {
      const netmgr::LocalNameSet local = deps_.network->LocalNames(eff);
      boost::json::array addresses;
      for (const IPAddress& address : local.addresses) addresses.emplace_back(tlsca::FormatIP(address));
      body["fingerprint"] = (*ca)->Fingerprint();
      body["root_expires"] = db::FormatTime((*ca)->NotAfter());
      body["names"] = boost::json::value_from(local.names);
      body["addresses"] = std::move(addresses);
    }
  }
  WriteJSON(w, 200, body);
}

boost::json::object Server::NetworkView() const {
  boost::json::object view{{"effective", boost::json::value_from(deps_.network->Effective())},
                           {"defaults", boost::json::value_from(netcfg::Defaults(deps_.config))},
                           {"config_public_url", deps_.config.public_url},
                           {"config_listen", deps_.config.listen}};
  if (std::optional<Error> failed = deps_.network->LastError()) view["listener_error"] = failed->Message();
  // Looks without creating. Success with a null pointer means no authority was made yet; a failure
  // is logged and the view goes out without the fingerprint.
  Result<std::shared_ptr<tlsca::CA>> ca = deps_.network->ExistingCA();
  if (ca && *ca) view["ca_fingerprint"] = (*ca)->Fingerprint();
  if (!ca) deps_.logger->Warn("local certificate authority", {{"err", ca.error()}});
  return view;
}

void Server::HandleNetworkGet(http::Request&, http::ResponseWriter& w) const { WriteJSON(w, 200, NetworkView()); }

// The steps run from cheap to lasting: decode, normalise, validate, check exposure, apply, audit.
// An early return before Apply leaves the settings in force untouched.
void Server::HandleNetworkPut(http::Request& req, http::ResponseWriter& w) const {
  netcfg::Settings settings;
  // On false DecodeJSON has already answered.
  if (!DecodeJSON(w, req, settings)) return;
  // Normalised before all later uses, so that validation, the check, the stored value and the
  // audit agree: "Cloud.Example.ORG." becomes "cloud.example.org".
  settings.domain = netcfg::NormalDomain(settings.domain);
  if (Status valid = netcfg::Validate(settings); !valid) {
    return WriteProblem(w, 400, "invalid_network", ValidationDetail(valid.error().Message()));
  }
  boost::json::value report = nullptr;
  if (settings.mode == netcfg::kModeHTTPSDomain && deps_.exposure) {
    const exposure::Report checked = deps_.exposure->Check(req.StopToken(), settings.domain);
    if (Refuses(checked)) return WriteExposureRefusal(w, checked);
    report = exposure::ToJSON(checked);
  }
  Result<netcfg::Effective> applied = deps_.network->Apply(settings);
  // Tested before the general failure: ports that cannot be bound are a conflict, 409, while other
  // failures count as bad input, 400.
  if (!applied && applied.error().Is(netmgr::ErrListenersUnavailable)) return WriteListenersRefusal(w, applied.error());
  if (!applied) return WriteProblem(w, 400, "invalid_network", applied.error().Message());
  // Only a change that took hold is audited, with the settings as asked for: in mode "proxy"
  // without a TLS listener "https" is recorded as "".
  Audit(req, "network.changed", "server", "",
        {{"mode", boost::json::value(settings.mode)},
         {"domain", boost::json::value(settings.domain)},
         {"http", boost::json::value(settings.http_listen)},
         {"https", boost::json::value(settings.https_listen)}});
  Destination next = RedirectTarget(*applied, req.Host());
  boost::json::object body{{"effective", boost::json::value_from(*applied)},
                           {"redirect_to", std::move(next.url)},
                           {"report", std::move(report)},
                           {"applies_in_seconds", 2}};
  if (!next.alternative.empty()) body["alternative"] = std::move(next.alternative);
  WriteJSON(w, 200, body);
}

void Server::HandleNetworkReset(http::Request& req, http::ResponseWriter& w) const {
  Result<netcfg::Effective> reset = deps_.network->Reset();
  if (!reset && reset.error().Is(netmgr::ErrListenersUnavailable)) return WriteListenersRefusal(w, reset.error());
  // There is no input to blame here, so a failure other than the listeners is a server error,
  // unlike in HandleNetworkPut.
  if (!reset) return InternalError(w, "network reset", reset.error());
  Audit(req, "network.reset", "server", "");
  WriteJSON(w, 200, boost::json::object{{"effective", boost::json::value_from(*reset)}});
}

// Answers 200 whatever the verdict. The missing checker is reported before the body is read, and
// the domain is passed on as typed, since the report repeats it.
void Server::HandleNetworkCheck(http::Request& req, http::ResponseWriter& w) const {
  if (!deps_.exposure) return WriteProblem(w, 503, "unavailable", "The exposure check is not available.");
  CheckBody body;
  if (!DecodeJSON(w, req, body)) return;
  WriteJSON(w, 200, exposure::ToJSON(deps_.exposure->Check(req.StopToken(), body.domain)));
}

// Once there is an address the answer is 200 even if the reach failed; "ok" and "detail" carry the
// outcome.
void Server::HandleNetworkReach(http::Request& req, http::ResponseWriter& w) const {
  const std::string url = deps_.network->EffectivePublicURL();
  if (url.empty()) {
    return WriteProblem(w, 409, "no_public_address", "Choose how your cloud is reached from outside first.");
  }
  const outbound::Client client{.timeout = kReachLimit};
  const auto started = std::chrono::steady_clock::now();
  // No redirect is followed, and the body is left unread.
  const Result<long> status =
      client.Send({.url = url + "/healthz"}, [](std::string_view) { return false; }, req.StopToken());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  WriteJSON(w, 200,
            boost::json::object{{"url", url},
                                {"ok", status && *status == 200},
                                {"detail", ReachDetail(url, status, elapsed)}});
}

}  // namespace tallowmere::httpapi
